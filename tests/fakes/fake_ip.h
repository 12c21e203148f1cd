// Stand-in for the C library calls of the inventory library: the interface
// configuration requests, the interface-address list, the route netlink
// socket and the system log, realloc and gethostname.
//
// Linked into a test program (target fake_ip), it is driven through the
// functions below. Preloaded into ifshow (target fake_ip_preload), it reads
// the control script named by FAKE_IP_SCRIPT (interpose.h) as it loads. Its
// directives, besides "fail <call> ..." with the calls of failNext, call the
// function of the same name:
//   listing [<layout>]                 setListing (no layout: an empty listing)
//   addressList <layout>               setAddressList
// A layout item that does not read whole (a name, a number, an address)
// aborts with a message, from a script or from a test alike.
// Everything that is not faked goes to the next definition. All functions
// are thread-safe.
#ifndef QEL_FAKE_IP_H
#define QEL_FAKE_IP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arming.h"

namespace fake_ip {

using interpose::always;

using Bytes = std::vector<unsigned char>;

// Turns every fake below off and clears the counts and the netlink state;
// faked sockets and address lists still open stay tracked until released.
void reset();

// Failures (arming.h) of the calls "socket" (an AF_INET datagram or a
// PF_NETLINK socket), "send" and "close" (on a faked netlink socket; a
// failing close releases the descriptor all the same, as Linux does),
// "getifaddrs", "gethostname", "realloc" (subject: the size asked for; none:
// any size but 0), "SIOCGIFCONF" (with a buffer; subject: the nth from now),
// and the requests on one record SIOCGIFFLAGS, SIOCGIFINDEX, SIOCGIFMTU,
// SIOCGIFHWADDR, SIOCGIFNETMASK, SIOCGIFBRDADDR and SIOCGIFADDR (subject: the
// record's interface name, for SIOCGIFINDEX also its dotted address; none:
// every record). A failing record request scribbles over the answer's part of
// the record first, so a caller that reads it anyway shows.
void failNext(const std::string& call, int err, int count = 1, const std::string& subject = "");
void stopFailing(const std::string& call);

// SIOCGIFCONF answers these records instead of the kernel's. Comma-separated:
//   name/a.b.c.d           one record
//   name/a.b.c.d#index     one record, which SIOCGIFINDEX answers with index
//   name*N                 N records of name with 127.0.0.1, 127.0.0.2, ...
//   name+N#first           N records name0, name1, ... with 10.x.y.z addresses
//                          and the indexes first, first + 1, ...
// Requests other than SIOCGIFINDEX on a record go to the kernel by its name.
void setListing(const std::string& layout);

struct ListingCounts {
    int requests = 0;      // SIOCGIFCONF with a buffer
    int lengthProbes = 0;  // SIOCGIFCONF asking for the length only
    int lastLength = 0;    // the buffer length of the last request with a buffer
};
ListingCounts listingCounts();

// getifaddrs answers these IPv6 items instead of the C library's.
// Comma-separated "name/address/prefix"; "name+N/address/prefix" stands for
// the same item on name0 ... name(N-1).
void setAddressList(const std::string& layout);

// --- route netlink and the system log ------------------------------------

struct Datagram {
    Bytes bytes;
    uint32_t senderPort = 0;  // 0 is the kernel
};

// One receive call on the faked socket, as the caller issued it.
struct RecvCall {
    size_t length;
    int flags;
    long result;
};

struct LogLine {
    int priority;
    std::string format;
    std::string text;
};

struct NetlinkState {
    int socketCalls = 0;  // PF_NETLINK sockets asked for while armed
    int openFakes = 0;    // faked sockets not yet closed
    int closeCalls = 0;   // close calls on faked sockets
    std::vector<Bytes> sent;
    std::vector<RecvCall> recvs;
    std::vector<LogLine> log;
    std::vector<size_t> reallocSizes;  // realloc requests while a faked socket was open
};

// While armed, a PF_NETLINK socket is faked: what is sent on it is recorded,
// the queued datagrams are handed out in order, each with its sender's port
// id, and the system log is recorded instead of written. Arming clears the
// netlink state and the queue; sockets still open stay faked until closed.
void armNetlink();
void queue(Datagram d);
void queue(const Bytes& bytes, uint32_t senderPort = 0);
// Every successful receive leaves this errno value behind (0 = errno untouched).
void errnoAfterReceive(int err);
NetlinkState netlink();

// --- work ------------------------------------------------------------------

// Linked in (not preloaded), the stand-in also defines strlen, memcmp, bcmp,
// strcmp and strncmp, and counts their calls while on: the steps of
// comparing names, however the code under test spells the comparison.
void countComparisons(bool on);  // on: the count starts from 0
long comparisons();

}  // namespace fake_ip

#endif  // QEL_FAKE_IP_H
