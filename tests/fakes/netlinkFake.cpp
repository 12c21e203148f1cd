// The interposed C library calls of the netlink stand-in (see netlinkFake.h).
#include "netlinkFake.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

namespace nlfake {
namespace {

// Defines functions under the C library's own names, so a test program's calls land here, and
// reaches the real ones through dlsym. The control functions fill settings() and pending(); the
// interposed calls read them and record what they saw in mutableState(), which state() exposes.
// socket() enters a descriptor in fakeFds(), and send, close and the receive calls then go by that
// set, not by the armed flag. All three receive calls end in deliver(). arm() wipes settings,
// records and queue, so it must come before a test's queue and fail calls.
struct Settings {
    bool armed = false;
    int socketErr = 0;
    int sendErr = 0;
    int closeErr = 0;
    int reallocFailAt = 0;
    // Counts from arm() on across all faked sockets; closing one does not restart it.
    int reallocCount = 0;
    int errnoAfterRecv = 0;
};

// Function-local statics: the interposed calls may run before or after main.
Settings& settings() {
    static Settings s;
    return s;
}
State& mutableState() {
    static State s;
    return s;
}
std::deque<Datagram>& pending() {
    static std::deque<Datagram> q;
    return q;
}
std::set<int>& fakeFds() {
    static std::set<int> fds;
    return fds;
}

template <typename F>
F next(const char* name) {
    // RTLD_NEXT skips this object's own definition; a plain lookup could return the interposed
    // function and recurse forever.
    void* sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "netlink stand-in: no next %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(sym);
}

bool isFake(int fd) { return fakeFds().count(fd) != 0; }

// Hands out the head datagram as a netlink socket does: truncated to the caller's room, consumed
// unless peeked, with the sender's address.
ssize_t deliver(unsigned char* const* bufs, const size_t* lens, size_t nbufs, int flags,
                sockaddr* addr, socklen_t* addrlen, int* msgFlags) {
    size_t room = 0;
    for (size_t k = 0; k < nbufs; ++k) room += lens[k];
    if (pending().empty()) {
        // Recorded before errno is set, since growing the vector may itself change errno.
        mutableState().recvs.push_back({room, flags, -1});
        errno = EAGAIN;
        return -1;
    }
    const Datagram& d = pending().front();
    size_t copied = 0;
    // Fills the buffers in order: a 50-byte datagram over lengths 16 and 100 puts 16 bytes in the
    // first and 34 in the second.
    for (size_t k = 0; k < nbufs && copied < d.bytes.size(); ++k) {
        const size_t n = std::min(lens[k], d.bytes.size() - copied);
        // A caller probing for the size may pass a null buffer of length 0, which memcpy must not
        // be given.
        if (n != 0) std::memcpy(bufs[k], d.bytes.data() + copied, n);
        copied += n;
    }
    if (msgFlags != nullptr) *msgFlags = copied < d.bytes.size() ? MSG_TRUNC : 0;
    if (addr != nullptr && addrlen != nullptr) {
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = d.senderPort;
        // Copies no more than the caller's room, while the length reported back is the full
        // address size, as the socket calls do.
        std::memcpy(addr, &from, std::min<size_t>(*addrlen, sizeof from));
        *addrlen = sizeof from;
    }
    // With 100 bytes queued and room for 40, the result is 40, or 100 if the caller passed
    // MSG_TRUNC. Without MSG_PEEK the other 60 bytes are lost.
    const ssize_t result = (flags & MSG_TRUNC) != 0 ? static_cast<ssize_t>(d.bytes.size())
                                                    : static_cast<ssize_t>(copied);
    mutableState().recvs.push_back({room, flags, static_cast<long>(result)});
    // d refers to the queue's head, so it must not be used after this.
    if ((flags & MSG_PEEK) == 0) pending().pop_front();
    if (settings().errnoAfterRecv != 0) errno = settings().errnoAfterRecv;
    return result;
}

void record(int priority, const char* fmt, va_list ap) {
    char text[4096];
    // Text beyond 4095 characters is cut; the unexpanded format is stored beside it, so a test can
    // match either.
    std::vsnprintf(text, sizeof text, fmt, ap);
    mutableState().log.push_back({priority, fmt, text});
}

}  // namespace

void arm() {
    settings() = Settings{};
    settings().armed = true;
    mutableState() = State{};
    pending().clear();
}

void disarm() { settings().armed = false; }

void queue(Datagram d) { pending().push_back(std::move(d)); }
void queue(const Bytes& bytes, uint32_t senderPort) { queue(Datagram{bytes, senderPort}); }

void failSocket(int err) { settings().socketErr = err; }
void failSend(int err) { settings().sendErr = err; }
void failClose(int err) { settings().closeErr = err; }
void failReallocNumber(int n) { settings().reallocFailAt = n; }
void errnoAfterReceive(int err) { settings().errnoAfterRecv = err; }

// The reference stays valid across arm(), which assigns a new value to the same object; contents
// read through it change with later calls.
const State& state() { return mutableState(); }

}  // namespace nlfake

