#include "fake_host.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "interpose.h"

namespace {

using FopenFn = FILE* (*)(const char*, const char*);
using MmapFn = void* (*)(void*, size_t, int, int, int, __off_t);
using Mmap64Fn = void* (*)(void*, size_t, int, int, int, __off64_t);
interpose::Next<FopenFn> nextFopen{"fopen"};
interpose::Next<FopenFn> nextFopen64{"fopen64"};
interpose::Next<MmapFn> nextMmap{"mmap"};
interpose::Next<Mmap64Fn> nextMmap64{"mmap64"};
interpose::Next<int (*)(struct utsname*)> nextUname{"uname"};
interpose::Next<int (*)(int)> nextClose{"close"};
interpose::Next<int (*)(FILE*)> nextFclose{"fclose"};
interpose::Next<ssize_t (*)(int, void*, size_t)> nextRead{"read"};
interpose::Next<int (*)(void*, size_t)> nextMunmap{"munmap"};
interpose::Next<time_t (*)(time_t*)> nextTime{QEL_TIME64("time", "__time64")};

struct ReadFault {
    long long offset;
    int err;
};

struct State {
    interpose::Failures failures;  // mmap and munmap of redirected descriptors
    std::map<std::string, std::string> redirects;
    std::map<std::string, int> rawOpenErrors;
    std::map<std::string, ReadFault> readFaults;
    std::map<std::string, int> opens;
    std::map<std::string, long long> readExtents;
    std::map<int, std::string> tracked;  // redirected descriptor -> faked path
    std::map<void*, size_t> mappings;    // mappings of redirected descriptors
    int mmapCalls = 0;
    long long lastMmapOffset = -1;
    std::string sysname;
    enum { real, named, failing } unameMode = real;
    int unameErr = 0;
};
const interpose::Shared<State> shared{};

std::atomic<bool> filesActive{false};  // fast path for the (many) untouched calls
std::atomic<int> unameCount{0};
std::atomic<bool> timeFixed{false};
std::atomic<long long> timeNow{0};
std::atomic<int> timeCount{0};

// Looks a path up; returns false to let the call through untouched.
bool lookup(const char* path, std::string& target, int& err, bool raw) {
    if (!filesActive.load() || path == nullptr) return false;
    auto s = shared.lock();
    if (raw) {
        auto e = s->rawOpenErrors.find(path);
        if (e != s->rawOpenErrors.end()) {
            err = e->second;
            return true;
        }
    }
    auto r = s->redirects.find(path);
    if (r == s->redirects.end()) return false;
    target = r->second;
    err = 0;
    return true;
}

void track(int fd, const char* path) {
    if (fd < 0) return;
    auto s = shared.lock();
    s->tracked[fd] = path;
    ++s->opens[path];
}

void untrack(int fd) {
    if (!filesActive.load()) return;
    shared.lock()->tracked.erase(fd);
}

bool tracked(int fd, std::string* path) {
    if (!filesActive.load()) return false;
    auto s = shared.lock();
    auto t = s->tracked.find(fd);
    if (t == s->tracked.end()) return false;
    if (path != nullptr) *path = t->second;
    return true;
}

int redirectedOpen(const interpose::OpenCall& call) {
    std::string target;
    int err = 0;
    if (!lookup(call.path, target, err, true)) return call.forward();
    if (err != 0) return interpose::fail(err);
    const int fd = call.forward(target.c_str());
    track(fd, call.path);
    return fd;
}

FILE* redirectedFopen(const interpose::Next<FopenFn>& next, const char* path, const char* mode) {
    std::string target;
    int err = 0;
    if (!lookup(path, target, err, false)) return next(path, mode);
    FILE* f = next(target.c_str(), mode);
    if (f != nullptr) track(fileno(f), path);
    return f;
}

template <typename Mmap, typename Off>
void* redirectedMmap(Mmap& next, void* addr, size_t len, int prot, int flags, int fd, Off off) {
    if (!tracked(fd, nullptr)) return next(addr, len, prot, flags, fd, off);
    {
        auto s = shared.lock();
        ++s->mmapCalls;
        s->lastMmapOffset = static_cast<long long>(off);
        if (s->failures.take("mmap")) return MAP_FAILED;
    }
    void* p = next(addr, len, prot, flags, fd, off);
    if (p != MAP_FAILED) shared.lock()->mappings[p] = len;
    return p;
}

}  // namespace

