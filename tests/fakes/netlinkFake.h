// Stand-in for the route netlink socket and the system log.
//
// Linked into a test program, it interposes socket, send, recv, recvfrom, recvmsg, close, realloc
// and syslog. While armed, a PF_NETLINK socket is faked: the request sent on it is recorded, the
// queued datagrams are handed out in order (each with its sender's port id), and closing it is
// tracked. Every other call is forwarded to the C library, and nothing is faked while disarmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nlfake {

using Bytes = std::vector<unsigned char>;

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

struct State {
    int socketCalls = 0;  // PF_NETLINK sockets asked for while armed
    int openFakes = 0;    // faked sockets not yet closed
    int closeCalls = 0;   // close calls on faked sockets
    std::vector<Bytes> sent;
    std::vector<RecvCall> recvs;
    std::vector<LogLine> log;
    std::vector<size_t> reallocSizes;  // realloc requests while a faked socket was open
};

// Clears all state and failure settings and starts faking.
void arm();
// Stops faking; sockets still open stay faked until closed.
void disarm();

void queue(Datagram d);
void queue(const Bytes& bytes, uint32_t senderPort = 0);

// Failure injection: the call fails with this errno value (0 = succeed).
void failSocket(int err);
void failSend(int err);
void failClose(int err);  // the descriptor is released all the same, as Linux does
// The n-th realloc (1 = the first) while a faked socket is open returns null.
void failReallocNumber(int n);
// Every successful receive leaves this errno value behind (0 = errno untouched).
void errnoAfterReceive(int err);

const State& state();

}  // namespace nlfake
