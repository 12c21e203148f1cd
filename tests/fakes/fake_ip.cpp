// The interposed C library calls of the inventory stand-in (see fake_ip.h).
#include "fake_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "interpose.h"

namespace fake_ip {
namespace {

// One IPv4 entry of the faked interface listing. An interface with several addresses has several
// records under the same name, so a name alone does not identify one.
struct Record {
    std::string name;
    in_addr address;
    int index;  // 0: the kernel answers SIOCGIFINDEX
};

// One IPv6 entry of the faked address list. The prefix is a bit count, at most 128 once
// parseAddressList has accepted it, and becomes a netmask in makeAddressList.
struct IfaddrItem {
    std::string name;
    in6_addr address;
    unsigned int prefix;
};

// The requests on one record of the listing that a failure can name.
// clang-format off
#define FAKE_IP_RECORD_REQUESTS(X) \
    X(SIOCGIFFLAGS) X(SIOCGIFINDEX) X(SIOCGIFMTU) X(SIOCGIFHWADDR) X(SIOCGIFNETMASK) \
    X(SIOCGIFBRDADDR) X(SIOCGIFADDR)
// clang-format on

const char* const standIn = "fake_ip";

// The calls that can fail (fake_ip.h).
#define FAKE_IP_RECORD_CALL(request) {#request, interpose::Subject::name},
// The spelling of each entry must match the string given to take or takeIf further down. The
// record requests get theirs by stringizing the macro's argument, the same way recordRequestName
// does, so the two cannot drift apart.
const interpose::Call calls[] = {
    {"socket", interpose::Subject::none},      {"send", interpose::Subject::none},
    {"close", interpose::Subject::none},       {"getifaddrs", interpose::Subject::none},
    {"gethostname", interpose::Subject::none}, {"realloc", interpose::Subject::size},
    {"SIOCGIFCONF", interpose::Subject::nth},  FAKE_IP_RECORD_REQUESTS(FAKE_IP_RECORD_CALL)};
#undef FAKE_IP_RECORD_CALL

// A record request's name, or null.
const char* recordRequestName(unsigned long request) {
// Here (r) expands to the request's number for the comparison, while #r keeps the name as written.
// Each list entry thus becomes one test that returns its own name.
#define FAKE_IP_RECORD_NAME(r) \
    if (request == (r)) return #r;
    FAKE_IP_RECORD_REQUESTS(FAKE_IP_RECORD_NAME)
#undef FAKE_IP_RECORD_NAME
    return nullptr;
}

// Everything in here is read and written under the lock of `shared`. reset replaces the whole
// object except the two sets of things the caller still holds.
struct State {
    interpose::Failures failures{standIn, calls};
    // Kept apart from the vector because an empty faked listing is a valid answer (no interfaces),
    // whereas an unfaked one lets the request go on to the kernel.
    bool listingFaked = false;
    std::vector<Record> listing;
    bool addressListFaked = false;
    std::vector<IfaddrItem> addressList;
    ListingCounts counts;
    NetlinkState netlink;
    std::deque<Datagram> pending;
    // Open descriptors that stand for netlink sockets. Each is a real descriptor, so its number
    // cannot be given to something else while it is in the set.
    std::set<int> fakeFds;
    // Put into errno after a successful faked receive; 0 leaves errno alone.
    int errnoAfterRecv = 0;
    std::set<ifaddrs*> fakeLists;  // address lists handed out, for freeifaddrs
};
// Fast paths for the (many) calls that are not ours, without touching the state.
struct Flags {
    // Looked at by realloc before it takes the lock. Once set it stays set until reset, even if
    // stopFailing has emptied the table; the cost is then just a lookup that finds nothing.
    std::atomic<bool> failuresArmed{false};
    std::atomic<bool> netlinkArmed{false};
    // Follows the size of fakeFds, so it must change wherever that set gains or loses a
    // descriptor. isFake relies on 0 meaning that no descriptor can be ours.
    std::atomic<int> fakeFdsOpen{0};
    std::atomic<bool> counting{false};
    std::atomic<long> comparisons{0};
};
const interpose::Shared<State, Flags> shared{};

// The items of a comma-separated layout; none in an empty one.
std::vector<std::string> split(const std::string& s, char sep) {
    // The loop runs while start <= size, so a trailing separator yields a last empty item: "a,"
    // gives "a" and "". An empty string gives one empty item, which is why items tests for it
    // first.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
std::vector<std::string> items(const std::string& layout) {
    return layout.empty() ? std::vector<std::string>() : split(layout, ',');
}

// A layout's `what` ("listing", "addressList") holds `text` where a `kind`
// of thing belongs.
[[noreturn]] void refuseLayout(const std::string& what, const char* kind, const std::string& text) {
    // Builds a message such as: listing: no address "10.0.0". The callers have no error path of
    // their own and count on this not returning.
    std::string why = what;
    why.append(": no ").append(kind).append(" \"").append(text).append("\"");
    interpose::refuse(standIn, why);
}

// An address of `family` as a layout spells it; anything else refuses.
template <typename Address>
Address address(int family, const std::string& what, const std::string& text) {
    Address a{};
    // inet_pton returns 1 for success, 0 for text it cannot parse and -1 for an unknown family, so
    // everything but 1 is refused.
    if (inet_pton(family, text.c_str(), &a) != 1) refuseLayout(what, "address", text);
    return a;
}

// A name of a layout item, without the count or address that follows it.
std::string itemName(const std::string& what, const std::string& text) {
    // The length must stay below IFNAMSIZ to leave room for the terminating NUL in the fixed-size
    // name fields that the records are copied to.
    if (text.empty() || text.size() >= IFNAMSIZ) refuseLayout(what, "interface name", text);
    return text;
}

std::vector<Record> parseListing(const std::string& layout) {
    const std::string what = "listing";
    std::vector<Record> out;
    for (const std::string& item : items(layout)) {
        const size_t slash = item.find('/'), star = item.find('*'), plus = item.find('+');
        const size_t hash = item.find('#');
        // Without a '#', hash is npos and substr takes the whole item, so the branches below can
        // work on head in either case.
        const std::string head = item.substr(0, hash);
        // Read as unsigned, so that the largest index the kernel could give is written too.
        const int index = hash == std::string::npos
                              ? 0
                              : static_cast<int>(interpose::numberOf<unsigned int>(
                                    standIn, what, item.substr(hash + 1)));
        if (slash != std::string::npos) {
            out.push_back({itemName(what, head.substr(0, slash)),
                           address<in_addr>(AF_INET, what, head.substr(slash + 1)), index});
        } else if (star != std::string::npos && hash == std::string::npos) {
            // These records all share one name and differ by address alone. They have index 0, so
            // the kernel answers for their index, and a '#' in such an item is refused.
            const std::string loopback = itemName(what, head.substr(0, star));
            const int n = interpose::numberOf<int>(standIn, what, head.substr(star + 1), 0);
            for (int k = 0; k < n; ++k)
                out.push_back(
                    {loopback, in_addr{htonl(0x7F000001u + static_cast<unsigned>(k))}, 0});
        } else if (plus != std::string::npos) {
            const std::string base = itemName(what, head.substr(0, plus));
            const int n = interpose::numberOf<int>(standIn, what, head.substr(plus + 1), 0);
            for (int k = 0; k < n; ++k)
                out.push_back({base + std::to_string(k),
                               in_addr{htonl(0x0A000001u + (static_cast<unsigned>(k) << 8))},
                               index + k});
        } else {
            refuseLayout(what, "record", item);
        }
    }
    return out;
}

// Each item is name/address/prefix. "eth+2/fe80::1/64" gives eth0 and eth1 with the same address
// and prefix, unlike the listing's '+' form, which gives each interface its own address.
std::vector<IfaddrItem> parseAddressList(const std::string& layout) {
    const std::string what = "addressList";
    std::vector<IfaddrItem> out;
    for (const std::string& item : items(layout)) {
        const std::vector<std::string> f = split(item, '/');
        if (f.size() != 3) refuseLayout(what, "item", item);
        IfaddrItem it{f[0], address<in6_addr>(AF_INET6, what, f[1]),
                      interpose::numberOf<unsigned int>(standIn, what, f[2])};
        // An IPv6 mask has 128 bits, so a longer prefix has no meaning.
        if (it.prefix > 128) refuseLayout(what, "prefix", f[2]);
        const size_t plus = f[0].find('+');
        if (plus == std::string::npos) {
            // Called for its check alone; the name is already in the item.
            itemName(what, f[0]);
            out.push_back(it);
            continue;
        }
        const std::string base = itemName(what, f[0].substr(0, plus));
        const int n = interpose::numberOf<int>(standIn, what, f[0].substr(plus + 1), 0);
        for (int k = 0; k < n; ++k) {
            it.name = base + std::to_string(k);
            out.push_back(it);
        }
    }
    return out;
}

// Answers SIOCGIFCONF in both of its forms. With a null buffer it reports the length that all
// records need. Otherwise it writes as many whole records as fit and sets ifc_len to the bytes
// used. A short buffer is no error: with 40-byte records, a length of 100 and three records
// listed, two are written and ifc_len becomes 80.
int answerListing(const State& s, struct ifconf* ifc) {
    const std::vector<Record>& records = s.listing;
    const int size = static_cast<int>(sizeof(struct ifreq));
    if (!ifc->ifc_buf) {
        ifc->ifc_len = static_cast<int>(records.size()) * size;
        return 0;
    }
    const int room = ifc->ifc_len / size;
    int k = 0;
    for (; k < room && k < static_cast<int>(records.size()); ++k) {
        struct ifreq* r = ifc->ifc_req + k;
        // Cleared first, so the name is terminated even at its longest and the port and padding of
        // the address are zero.
        std::memset(r, 0, sizeof *r);
        std::strncpy(r->ifr_name, records[k].name.c_str(), IFNAMSIZ - 1);
        auto* a = reinterpret_cast<sockaddr_in*>(&r->ifr_addr);
        a->sin_family = AF_INET;
        a->sin_addr = records[k].address;
    }
    ifc->ifc_len = k * size;
    return 0;
}

// The record of the faked listing that an index request is about: its name and the address
// that the listing put into it.
const Record* listed(const State& s, const struct ifreq* r) {
    // Name and address must both match, since "lo*3" makes three records named lo. This needs the
    // caller's ifreq to hold the address still: address and index share one union, so any answer
    // written into it replaces the address.
    if (!s.listingFaked) return nullptr;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(&r->ifr_addr)->sin_addr;
    for (const Record& rec : s.listing)
        if (std::strncmp(rec.name.c_str(), r->ifr_name, IFNAMSIZ) == 0 &&
            rec.address.s_addr == address.s_addr)
            return &rec;
    return nullptr;
}

// Whether a failure of `request` names this record: its name, or for
// SIOCGIFINDEX also its dotted address.
bool requestFails(State& s, unsigned long request, const struct ifreq* r) {
    // Null for requests inside handleIoctl's numeric range that are not in the list of record
    // requests; those cannot be made to fail.
    const char* call = recordRequestName(request);
    if (call == nullptr || s.failures.empty()) return false;
    // ifr_name need not be terminated when all its bytes are used, so the length is bounded by the
    // field.
    const std::string name(r->ifr_name, strnlen(r->ifr_name, IFNAMSIZ));
    char text[INET_ADDRSTRLEN] = "";
    // Only an index request is matched by address too, so that a test can fail one of several
    // records of the same interface. For the other requests text stays empty.
    if (request == SIOCGIFINDEX)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&r->ifr_addr)->sin_addr, text,
                  sizeof text);
    return s.failures.takeIf(call,
                             [&](const std::string& who) { return who == name || who == text; });
}

// Takes the requests it answers or fails.
bool handleIoctl(int /*fd*/, unsigned long request, void* arg, int& result) {
    interpose::InStandIn inside;
    // Preset so that every failing path can just return true. Returning false instead sends the
    // request on, and result is then not the answer.
    result = -1;
    if (request == SIOCGIFCONF) {
        auto* ifc = static_cast<struct ifconf*>(arg);
        auto s = shared.lock();
        ListingCounts& c = s->counts;
        // The counts are taken before the test for a faked listing, so they also cover requests
        // that the kernel answers. Only a request with a buffer can fail; a length probe does not
        // use up an armed SIOCGIFCONF failure.
        if (ifc->ifc_buf) {
            ++c.requests;
            c.lastLength = ifc->ifc_len;
            if (s->failures.take("SIOCGIFCONF")) return true;
        } else {
            ++c.lengthProbes;
        }
        if (!s->listingFaked) return false;
        result = answerListing(*s, ifc);
        return true;
    }
    // A cheap first cut by number before the lock is taken. requestFails and the index test below
    // pick out the requests that matter.
    if (request >= SIOCGIFNAME && request <= SIOCGIFINDEX) {
        auto* r = static_cast<struct ifreq*>(arg);
        auto s = shared.lock();
        if (requestFails(*s, request, r)) {
            // Fills the union with a recognizable non-zero pattern, so a caller that ignores the
            // failure reads neither zeros nor its old address. The address is gone as well, so the
            // same ifreq no longer matches its record.
            std::memset(&r->ifr_ifru, 0xA5, sizeof r->ifr_ifru);
            return true;
        }
        if (request == SIOCGIFINDEX) {
            const Record* rec = listed(*s, r);
            // A record with index 0 falls through to the kernel, as does an interface that is not
            // in the listing.
            if (rec && rec->index != 0) {
                r->ifr_ifindex = rec->index;
                result = 0;
                return true;
            }
        }
    }
    return false;
}

// One block holds the items, their addresses and their names; the head is the block.
ifaddrs* makeAddressList(const std::vector<IfaddrItem>& items) {
    // An empty list is a null head, which getifaddrs hands out with a successful return.
    if (items.empty()) return nullptr;
    struct Slot {
        ifaddrs item;
        sockaddr_in6 address;
        sockaddr_in6 mask;
        char name[IFNAMSIZ];
    };
    // calloc leaves the fields not set below, such as the flags and the broadcast address, zero or
    // null. It also terminates the names, as strncpy copies at most IFNAMSIZ - 1 bytes.
    auto* slots = static_cast<Slot*>(std::calloc(items.size(), sizeof(Slot)));
    if (!slots) return nullptr;
    for (size_t k = 0; k < items.size(); ++k) {
        Slot& s = slots[k];
        std::strncpy(s.name, items[k].name.c_str(), IFNAMSIZ - 1);
        s.address.sin6_family = AF_INET6;
        s.address.sin6_addr = items[k].address;
        s.mask.sin6_family = AF_INET6;
        // Sets the leading prefix bits from the high end of each byte. A prefix of 10 fills byte 0
        // with 0xFF and sets two bits in byte 1, giving 0xC0.
        for (unsigned int bit = 0; bit < items[k].prefix && bit < 128; ++bit)
            s.mask.sin6_addr.s6_addr[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
        s.item.ifa_name = s.name;
        s.item.ifa_addr = reinterpret_cast<sockaddr*>(&s.address);
        s.item.ifa_netmask = reinterpret_cast<sockaddr*>(&s.mask);
        s.item.ifa_next = k + 1 < items.size() ? &slots[k + 1].item : nullptr;
    }
    // The item is the first member of its slot, so this pointer is also the start of the block.
    // freeifaddrs depends on that to release everything with one free; moving the member would
    // break it.
    return &slots[0].item;
}

// The atomic count keeps calls on unrelated descriptors away from the lock as long as no faked
// socket is open.
bool isFake(int fd) {
    return shared.flags.fakeFdsOpen.load() != 0 && shared.lock()->fakeFds.count(fd) != 0;
}

// Hands out the head datagram as a netlink socket does: truncated to the caller's room, consumed
// unless peeked, with the sender's address.
ssize_t deliver(unsigned char* const* bufs, const size_t* lens, size_t nbufs, int flags,
                sockaddr* addr, socklen_t* addrlen, int* msgFlags) {
    auto s = shared.lock();
    NetlinkState& st = s->netlink;
    std::deque<Datagram>& pending = s->pending;
    // The total room over all buffers is recorded with every receive, peeks and empty ones
    // included, so a test can see which sizes the caller tried.
    size_t room = 0;
    for (size_t k = 0; k < nbufs; ++k) room += lens[k];
    // An empty queue behaves like a non-blocking socket with nothing to read. The attempt is
    // recorded with result -1.
    if (pending.empty()) {
        st.recvs.push_back({room, flags, -1});
        return interpose::fail(EAGAIN);
    }
    const Datagram& d = pending.front();
    size_t copied = 0;
    for (size_t k = 0; k < nbufs && copied < d.bytes.size(); ++k) {
        const size_t n = std::min(lens[k], d.bytes.size() - copied);
        // A zero-length buffer may come with a null pointer, which memcpy must not be given even
        // for 0 bytes.
        if (n != 0) std::memcpy(bufs[k], d.bytes.data() + copied, n);
        copied += n;
    }
    if (msgFlags != nullptr) *msgFlags = copied < d.bytes.size() ? MSG_TRUNC : 0;
    if (addr != nullptr && addrlen != nullptr) {
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = d.senderPort;
        // On entry *addrlen is the caller's room and limits the copy; on return it is the full
        // size of the address, even if that was cut short.
        std::memcpy(addr, &from, std::min<size_t>(*addrlen, sizeof from));
        *addrlen = sizeof from;
    }
    // With MSG_TRUNC among the flags the full datagram length is returned, otherwise the bytes
    // copied. For 100 bytes read into 40 that is 100 or 40; without MSG_PEEK the other 60 are lost
    // either way.
    const ssize_t result = (flags & MSG_TRUNC) != 0 ? static_cast<ssize_t>(d.bytes.size())
                                                    : static_cast<ssize_t>(copied);
    st.recvs.push_back({room, flags, static_cast<long>(result)});
    // Must come after the last use of d, which refers to the element removed here. A peek leaves
    // the datagram at the head for the next receive.
    if ((flags & MSG_PEEK) == 0) pending.pop_front();
    // Set last, so that nothing in between overwrites it. The call still succeeds; this shows
    // whether the caller looks at errno without an error.
    if (s->errnoAfterRecv != 0) errno = s->errnoAfterRecv;
    return result;
}

template <typename Next>
ssize_t handleRecvmsg(Next& next, int fd, msghdr* msg, int flags) {
    if (!isFake(fd)) return next(fd, msg, flags);
    // The iovec is split into parallel arrays so that deliver can serve recv, recvfrom and recvmsg
    // alike.
    std::vector<unsigned char*> bufs;
    std::vector<size_t> lens;
    for (size_t k = 0; k < msg->msg_iovlen; ++k) {
        bufs.push_back(static_cast<unsigned char*>(msg->msg_iov[k].iov_base));
        lens.push_back(msg->msg_iov[k].iov_len);
    }
    // A local copy gives deliver something to update. It is written back only if the caller asked
    // for an address.
    socklen_t addrlen = msg->msg_namelen;
    const ssize_t n = deliver(bufs.data(), lens.data(), bufs.size(), flags,
                              static_cast<sockaddr*>(msg->msg_name), &addrlen, &msg->msg_flags);
    if (msg->msg_name != nullptr) msg->msg_namelen = addrlen;
    // A faked datagram carries no ancillary data.
    msg->msg_controllen = 0;
    return n;
}

// The preloaded form has no test to drive it.
__attribute__((constructor)) void loadEnvironment() {
    using W = const interpose::Words&;
    const interpose::Directives directives = {
        {"listing", [](W w) { setListing(w.count(0, 1).word(0)); }},
        {"addressList", [](W w) { setAddressList(w.count(0, 1).word(0)); }},
    };
    interpose::readScriptFromEnvironment(standIn, "FAKE_IP_SCRIPT", directives, failNext);
}

}  // namespace

void reset() {
    shared.flags.failuresArmed = false;
    shared.flags.netlinkArmed = false;
    auto s = shared.lock();
    std::set<int> stillOpen = std::move(s->fakeFds);
    std::set<ifaddrs*> lists = std::move(s->fakeLists);
    *s = State{};
    s->fakeFds = std::move(stillOpen);
    s->fakeLists = std::move(lists);
}

void failNext(const std::string& call, int err, int count, const std::string& subject) {
    shared.lock()->failures.failNext(call, err, count, subject);
    // Raised after the failure is stored, so a thread that sees the flag also finds the failure.
    shared.flags.failuresArmed = true;
}
void stopFailing(const std::string& call) { shared.lock()->failures.stopFailing(call); }

void setListing(const std::string& layout) {
    // Parsed before the lock is taken; a bad layout aborts in there without the lock held.
    std::vector<Record> records = parseListing(layout);
    auto s = shared.lock();
    s->listing = std::move(records);
    s->listingFaked = true;
}
ListingCounts listingCounts() { return shared.lock()->counts; }

void setAddressList(const std::string& layout) {
    std::vector<IfaddrItem> items = parseAddressList(layout);
    auto s = shared.lock();
    s->addressList = std::move(items);
    s->addressListFaked = true;
}

// Starts a fresh recording and makes netlink sockets fake and syslog calls recorded until reset.
// It clears the queue and the errno setting, so queue and errnoAfterReceive belong after it.
void armNetlink() {
    auto s = shared.lock();
    s->netlink = NetlinkState{};
    // Faked sockets left open from earlier still count, so that closing them brings the number
    // back to 0.
    s->netlink.openFakes = static_cast<int>(s->fakeFds.size());
    s->pending.clear();
    s->errnoAfterRecv = 0;
    shared.flags.netlinkArmed = true;
}
void queue(Datagram d) { shared.lock()->pending.push_back(std::move(d)); }
void queue(const Bytes& bytes, uint32_t senderPort) { queue(Datagram{bytes, senderPort}); }
void errnoAfterReceive(int err) { shared.lock()->errnoAfterRecv = err; }
NetlinkState netlink() { return shared.lock()->netlink; }

void countComparisons(bool on) {
    // Turning the count on restarts it at 0, before the flag lets anything be added. Turning it
    // off leaves the total for comparisons to read.
    if (on) shared.flags.comparisons = 0;
    shared.flags.counting = on;
}
long comparisons() { return shared.flags.comparisons.load(); }

}  // namespace fake_ip

