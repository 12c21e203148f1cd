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
#include <mutex>

#include "interpose.h"

namespace {

// With 64-bit file offsets or times the C library's headers rename fopen,
// mmap and time to their 64-bit symbols; both symbols of each pair are
// defined here under their own names (asm labels), each forwarding to its
// own next definition.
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
interpose::Next<__time_t (*)(__time_t*)> nextTime{"time"};
#if __TIMESIZE == 32
interpose::Next<__time64_t (*)(__time64_t*)> nextTime64{"__time64"};
#endif

// mmap and munmap of redirected descriptors.
interpose::Failures failures;

struct ReadFault {
    long long offset;
    int err;
};

struct State {
    std::mutex mu;
    std::map<std::string, std::string> redirects;
    std::map<std::string, int> raw_open_errors;
    std::map<std::string, ReadFault> read_faults;
    std::map<std::string, int> opens;
    std::map<std::string, long long> read_extents;
    std::map<int, std::string> tracked;  // redirected descriptor -> faked path
    std::map<void*, size_t> mappings;    // mappings of redirected descriptors
    int mmap_calls = 0;
    long long last_mmap_offset = -1;
    std::string sysname;
    int uname_mode = 0;  // 0 real, 1 sysname, 2 fail
    int uname_err = 0;
};

State& state() {
    static State* s = new State;  // never destroyed: interposed calls may come during exit
    return *s;
}

std::atomic<bool> files_active{false};  // fast path for the (many) untouched calls
std::atomic<int> uname_count{0};
std::atomic<bool> time_fixed{false};
std::atomic<long long> time_now{0};
std::atomic<int> time_count{0};

// Looks a path up; returns false to let the call through untouched.
bool lookup(const char* path, std::string& target, int& err, bool raw) {
    if (!files_active.load() || path == nullptr) return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (raw) {
        auto e = s.raw_open_errors.find(path);
        if (e != s.raw_open_errors.end()) {
            err = e->second;
            return true;
        }
    }
    auto r = s.redirects.find(path);
    if (r == s.redirects.end()) return false;
    target = r->second;
    err = 0;
    return true;
}

void track(int fd, const char* path) {
    if (fd < 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.tracked[fd] = path;
    ++s.opens[path];
}

void untrack(int fd) {
    if (!files_active.load()) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.tracked.erase(fd);
}

bool tracked(int fd, std::string* path) {
    if (!files_active.load()) return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto t = s.tracked.find(fd);
    if (t == s.tracked.end()) return false;
    if (path != nullptr) *path = t->second;
    return true;
}

int redirectedOpen(const interpose::OpenCall& call) {
    std::string target;
    int err = 0;
    if (!lookup(call.path, target, err, true)) return call.forward();
    if (err != 0) {
        errno = err;
        return -1;
    }
    const int fd = call.forward(target.c_str());
    track(fd, call.path);
    return fd;
}

FILE* redirectedFopen(const interpose::Next<FopenFn>& real, const char* path, const char* mode) {
    std::string target;
    int err = 0;
    if (!lookup(path, target, err, false)) return real(path, mode);
    FILE* f = real(target.c_str(), mode);
    if (f != nullptr) track(fileno(f), path);
    return f;
}

template <typename Mmap, typename Off>
void* redirectedMmap(Mmap& real, void* addr, size_t len, int prot, int flags, int fd, Off off) {
    if (!tracked(fd, nullptr)) return real(addr, len, prot, flags, fd, off);
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ++s.mmap_calls;
        s.last_mmap_offset = static_cast<long long>(off);
    }
    if (failures.take("mmap")) return MAP_FAILED;
    void* p = real(addr, len, prot, flags, fd, off);
    if (p != MAP_FAILED) {
        std::lock_guard<std::mutex> lock(s.mu);
        s.mappings[p] = len;
    }
    return p;
}

}  // namespace

namespace fake_host {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.redirects.clear();
    s.raw_open_errors.clear();
    s.read_faults.clear();
    s.opens.clear();
    s.read_extents.clear();
    s.tracked.clear();
    s.mappings.clear();
    s.mmap_calls = 0;
    failures.clear();
    s.last_mmap_offset = -1;
    s.uname_mode = 0;
    files_active = false;
    uname_count = 0;
    time_fixed = false;
    time_count = 0;
}

void uname_real() {
    std::lock_guard<std::mutex> lock(state().mu);
    state().uname_mode = 0;
}
void uname_sysname(const std::string& sysname) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().uname_mode = 1;
    state().sysname = sysname;
}
void uname_fail(int err) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().uname_mode = 2;
    state().uname_err = err;
}
int uname_calls() { return uname_count.load(); }

