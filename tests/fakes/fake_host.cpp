#include "fake_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "interpose.h"

namespace {

using MmapFn = void* (*)(void*, size_t, int, int, int, __off_t);
using Mmap64Fn = void* (*)(void*, size_t, int, int, int, __off64_t);
interpose::Next<MmapFn> nextMmap{"mmap"};
interpose::Next<Mmap64Fn> nextMmap64{"mmap64"};
interpose::Next<int (*)(struct utsname*)> nextUname{"uname"};
interpose::Next<ssize_t (*)(int, void*, size_t)> nextRead{"read"};
interpose::Next<int (*)(void*, size_t)> nextMunmap{"munmap"};
interpose::Next<time_t (*)(time_t*)> nextTime{QEL_TIME64("time", "__time64")};

// The calls that can fail: uname; the open family of a faked path;
// read from a position of a descriptor redirected from a path; mmap of a
// redirected descriptor and munmap of such a mapping.
const interpose::Call calls[] = {
    {"uname", interpose::Subject::none},    {"open", interpose::Subject::path},
    {"read", interpose::Subject::position}, {"mmap", interpose::Subject::none},
    {"munmap", interpose::Subject::none},
};

struct State {
    interpose::Failures failures{"fake_host", calls};
    std::map<std::string, std::string> redirects;
    std::map<std::string, int> opens;
    std::map<std::string, long long> readExtents;
    std::map<int, std::string> tracked;  // redirected descriptor -> faked path
    std::map<void*, size_t> mappings;    // mappings of redirected descriptors
    int mmapCalls = 0;
    long long lastMmapOffset = -1;
    std::string sysname;  // empty: the real one
    fake_host::Watcher watcher;
};

struct Flags {
    std::atomic<bool> filesActive{false};  // fast path for the (many) untouched calls
    std::atomic<bool> timeFixed{false};
    std::atomic<long long> timeNow{0};
    std::atomic<bool> watched{false};
};
const interpose::Shared<State, Flags> shared{};

// Hands a watched call to the watcher, outside the lock: it may make calls of
// its own (a child it starts and reads from) that come back here.
void watchCall(const char* call, int fd) {
    if (!shared.flags.watched.load()) return;
    fake_host::Watcher watcher = shared.lock()->watcher;
    if (watcher) watcher(call, fd);
}

// Looks a path up; returns false to let the call through untouched.
bool lookup(const char* path, std::string& target) {
    if (!shared.flags.filesActive.load() || path == nullptr) return false;
    auto s = shared.lock();
    auto r = s->redirects.find(path);
    if (r == s->redirects.end()) return false;
    target = r->second;
    return true;
}

// Whether an open of the open family fails: one of a redirected path, or of
// a path an armed failure names.
bool openFails(const char* path) {
    if (!shared.flags.filesActive.load() || path == nullptr) return false;
    auto s = shared.lock();
    const auto o = s->opens.find(path);
    const int done = o == s->opens.end() ? 0 : o->second;
    // The path itself, or "<path>@<n>": once it was opened n times.
    const auto mine = [&](const std::string& subject) {
        if (subject == path) return true;
        const auto p = interpose::position(subject);
        return p.first == path && done >= p.second;
    };
    const std::vector<std::string> named = s->failures.subjects("open");
    const bool faked =
        s->redirects.count(path) != 0 || std::any_of(named.begin(), named.end(), mine);
    return faked && s->failures.takeIf("open", mine);
}

void track(int fd, const char* path) {
    if (fd < 0) return;
    auto s = shared.lock();
    s->tracked[fd] = path;
    ++s->opens[path];
}

void untrack(int fd) {
    if (!shared.flags.filesActive.load()) return;
    shared.lock()->tracked.erase(fd);
}

bool tracked(int fd, std::string* path) {
    if (!shared.flags.filesActive.load()) return false;
    auto s = shared.lock();
    auto t = s->tracked.find(fd);
    if (t == s->tracked.end()) return false;
    if (path != nullptr) *path = t->second;
    return true;
}

// Takes the opens of a redirected path, and those of a path a failure is armed for.
bool redirectedOpen(const interpose::OpenCall& call, int& result) {
    result = -1;
    if (openFails(call.path)) return true;
    std::string target;
    if (!lookup(call.path, target)) return false;
    result = call.forward(target.c_str());
    track(result, call.path);
    return true;
}

// Watches every close and forgets a redirected descriptor; the close goes on.
bool watchedClose(int fd, int& /*result*/) {
    watchCall("close", fd);
    untrack(fd);
    return false;
}

const interpose::Handlers handlers{redirectedOpen, watchedClose, nullptr};
__attribute__((constructor)) void installHandlers() {
    interpose::install(interpose::Layer::host, handlers);
}

template <typename Mmap, typename Off>
void* redirectedMmap(Mmap& next, void* addr, size_t len, int prot, int flags, int fd, Off off) {
    watchCall("mmap", fd);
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
    auto s = shared.lock();
    // Descriptors and mappings still open stay tracked until closed.
    State fresh;
    fresh.tracked = std::move(s->tracked);
    fresh.mappings = std::move(s->mappings);
    *s = std::move(fresh);
    shared.flags.filesActive = !s->tracked.empty() || !s->mappings.empty();
    shared.flags.timeFixed = false;
    shared.flags.watched = false;
}

void watch(Watcher watcher) {
    auto s = shared.lock();
    shared.flags.watched = static_cast<bool>(watcher);
    s->watcher = std::move(watcher);
}

void unameSysname(const std::string& sysname) { shared.lock()->sysname = sysname; }

void redirect(const std::string& path, const std::string& fixture) {
    shared.lock()->redirects[path] = fixture;
    shared.flags.filesActive = true;
}
void failNext(const std::string& call, int err, int count, const std::string& subject) {
    shared.lock()->failures.failNext(call, err, count, subject);
    shared.flags.filesActive = true;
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

void timeSet(time_t t) {
    shared.flags.timeNow = static_cast<long long>(t);
    shared.flags.timeFixed = true;
}
void timeAdvance(long seconds) { shared.flags.timeNow += seconds; }

}  // namespace fake_host

QEL_INTERPOSE(int, "uname", (struct utsname * buf)) {
    std::string sysname;
    {
        auto s = shared.lock();
        if (s->failures.take("uname")) return -1;
        sysname = s->sysname;
    }
    const int r = nextUname(buf);
    if (r == 0 && !sysname.empty()) {
        std::memset(buf->sysname, 0, sizeof buf->sysname);
        std::strncpy(buf->sysname, sysname.c_str(), sizeof buf->sysname - 1);
    }
    return r;
}

QEL_INTERPOSE(time_t, QEL_TIME64("time", "__time64"), (time_t* t)) {
    if (!shared.flags.timeFixed.load()) return nextTime(t);
    const auto now = static_cast<time_t>(shared.flags.timeNow.load());
    if (t != nullptr) *t = now;
    return now;
}

QEL_INTERPOSE(ssize_t, "read", (int fd, void* buf, size_t count)) {
    watchCall("read", fd);
    std::string path;
    if (!tracked(fd, &path)) return nextRead(fd, buf, count);
    const long long pos = static_cast<long long>(lseek64(fd, 0, SEEK_CUR));
    {
        auto s = shared.lock();
        const auto at = [&](const std::string& subject) {
            const auto p = interpose::position(subject);
            return p.first == path && pos >= p.second;
        };
        if (s->failures.takeIf("read", at)) return -1;
        // A read across a failing position returns the bytes before it.
        for (const std::string& subject : s->failures.subjects("read")) {
            const auto p = interpose::position(subject);
            if (p.first == path && pos + static_cast<long long>(count) > p.second)
                count = static_cast<size_t>(p.second - pos);
        }
    }
    const ssize_t n = nextRead(fd, buf, count);
    if (n > 0) {
        auto s = shared.lock();
        long long& extent = s->readExtents[path];
        extent = std::max<long long>(extent, pos + n);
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
    if (shared.flags.filesActive.load()) ours = shared.lock()->mappings.erase(addr) != 0;
    const int r = nextMunmap(addr, len);
    // A failing munmap still unmaps, so nothing leaks.
    if (ours && shared.lock()->failures.take("munmap")) return -1;
    return r;
}