using namespace fake_ip;

namespace {

using RecvmsgFn = ssize_t (*)(int, msghdr*, int);
// One macro for both the lookup of the next definition and the interposed function, so the two
// name the same symbol.
#define FAKE_IP_RECVMSG QEL_TIME64("recvmsg", "__recvmsg64")
interpose::Next<RecvmsgFn> nextRecvmsg{FAKE_IP_RECVMSG};
interpose::Next<int (*)(int, int, int)> nextSocket{"socket"};
interpose::Next<ssize_t (*)(int, const void*, size_t, int)> nextSend{"send"};
interpose::Next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)> nextRecvfrom{
    "recvfrom"};
interpose::Next<ssize_t (*)(int, void*, size_t, int)> nextRecv{"recv"};
interpose::Next<void* (*)(void*, size_t)> nextRealloc{"realloc"};
interpose::Next<int (*)(ifaddrs**)> nextGetifaddrs{"getifaddrs"};
interpose::Next<void (*)(ifaddrs*)> nextFreeifaddrs{"freeifaddrs"};
interpose::Next<int (*)(char*, size_t)> nextGethostname{"gethostname"};
// syslog and __syslog_chk pass on through this one too, since a variadic call cannot hand its
// arguments to another variadic function, only to one that takes a va_list.
interpose::Next<void (*)(int, const char*, va_list)> nextVsyslog{"vsyslog"};