using namespace nlfake;

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
    static auto real = next<int (*)(int, int, int)>("socket");
    if (!settings().armed || domain != PF_NETLINK) return real(domain, type, protocol);
    // Counted before the injected failure, so refused attempts show up too.
    ++mutableState().socketCalls;
    if (settings().socketErr != 0) {
        errno = settings().socketErr;
        return -1;
    }
    // A real descriptor, so that its number is unique and a leak would show.
    static auto realOpen = next<int (*)(const char*, int, ...)>("open");
    const int fd = realOpen("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // From here on the descriptor number alone marks the socket as faked.
    fakeFds().insert(fd);
    ++mutableState().openFakes;
    return fd;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    if (!isFake(fd)) return real(fd, buf, len, flags);
    // A failed send leaves no entry in sent.
    if (settings().sendErr != 0) {
        errno = settings().sendErr;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    mutableState().sent.emplace_back(p, p + len);
    return static_cast<ssize_t>(len);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* addrlen) {
    static auto real =
        next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    if (!isFake(fd)) return real(fd, buf, len, flags, addr, addrlen);
    auto* p = static_cast<unsigned char*>(buf);
    return deliver(&p, &len, 1, flags, addr, addrlen, nullptr);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    if (!isFake(fd)) return real(fd, buf, len, flags);
    auto* p = static_cast<unsigned char*>(buf);
    return deliver(&p, &len, 1, flags, nullptr, nullptr, nullptr);
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    static auto real = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    if (!isFake(fd)) return real(fd, msg, flags);
    std::vector<unsigned char*> bufs;
    std::vector<size_t> lens;
    for (size_t k = 0; k < msg->msg_iovlen; ++k) {
        bufs.push_back(static_cast<unsigned char*>(msg->msg_iov[k].iov_base));
        lens.push_back(msg->msg_iov[k].iov_len);
    }
    // msg_namelen is both input and output: it gives the room for the address and receives its
    // length.
    socklen_t addrlen = msg->msg_namelen;
    const ssize_t n = deliver(bufs.data(), lens.data(), bufs.size(), flags,
                              static_cast<sockaddr*>(msg->msg_name), &addrlen, &msg->msg_flags);
    if (msg->msg_name != nullptr) msg->msg_namelen = addrlen;
    // No ancillary data is ever delivered, so the caller must find an empty control area.
    msg->msg_controllen = 0;
    return n;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (!isFake(fd)) return real(fd);
    // The kernel may hand the number out again after the real close; left in the set, an unrelated
    // descriptor would be taken for a faked socket.
    fakeFds().erase(fd);
    --mutableState().openFakes;
    ++mutableState().closeCalls;
    real(fd);
    if (settings().closeErr != 0) {
        // Set after the real close, which could otherwise overwrite it.
        errno = settings().closeErr;
        return -1;
    }
    return 0;
}

void* realloc(void* ptr, size_t size) noexcept {
    static auto real = next<void* (*)(void*, size_t)>("realloc");
    if (settings().armed && mutableState().openFakes > 0) {
        mutableState().reallocSizes.push_back(size);
        // The count is raised first, so the default 0 does not match the first call. With 2, the
        // first request passes, the second fails and the third passes again.
        if (++settings().reallocCount == settings().reallocFailAt) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return real(ptr, size);
}

void vsyslog(int priority, const char* fmt, va_list ap) {
    static auto real = next<void (*)(int, const char*, va_list)>("vsyslog");
    if (!settings().armed) return real(priority, fmt, ap);
    record(priority, fmt, ap);
}

void syslog(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Goes through the vsyslog above, so the armed check and the recording sit in one place.
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

// The fortified form, in case a build turns on _FORTIFY_SOURCE.
void __syslog_chk(int priority, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

}  // extern "C"