namespace fake_host {

void reset() {
    *shared.lock() = State{};
    filesActive = false;
    unameCount = 0;
    timeFixed = false;
    timeCount = 0;
}

void unameReal() { shared.lock()->unameMode = State::real; }
void unameSysname(const std::string& sysname) {
    auto s = shared.lock();
    s->unameMode = State::named;
    s->sysname = sysname;
}
void unameFail(int err) {
    auto s = shared.lock();
    s->unameMode = State::failing;
    s->unameErr = err;
}
int unameCalls() { return unameCount.load(); }

void redirect(const std::string& path, const std::string& fixture) {
    shared.lock()->redirects[path] = fixture;
    filesActive = true;
}
void failRawOpen(const std::string& path, int err) {
    shared.lock()->rawOpenErrors[path] = err;
    filesActive = true;
}
void failReadsFrom(const std::string& path, long long offset, int err) {
    shared.lock()->readFaults[path] = ReadFault{offset, err};
    filesActive = true;
}
void failNext(const std::string& call, int err, int count) {
    shared.lock()->failures.failNext(call, err, count);
}
void stopFailing(const std::string& call) { shared.lock()->failures.stopFailing(call); }
int redirectedOpens(const std::string& path) {
    auto s = shared.lock();
    auto o = s->opens.find(path);
    return o == s->opens.end() ? 0 : o->second;
}
int openDescriptors() { return static_cast<int>(shared.lock()->tracked.size()); }
int mmapCalls() { return shared.lock()->mmapCalls; }
long long readExtent(const std::string& path) {
    auto s = shared.lock();
    auto e = s->readExtents.find(path);
    return e == s->readExtents.end() ? 0 : e->second;
}
long long lastMmapOffset() { return shared.lock()->lastMmapOffset; }

void timeReal() { timeFixed = false; }
void timeSet(time_t t) {
    timeNow = static_cast<long long>(t);
    timeFixed = true;
}
void timeAdvance(long seconds) { timeNow += seconds; }
int timeCalls() { return timeCount.load(); }

}  // namespace fake_host

// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the analyzer loses the va_start
QEL_INTERPOSE_OPEN(redirectedOpen)

QEL_INTERPOSE(int, "uname", (struct utsname * buf)) {
    ++unameCount;
    int mode;
    int err;
    std::string sysname;
    {
        auto s = shared.lock();
        mode = s->unameMode;
        err = s->unameErr;
        sysname = s->sysname;
    }
    if (mode == State::failing) return interpose::fail(err);
    const int r = nextUname(buf);
    if (r == 0 && mode == State::named) {
        std::memset(buf->sysname, 0, sizeof buf->sysname);
        std::strncpy(buf->sysname, sysname.c_str(), sizeof buf->sysname - 1);
    }
    return r;
}

QEL_INTERPOSE(time_t, QEL_TIME64("time", "__time64"), (time_t * t)) {
    if (!timeFixed.load()) return nextTime(t);
    ++timeCount;
    const auto now = static_cast<time_t>(timeNow.load());
    if (t != nullptr) *t = now;
    return now;
}

QEL_INTERPOSE(FILE*, "fopen", (const char* path, const char* mode)) {
    return redirectedFopen(nextFopen, path, mode);
}

QEL_INTERPOSE(FILE*, "fopen64", (const char* path, const char* mode)) {
    return redirectedFopen(nextFopen64, path, mode);
}

QEL_INTERPOSE(int, "close", (int fd)) {
    untrack(fd);
    return nextClose(fd);
}

// Declared anew, as every interposer: the C library's declaration says the
// stream is never null, and a stand-in still must not dereference a null a
// faulty caller passes.
QEL_INTERPOSE(int, "fclose", (FILE * f)) {
    if (f != nullptr) untrack(fileno(f));
    return nextFclose(f);
}

QEL_INTERPOSE(ssize_t, "read", (int fd, void* buf, size_t count)) {
    std::string path;
    if (!tracked(fd, &path)) return nextRead(fd, buf, count);
    ReadFault fault{-1, 0};
    {
        auto s = shared.lock();
        auto f = s->readFaults.find(path);
        if (f != s->readFaults.end()) fault = f->second;
    }
    const long long pos = static_cast<long long>(lseek64(fd, 0, SEEK_CUR));
    if (fault.err != 0) {
        if (pos >= fault.offset) return interpose::fail(fault.err);
        if (pos + static_cast<long long>(count) > fault.offset) {
            count = static_cast<size_t>(fault.offset - pos);
        }
    }
    const ssize_t n = nextRead(fd, buf, count);
    if (n > 0) {
        auto s = shared.lock();
        long long& extent = s->readExtents[path];
        if (pos + n > extent) extent = pos + n;
    }
    return n;
}

QEL_INTERPOSE(void*, "mmap", (void* addr, size_t len, int prot, int flags, int fd, __off_t off)) {
    return redirectedMmap(nextMmap, addr, len, prot, flags, fd, off);
}

QEL_INTERPOSE(void*, "mmap64",
              (void* addr, size_t len, int prot, int flags, int fd, __off64_t off)) {
    return redirectedMmap(nextMmap64, addr, len, prot, flags, fd, off);
}

QEL_INTERPOSE(int, "munmap", (void* addr, size_t len)) {
    bool ours = false;
    if (filesActive.load()) ours = shared.lock()->mappings.erase(addr) != 0;
    const int r = nextMunmap(addr, len);
    // A failing munmap still unmaps, so nothing leaks.
    if (ours && shared.lock()->failures.take("munmap")) return -1;
    return r;
}