void recordLog(int priority, const char* fmt, va_list ap) {
    char text[4096];
    // The caller started ap; the analyzer does not follow va_start across the call.
    std::vsnprintf(text, sizeof text, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    // Both the format and the formatted text are kept. Text beyond 4095 characters is cut off.
    shared.lock()->netlink.log.push_back({priority, fmt, text});
}

// Recorded while the netlink stand-in is armed, passed on otherwise.
void recordOrPassLog(int priority, const char* fmt, va_list ap) {
    // Exactly one branch may use ap: once a function has read from a va_list, its value is
    // indeterminate.
    if (shared.flags.netlinkArmed) {
        recordLog(priority, fmt, ap);
    } else {
        nextVsyslog(priority, fmt, ap);
    }
}

// Takes the close of a faked netlink socket.
bool fakeClose(int fd, int& result) {
    interpose::InStandIn inside;
    if (!isFake(fd)) return false;
    auto s = shared.lock();
    // Taken out of the set before the descriptor is closed. Once closed, its number can be reused
    // by another thread at once, and that new descriptor must not pass for a faked socket.
    s->fakeFds.erase(fd);
    --shared.flags.fakeFdsOpen;
    --s->netlink.openFakes;
    ++s->netlink.closeCalls;
    interpose::passClose(fd);
    // The descriptor is already closed when a failure is reported, so a caller that gets -1 must
    // not close it again.
    result = s->failures.take("close") ? -1 : 0;
    return true;
}

// No handler for the open family here; this layer takes closes and ioctls.
const interpose::Handlers handlers{nullptr, fakeClose, handleIoctl};
__attribute__((constructor)) void installHandlers() {
    interpose::install(interpose::Layer::ip, handlers);
}

}  // namespace

