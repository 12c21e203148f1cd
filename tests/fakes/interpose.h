// The kit every C library stand-in is built from: the definition of an
// interposed call under the symbol name its callers link to, the next
// definition it passes calls on to, the state holder, failures armed by call
// name ("fail the next call to X with E") and the control script that arms
// them in a preloaded stand-in.
//
// A script (file named by FAKE_<STAND-IN>_SCRIPT) holds one directive per
// line, words separated by blanks; a line whose first word starts with '#'
// is a comment. Errors are named
// symbolically (EIO, ENOENT, ...). Every stand-in understands
//   fail <call> <errno> [<count>|always]   the next <count> (1) calls to <call> fail
// and adds directives of its own. A line it does not understand aborts the
// program, so a mistyped script cannot pass for an empty one.
#ifndef QEL_INTERPOSE_H
#define QEL_INTERPOSE_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The symbol a call of `plain` links to in this build. With a 64-bit time_t
// on a 32-bit target the C library's headers redirect the calls that carry
// time values to names of their own (select to __select64, ioctl to
// __ioctl_time64, time to __time64, ...), whose arguments differ from the
// plain ones: a stand-in defines the one its callers use, or it would
// silently stop faking. glibc 2.41 names the redirection
// __USE_TIME64_REDIRECTS (its __USE_TIME_BITS64 is set on every 64-bit build,
// where no such names exist); older ones set __USE_TIME_BITS64 only then.
// Calls with a 64-bit file offset form (open64, fopen64, mmap64) are no such
// case: both names are functions of their own, and a stand-in defines both.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define QEL_TIME64(plain, time64) time64
#else
#define QEL_TIME64(plain, time64) plain
#endif

#define QEL_INTERPOSE_CAT2(a, b) a##b
#define QEL_INTERPOSE_CAT(a, b) QEL_INTERPOSE_CAT2(a, b)
// Defines the C library function `symbol` (a string): Ret symbol params, the
// body following. An asm label gives the definition its symbol, so it keeps
// that name whatever the headers rename the call to, and its C++ name cannot
// clash with the C library's declaration.
#define QEL_INTERPOSE(Ret, symbol, params) \
    QEL_INTERPOSE_AS(Ret, symbol, params, QEL_INTERPOSE_CAT(qel_interposed_, __COUNTER__))
#define QEL_INTERPOSE_AS(Ret, symbol, params, name) \
    extern "C" Ret name params __asm__(symbol);     \
    extern "C" Ret name params

namespace interpose {

// What a failed C library call returns, with errno set.
inline int fail(int err) {
    errno = err;
    return -1;
}

// The third argument of open exists only when the flags ask for a mode.
inline bool takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A count of failures that is never used up.
const int always = INT_MAX;

// Failures armed by call name; the stand-in takes them one at a time. Part
// of a stand-in's state, under its lock.
class Failures {
  public:
    void failNext(const std::string& call, int err, int count = 1) {
        if (count > 0) armed_[call] = {err, count};
    }
    void stopFailing(const std::string& call) { armed_.erase(call); }
    void clear() { armed_.clear(); }

    // True, with errno set, when a failure of `call` was armed; uses one up.
    bool take(const char* call) {
        if (armed_.empty()) return false;
        auto it = armed_.find(call);
        if (it == armed_.end()) return false;
        errno = it->second.first;
        if (it->second.second != always && --it->second.second <= 0) armed_.erase(it);
        return true;
    }

  private:
    std::map<std::string, std::pair<int, int>> armed_;
};

// Each stand-in keeps its state in one of these. It is made on first use and
// never destroyed: interposed calls arrive before main (other objects'
// constructors, a sanitizer runtime starting up) and after it (static
// destructors, exit handlers), when a static object would not exist yet or
// any more. It is locked, because tests drive the product from many threads;
// the lock is recursive, because a C library call made while it is held
// (writing the log, allocating) may come back through the same stand-in.
// Calls that are not the stand-in's should test an atomic flag first and
// leave the state alone.
template <typename State>
class Shared {
  public:
    // The state, locked for as long as this lives (or until unlock()).
    class Locked {
      public:
        State* operator->() const { return state_; }
        State& operator*() const { return *state_; }
        void unlock() { lock_.unlock(); }

      private:
        friend class Shared;
        Locked(std::recursive_mutex& mu, State& state) : lock_(mu), state_(&state) {}
        std::unique_lock<std::recursive_mutex> lock_;
        State* state_;
    };

    Locked lock() const {
        Holder& h = holder();
        return Locked(h.mu, h.state);
    }

