// The pieces every C library stand-in needs: the definition an interposed
// call passes on to, the open family with its optional mode argument, and
// failures armed from a test ("fail the next call to X with errno E").
#ifndef QEL_INTERPOSE_H
#define QEL_INTERPOSE_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace interpose {

// The third argument of open exists only when the flags ask for a mode.
inline bool takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Failures a test arms by call name; the stand-in takes them one at a time.
class Failures {
  public:
    void failNext(const std::string& call, int err, int count = 1) {
        std::lock_guard<std::mutex> lock(mu_);
        armed_[call] = {err, count};
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        armed_.clear();
    }

    void disarm(const std::string& call) {
        std::lock_guard<std::mutex> lock(mu_);
        armed_.erase(call);
    }

    // True, with errno set, when a failure of `call` was armed; uses it up.
    bool take(const char* call) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = armed_.find(call);
        if (it == armed_.end()) return false;
        errno = it->second.first;
        if (--it->second.second <= 0) armed_.erase(it);
        return true;
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::pair<int, int>> armed_;
};

// What looks up the next definition is internal to each stand-in: shared
// definitions would be unified across the process, RTLD_NEXT would then be
// taken from whichever object won, and a stand-in could pass calls on to itself.
namespace {

// The next definition of a symbol after the stand-in, resolved on first use.
// An atomic rather than a function-local static: a sanitizer runtime calls
// some of these (sysconf) while it starts, before guarded initialisation
// may run. Constant-initialised, so usable from any constructor.
template <typename F>
class Next {
  public:
    explicit constexpr Next(const char* name) : name_(name) {}

    F get() const {
        F f = fn_.load(std::memory_order_acquire);
        if (f == nullptr) {
            f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name_));
            fn_.store(f, std::memory_order_release);
        }
        return f;
    }

    template <typename... Args>
    auto operator()(Args... args) const {
        return get()(args...);
    }

  private:
    const char* name_;
    mutable std::atomic<F> fn_{nullptr};  // filled on first use, even through a const Next
};

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
Next<OpenFn> nextOpen{"open"};
Next<OpenFn> nextOpen64{"open64"};
Next<OpenatFn> nextOpenat{"openat"};
Next<OpenatFn> nextOpenat64{"openat64"};

// One call of the open family, whichever of the four the caller used.
struct OpenCall {
    enum Fn { open, open64, openat, openat64 } fn;
    int dirfd;  // AT_FDCWD for open and open64
    const char* path;
    int flags;
    mode_t mode;

    // Passes the call, or the same call on another path, to the next definition.
    int forward(const char* otherPath = nullptr) const {
        const char* p = otherPath != nullptr ? otherPath : path;
        switch (fn) {
            case open:
                return nextOpen(p, flags, mode);
            case open64:
                return nextOpen64(p, flags, mode);
            case openat:
                return nextOpenat(dirfd, p, flags, mode);
            case openat64:
                return nextOpenat64(dirfd, p, flags, mode);
        }
        return -1;
    }
};
}  // namespace
}  // namespace interpose

// The symbol a call of `plain` links to. With a 64-bit time_t on a 32-bit
// target (_TIME_BITS=64) the C library's headers rename the calls that carry
// time values (select to __select64, ioctl to __ioctl_time64, ...); a
// stand-in defining only the plain name would silently stop faking. Newer C
// libraries flag the renaming as __USE_TIME64_REDIRECTS and define
// __USE_TIME_BITS64 wherever time_t has 64 bits, every 64-bit target included,
// where nothing is renamed; older ones have only the latter, and only then.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define QEL_TIME_SYMBOL(plain, time64) time64
#else
#define QEL_TIME_SYMBOL(plain, time64) plain
#endif

// Defines open, open64, openat and openat64, each handing an OpenCall to
// `handler` (int handler(const interpose::OpenCall&)).
#define QEL_INTERPOSE_MODE_ARG(flags, mode)            \
    mode_t mode = 0;                                   \
    if (interpose::takesMode(flags)) {                 \
        va_list ap;                                    \
        va_start(ap, flags);                           \
        (mode) = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                    \
    }
// Each definition carries its symbol name in an asm label: with 64-bit file
// offsets the C library's headers rename open to open64 and openat to openat64.
#define QEL_INTERPOSE_OPEN_AT_CWD(name, handler)                                          \
    extern "C" int qel_interposed_##name(const char*, int, ...) __asm__(#name);           \
    extern "C" int qel_interposed_##name(const char* path, int flags, ...) {              \
        QEL_INTERPOSE_MODE_ARG(flags, mode)                                               \
        return handler(                                                                   \
            interpose::OpenCall{interpose::OpenCall::name, AT_FDCWD, path, flags, mode}); \
    }
#define QEL_INTERPOSE_OPEN_AT_DIR(name, handler)                                                  \
    extern "C" int qel_interposed_##name(int, const char*, int, ...) __asm__(#name);              \
    extern "C" int qel_interposed_##name(int dirfd, const char* path, int flags, ...) {           \
        QEL_INTERPOSE_MODE_ARG(flags, mode)                                                       \
        return handler(interpose::OpenCall{interpose::OpenCall::name, dirfd, path, flags, mode}); \
    }
#define QEL_INTERPOSE_OPEN(handler)            \
    QEL_INTERPOSE_OPEN_AT_CWD(open, handler)   \
    QEL_INTERPOSE_OPEN_AT_CWD(open64, handler) \
    QEL_INTERPOSE_OPEN_AT_DIR(openat, handler) \
    QEL_INTERPOSE_OPEN_AT_DIR(openat64, handler)

#endif  // QEL_INTERPOSE_H