QEL_INTERPOSE(ssize_t, FAKE_IP_RECVMSG, (int fd, msghdr* msg, int flags)) {
    interpose::InStandIn inside;
    return handleRecvmsg(nextRecvmsg, fd, msg, flags);
}

QEL_INTERPOSE(int, "socket", (int domain, int type, int protocol)) {
    interpose::InStandIn inside;
    // The low four bits are the socket type proper; the mask drops SOCK_CLOEXEC and SOCK_NONBLOCK.
    // An armed "socket" failure is used up only by IPv4 datagram and netlink sockets, so other
    // sockets the process opens do not consume it.
    const bool inventory = domain == AF_INET && (type & 0xF) == SOCK_DGRAM;
    if ((inventory || domain == PF_NETLINK) && shared.lock()->failures.take("socket")) return -1;
    if (!shared.flags.netlinkArmed || domain != PF_NETLINK)
        return nextSocket(domain, type, protocol);
    // Like the socket's, the descriptor is closed by an exec only if asked.
    const int fd = interpose::openNull(O_RDONLY | ((type & SOCK_CLOEXEC) ? O_CLOEXEC : 0));
    auto s = shared.lock();
    // Counts attempts that got past an armed failure, including one where no descriptor could be
    // opened.
    ++s->netlink.socketCalls;
    if (fd < 0) return -1;
    s->fakeFds.insert(fd);
    ++shared.flags.fakeFdsOpen;
    ++s->netlink.openFakes;
    return fd;
}