  private:
    struct Holder {
        std::recursive_mutex mu;
        State state;
    };
    static Holder& holder() {
        static Holder* const h = new Holder;
        return *h;
    }
};

// --- the control script

using Words = std::vector<std::string>;  // a directive's words after its name
using Directives = std::map<std::string, std::function<void(const Words&)>>;

[[noreturn]] inline void refuse(const char* standIn, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", standIn, why.c_str());
    std::abort();
}

// An errno value by its symbolic name.
inline int errnoNamed(const char* standIn, const std::string& name) {
#define QEL_ERRNO_NAMED(e) \
    { #e, e }
    static const std::map<std::string, int> names = {
        QEL_ERRNO_NAMED(EPERM),   QEL_ERRNO_NAMED(ENOENT),       QEL_ERRNO_NAMED(EINTR),
        QEL_ERRNO_NAMED(EIO),     QEL_ERRNO_NAMED(ENXIO),        QEL_ERRNO_NAMED(EBADF),
        QEL_ERRNO_NAMED(EAGAIN),  QEL_ERRNO_NAMED(ENOMEM),       QEL_ERRNO_NAMED(EACCES),
        QEL_ERRNO_NAMED(EFAULT),  QEL_ERRNO_NAMED(EBUSY),        QEL_ERRNO_NAMED(ENODEV),
        QEL_ERRNO_NAMED(EINVAL),  QEL_ERRNO_NAMED(EMFILE),       QEL_ERRNO_NAMED(ENOTTY),
        QEL_ERRNO_NAMED(ENOSPC),  QEL_ERRNO_NAMED(ENOSYS),       QEL_ERRNO_NAMED(EMSGSIZE),
        QEL_ERRNO_NAMED(ENOBUFS), QEL_ERRNO_NAMED(ENAMETOOLONG), QEL_ERRNO_NAMED(EAFNOSUPPORT)};
#undef QEL_ERRNO_NAMED
    auto it = names.find(name);
    if (it == names.end()) refuse(standIn, "unknown errno name \"" + name + "\"");
    return it->second;
}

// Reads the script at `path`; `failNext` arms the fail directive.
inline void readScript(const char* standIn, const std::string& path, const Directives& own,
                       const std::function<void(const std::string&, int, int)>& failNext) {
    std::ifstream in(path);
    if (!in) refuse(standIn, "cannot read script " + path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream text(line);
        std::string op;
        if (!(text >> op) || op[0] == '#') continue;
        Words words;
        for (std::string w; text >> w;) words.push_back(w);
        if (op == "fail") {
            if (words.size() < 2 || words.size() > 3)
                refuse(standIn, "fail <call> <errno> [<count>|always]");
            const int count = words.size() < 3       ? 1
                              : words[2] == "always" ? always
                                                     : std::atoi(words[2].c_str());
            failNext(words[0], errnoNamed(standIn, words[1]), count);
            continue;
        }
        auto d = own.find(op);
        if (d == own.end()) refuse(standIn, "unknown directive " + op);
        d->second(words);
    }
}

// The script named by the environment variable `variable`, if it is set.
inline void readScriptFromEnvironment(
    const char* standIn, const char* variable, const Directives& own,
    const std::function<void(const std::string&, int, int)>& failNext) {
    const char* path = std::getenv(variable);
    if (path != nullptr) readScript(standIn, path, own, failNext);
}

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
#define QEL_INTERPOSE_OPEN_AT_CWD(name, handler)                                          \
    QEL_INTERPOSE(int, #name, (const char* path, int flags, ...)) {                       \
        QEL_INTERPOSE_MODE_ARG(flags, mode)                                               \
        return handler(                                                                   \
            interpose::OpenCall{interpose::OpenCall::name, AT_FDCWD, path, flags, mode}); \
    }
#define QEL_INTERPOSE_OPEN_AT_DIR(name, handler)                                                  \
    QEL_INTERPOSE(int, #name, (int dirfd, const char* path, int flags, ...)) {                    \
        QEL_INTERPOSE_MODE_ARG(flags, mode)                                                       \
        return handler(interpose::OpenCall{interpose::OpenCall::name, dirfd, path, flags, mode}); \
    }
#define QEL_INTERPOSE_OPEN(handler)            \
    QEL_INTERPOSE_OPEN_AT_CWD(open, handler)   \
    QEL_INTERPOSE_OPEN_AT_CWD(open64, handler) \
    QEL_INTERPOSE_OPEN_AT_DIR(openat, handler) \
    QEL_INTERPOSE_OPEN_AT_DIR(openat64, handler)

#endif  // QEL_INTERPOSE_H