void redirect(const std::string& path, const std::string& fixture) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().redirects[path] = fixture;
    files_active = true;
}
void fail_raw_open(const std::string& path, int err) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().raw_open_errors[path] = err;
    files_active = true;
}
void fail_reads_from(const std::string& path, long long offset, int err) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().read_faults[path] = ReadFault{offset, err};
    files_active = true;
}
void fail_mmap(int err) { failures.failNext("mmap", err); }
void fail_munmap(int err) { failures.failNext("munmap", err); }
int redirected_opens(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto o = state().opens.find(path);
    return o == state().opens.end() ? 0 : o->second;
}
int open_descriptors() {
    std::lock_guard<std::mutex> lock(state().mu);
    return static_cast<int>(state().tracked.size());
}
int mmap_calls() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().mmap_calls;
}
long long read_extent(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto e = state().read_extents.find(path);
    return e == state().read_extents.end() ? 0 : e->second;
}
long long last_mmap_offset() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().last_mmap_offset;
}

void time_real() { time_fixed = false; }
void time_set(time_t t) {
    time_now = static_cast<long long>(t);
    time_fixed = true;
}
void time_advance(long seconds) { time_now += seconds; }
int time_calls() { return time_count.load(); }

}  // namespace fake_host

// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the analyzer loses the va_start
QEL_INTERPOSE_OPEN(redirectedOpen)

namespace {

// time under either width of time_t.
template <typename T, typename NextTime>
T fakedTime(NextTime& next, T* t) {
    if (!time_fixed.load()) return next(t);
    ++time_count;
    const T now = static_cast<T>(time_now.load());
    if (t != nullptr) *t = now;
    return now;
}

}  // namespace

extern "C" {

int uname(struct utsname* buf) {
    ++uname_count;
    int mode;
    int err;
    std::string sysname;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        mode = state().uname_mode;
        err = state().uname_err;
        sysname = state().sysname;
    }
    if (mode == 2) {
        errno = err;
        return -1;
    }
    const int r = nextUname(buf);
    if (r == 0 && mode == 1) {
        std::memset(buf->sysname, 0, sizeof buf->sysname);
        std::strncpy(buf->sysname, sysname.c_str(), sizeof buf->sysname - 1);
    }
    return r;
}

__time_t qel_interposed_time(__time_t* t) __asm__("time");
__time_t qel_interposed_time(__time_t* t) { return fakedTime(nextTime, t); }

#if __TIMESIZE == 32
// What time() is with 64-bit times on a 32-bit target.
__time64_t qel_interposed_time64(__time64_t* t) __asm__("__time64");
__time64_t qel_interposed_time64(__time64_t* t) { return fakedTime(nextTime64, t); }
#endif

FILE* qel_interposed_fopen(const char* path, const char* mode) __asm__("fopen");
FILE* qel_interposed_fopen(const char* path, const char* mode) {
    return redirectedFopen(nextFopen, path, mode);
}

FILE* qel_interposed_fopen64(const char* path, const char* mode) __asm__("fopen64");
FILE* qel_interposed_fopen64(const char* path, const char* mode) {
    return redirectedFopen(nextFopen64, path, mode);
}

int close(int fd) {
    untrack(fd);
    return nextClose(fd);
}

// Declared anew: the C library's declaration says the stream is never null,
// and a stand-in still must not dereference a null a faulty caller passes.
int qel_interposed_fclose(FILE* f) __asm__("fclose");
int qel_interposed_fclose(FILE* f) {
    if (f != nullptr) untrack(fileno(f));
    return nextFclose(f);
}

ssize_t read(int fd, void* buf, size_t count) {
    std::string path;
    if (!tracked(fd, &path)) return nextRead(fd, buf, count);
    ReadFault fault{-1, 0};
    {
        std::lock_guard<std::mutex> lock(state().mu);
        auto f = state().read_faults.find(path);
        if (f != state().read_faults.end()) fault = f->second;
    }
    const long long pos = static_cast<long long>(lseek64(fd, 0, SEEK_CUR));
    if (fault.err != 0) {
        if (pos >= fault.offset) {
            errno = fault.err;
            return -1;
        }
        if (pos + static_cast<long long>(count) > fault.offset) {
            count = static_cast<size_t>(fault.offset - pos);
        }
    }
    const ssize_t n = nextRead(fd, buf, count);
    if (n > 0) {
        std::lock_guard<std::mutex> lock(state().mu);
        long long& extent = state().read_extents[path];
        if (pos + n > extent) extent = pos + n;
    }
    return n;
}

void* qel_interposed_mmap(void* addr, size_t len, int prot, int flags, int fd,
                          __off_t off) __asm__("mmap");
void* qel_interposed_mmap(void* addr, size_t len, int prot, int flags, int fd, __off_t off) {
    return redirectedMmap(nextMmap, addr, len, prot, flags, fd, off);
}

void* qel_interposed_mmap64(void* addr, size_t len, int prot, int flags, int fd,
                            __off64_t off) __asm__("mmap64");
void* qel_interposed_mmap64(void* addr, size_t len, int prot, int flags, int fd, __off64_t off) {
    return redirectedMmap(nextMmap64, addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
    bool ours = false;
    if (files_active.load()) {
        std::lock_guard<std::mutex> lock(state().mu);
        auto m = state().mappings.find(addr);
        if (m != state().mappings.end()) {
            ours = true;
            state().mappings.erase(m);
        }
    }
    const int r = nextMunmap(addr, len);
    // A failing munmap still unmaps, so nothing leaks.
    if (ours && failures.take("munmap")) return -1;
    return r;
}

}  // extern "C"