QEL_INTERPOSE(ssize_t, "send", (int fd, const void* buf, size_t len, int flags)) {
    interpose::InStandIn inside;
    if (!isFake(fd)) return nextSend(fd, buf, len, flags);
    auto s = shared.lock();
    // A send that fails is not recorded; one that succeeds is recorded whole and reports its full
    // length.
    if (s->failures.take("send")) return -1;
    const auto* p = static_cast<const unsigned char*>(buf);
    s->netlink.sent.emplace_back(p, p + len);
    return static_cast<ssize_t>(len);
}

QEL_INTERPOSE(ssize_t, "recvfrom",
              (int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* addrlen)) {
    interpose::InStandIn inside;
    if (!isFake(fd)) return nextRecvfrom(fd, buf, len, flags, addr, addrlen);
    auto* p = static_cast<unsigned char*>(buf);
    // With no place for message flags, the caller can notice a cut datagram only by passing
    // MSG_TRUNC and comparing the result with its room.
    return deliver(&p, &len, 1, flags, addr, addrlen, nullptr);
}

QEL_INTERPOSE(ssize_t, "recv", (int fd, void* buf, size_t len, int flags)) {
    interpose::InStandIn inside;
    if (!isFake(fd)) return nextRecv(fd, buf, len, flags);
    auto* p = static_cast<unsigned char*>(buf);
    return deliver(&p, &len, 1, flags, nullptr, nullptr, nullptr);
}

