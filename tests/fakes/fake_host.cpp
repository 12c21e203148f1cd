#include "fake_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "interpose.h"

// With 64-bit file offsets the headers rename open to open64 (and so on):
// the definitions of the plain names carry them in asm labels.
extern "C" int fake_host_open(const char*, int, ...) __asm__("open");
extern "C" int fake_host_openat(int, const char*, int, ...) __asm__("openat");
extern "C" FILE* fake_host_fopen(const char*, const char*) __asm__("fopen");
extern "C" void* fake_host_mmap(void*, size_t, int, int, int, __off_t) __asm__("mmap");

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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
    int mmap_err = 0;
    int munmap_err = 0;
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

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenatFn)(int, const char*, int, ...);

// One of plain/at is set: the real open-like call to forward to.
int redirectedOpen(OpenFn plain, OpenatFn at, int dirfd, const char* path, int flags, mode_t mode) {
    std::string target;
    int err = 0;
    if (lookup(path, target, err, true)) {
        if (err != 0) {
            errno = err;
            return -1;
        }
        const int fd = plain != nullptr ? plain(target.c_str(), flags, mode)
                                        : at(AT_FDCWD, target.c_str(), flags, mode);
        track(fd, path);
        return fd;
    }
    return plain != nullptr ? plain(path, flags, mode) : at(dirfd, path, flags, mode);
}

template <typename Fopen>
FILE* redirectedFopen(Fopen real, const char* path, const char* mode) {
    std::string target;
    int err = 0;
    if (!lookup(path, target, err, false)) return real(path, mode);
    FILE* f = real(target.c_str(), mode);
    if (f != nullptr) track(fileno(f), path);
    return f;
}

mode_t modeArg(int flags, va_list ap) {
    const bool hasMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return hasMode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

template <typename Mmap, typename Off>
void* redirectedMmap(Mmap real, void* addr, size_t len, int prot, int flags, int fd, Off off) {
    if (!tracked(fd, nullptr)) return real(addr, len, prot, flags, fd, off);
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ++s.mmap_calls;
        s.last_mmap_offset = static_cast<long long>(off);
        if (s.mmap_err != 0) {
            errno = s.mmap_err;
            return MAP_FAILED;
        }
    }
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
    s.mmap_err = s.munmap_err = s.mmap_calls = 0;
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
void fail_mmap(int err) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().mmap_err = err;
}
void fail_munmap(int err) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().munmap_err = err;
}
int redirected_opens(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto o = state().opens.find(path);
    return o == state().opens.end() ? 0 : o->second;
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

extern "C" {

int uname(struct utsname* buf) {
    static auto real = next<int (*)(struct utsname*)>("uname");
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
    const int r = real(buf);
    if (r == 0 && mode == 1) {
        std::memset(buf->sysname, 0, sizeof buf->sysname);
        std::strncpy(buf->sysname, sysname.c_str(), sizeof buf->sysname - 1);
    }
    return r;
}

time_t time(time_t* t) {
    static auto real = next<time_t (*)(time_t*)>(QEL_TIME_SYMBOL("time", "__time64"));
    if (!time_fixed.load()) return real(t);
    ++time_count;
    const time_t now = static_cast<time_t>(time_now.load());
    if (t != nullptr) *t = now;
    return now;
}

int fake_host_open(const char* path, int flags, ...) {
    static auto real = next<OpenFn>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return redirectedOpen(real, nullptr, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static auto real = next<OpenFn>("open64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return redirectedOpen(real, nullptr, AT_FDCWD, path, flags, mode);
}

int fake_host_openat(int dirfd, const char* path, int flags, ...) {
    static auto real = next<OpenatFn>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return redirectedOpen(nullptr, real, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    static auto real = next<OpenatFn>("openat64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return redirectedOpen(nullptr, real, dirfd, path, flags, mode);
}

FILE* fake_host_fopen(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return redirectedFopen(real, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return redirectedFopen(real, path, mode);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    untrack(fd);
    return real(fd);
}

int fclose(FILE* f) {
    static auto real = next<int (*)(FILE*)>("fclose");
    if (f != nullptr) untrack(fileno(f));
    return real(f);
}

ssize_t read(int fd, void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    std::string path;
    if (!tracked(fd, &path)) return real(fd, buf, count);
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
    const ssize_t n = real(fd, buf, count);
    if (n > 0) {
        std::lock_guard<std::mutex> lock(state().mu);
        long long& extent = state().read_extents[path];
        if (pos + n > extent) extent = pos + n;
    }
    return n;
}

void* fake_host_mmap(void* addr, size_t len, int prot, int flags, int fd, __off_t off) {
    static auto real = next<void* (*)(void*, size_t, int, int, int, __off_t)>("mmap");
    return redirectedMmap(real, addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) {
    static auto real = next<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
    return redirectedMmap(real, addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
    static auto real = next<int (*)(void*, size_t)>("munmap");
    bool ours = false;
    int err = 0;
    if (files_active.load()) {
        std::lock_guard<std::mutex> lock(state().mu);
        auto m = state().mappings.find(addr);
        if (m != state().mappings.end()) {
            ours = true;
            err = state().munmap_err;
            state().mappings.erase(m);
        }
    }
    const int r = real(addr, len);
    if (ours && err != 0) {
        errno = err;
        return -1;
    }
    return r;
}

}  // extern "C"