QEL_INTERPOSE(void*, "realloc", (void* ptr, size_t size)) {
    interpose::InStandIn inside;
    // Recorded before the failure test, so a size that is then refused appears in the list too.
    // The atomics come first to spare other reallocations the lock.
    if (shared.flags.netlinkArmed && shared.flags.fakeFdsOpen.load() != 0)
        shared.lock()->netlink.reallocSizes.push_back(size);
    // A size of 0 is not an ordinary request for memory and is passed on. On an injected failure
    // the old block is untouched and still belongs to the caller, as with a real one.
    if (size != 0 && shared.flags.failuresArmed &&
        shared.lock()->failures.take("realloc", std::to_string(size)))
        return nullptr;
    return nextRealloc(ptr, size);
}

QEL_INTERPOSE(int, "getifaddrs", (ifaddrs * *list)) {
    interpose::InStandIn inside;
    auto s = shared.lock();
    if (s->failures.take("getifaddrs")) return -1;
    if (!s->addressListFaked) {
        s.unlock();
        return nextGetifaddrs(list);
    }
    *list = makeAddressList(s->addressList);
    // Remembering the head is what lets freeifaddrs tell this list from one made by the C library.
    if (*list) s->fakeLists.insert(*list);
    return 0;
}

QEL_INTERPOSE(void, "freeifaddrs", (ifaddrs * list)) {
    interpose::InStandIn inside;
    // The lock lasts only for this test, so neither form of release runs under it. A null list is
    // not in the set and goes on to the C library.
    if (shared.lock()->fakeLists.erase(list) != 0) {
        std::free(list);
        return;
    }
    nextFreeifaddrs(list);
}

QEL_INTERPOSE(int, "gethostname", (char* name, size_t len)) {
    interpose::InStandIn inside;
    // Only failure is faked; the name itself comes from the real call.
    if (shared.lock()->failures.take("gethostname")) return -1;
    return nextGethostname(name, len);
}

QEL_INTERPOSE(void, "vsyslog", (int priority, const char* fmt, va_list ap)) {
    interpose::InStandIn inside;
    recordOrPassLog(priority, fmt, ap);
}

QEL_INTERPOSE(void, "syslog", (int priority, const char* fmt, ...)) {
    interpose::InStandIn inside;
    va_list ap;
    va_start(ap, fmt);
    recordOrPassLog(priority, fmt, ap);
    va_end(ap);
}

// The fortified form, in case a build turns on _FORTIFY_SOURCE.
QEL_INTERPOSE(void, "__syslog_chk", (int priority, int /*flag*/, const char* fmt, ...)) {
    interpose::InStandIn inside;
    va_list ap;
    va_start(ap, fmt);
    recordOrPassLog(priority, fmt, ap);
    va_end(ap);
}

#ifdef FAKE_IP_COUNTS_COMPARISONS
// The string comparisons, counted (countComparisons). Done here, not passed
// on: looking the next definition up compares strings itself, and the C
// library's may be called before anything is set up. The bytes are read
// through volatile, so that no compiler turns a loop back into a call of the
// function it defines; no sanitizer instruments them, for the same reason.
namespace {
#define FAKE_IP_UNCHECKED __attribute__((no_sanitize("address", "thread", "undefined")))
FAKE_IP_UNCHECKED void compared() {
    // The stand-in's own comparisons are not the caller's work.
    if (shared.flags.counting.load(std::memory_order_relaxed) && interpose::standInDepth() == 0)
        shared.flags.comparisons.fetch_add(1, std::memory_order_relaxed);
}
// Compares as unsigned bytes and returns -1, 0 or 1. With stopAtNul, two strings that end together
// are equal: "ab" against "abc" differs at index 2, where 0 < 'c' gives -1. Without it, zero bytes
// are compared like any others.
FAKE_IP_UNCHECKED int compareBytes(const void* a, const void* b, size_t n, bool stopAtNul) {
    const auto* x = static_cast<const volatile unsigned char*>(a);
    const auto* y = static_cast<const volatile unsigned char*>(b);
    for (size_t k = 0; k < n; ++k) {
        const unsigned char p = x[k], q = y[k];
        if (p != q) return p < q ? -1 : 1;
        if (stopAtNul && p == 0) return 0;
    }
    return 0;
}
FAKE_IP_UNCHECKED size_t lengthOf(const char* s) {
    const volatile char* p = s;
    size_t n = 0;
    while (p[n] != 0) ++n;
    return n;
}
}  // namespace

QEL_INTERPOSE(size_t, "strlen", (const char* s)) {
    // A length scan counts as one comparison, whatever the string's length.
    compared();
    return lengthOf(s);
}
QEL_INTERPOSE(int, "memcmp", (const void* a, const void* b, size_t n)) {
    compared();
    return compareBytes(a, b, n, false);
}
QEL_INTERPOSE(int, "bcmp", (const void* a, const void* b, size_t n)) {
    // Compilers may turn a memcmp that is only tested for equality into bcmp, so it has to be
    // counted as well.
    compared();
    return compareBytes(a, b, n, false);
}
QEL_INTERPOSE(int, "strcmp", (const char* a, const char* b)) {
    compared();
    // The largest size_t stands for no limit; the loop ends at the first difference or at the
    // common NUL.
    return compareBytes(a, b, static_cast<size_t>(-1), true);
}
QEL_INTERPOSE(int, "strncmp", (const char* a, const char* b, size_t n)) {
    compared();
    return compareBytes(a, b, n, true);
}
#endif
