// The kit every C library stand-in is built from: the definition of an
// interposed call under the symbol name its callers link to, the next
// definition it passes calls on to, the state holder, failures armed by call
// and subject from the stand-in's table of calls (arming.h) and the control
// script that arms them in a preloaded stand-in.
//
// A script (file named by FAKE_<STAND-IN>_SCRIPT) holds one directive per
// line, words separated by blanks; a line whose first word starts with '#'
// is a comment. Errors are named symbolically (EIO, ENOENT, ...). Every
// stand-in understands
//   fail <call> <errno> [<count>|always [<subject>]]
// which is its failNext (count 1 and no subject unless given), and adds
// directives of its own, whose words it reads with the strict readers below
// (Words). A line it does not understand, a count that is not a whole number
// of at least 1, a call or subject its table does not allow, a word missing or
// one too many, and a number or hex bytes that do not read whole abort the
// program with a message, so a mistyped script cannot pass for an empty one.
#ifndef QEL_INTERPOSE_H
#define QEL_INTERPOSE_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "arming.h"

// The symbol a call of `plain` links to in this build. With a 64-bit time_t
// on a 32-bit target the C library's headers redirect the calls that carry
// time values to names of their own (select to __select64, ioctl to
// __ioctl_time64, time to __time64, ...), whose arguments differ from the
// plain ones: a stand-in defines the one its callers use, or it would
// silently stop faking. glibc 2.41 names the redirection
// __USE_TIME64_REDIRECTS (its __USE_TIME_BITS64 is set on every 64-bit build,
// where no such names exist); older ones set __USE_TIME_BITS64 only then.
// Calls with a 64-bit file offset form (open64, mmap64) are no such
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

// Whether this thread is inside a stand-in's own handling of a call. An
// allocation failure armed for the code under test (fake_alloc.h) does not
// fire, nor count, in there: the stand-in's bookkeeping is not the product's.
inline int& standInDepth() {
    thread_local int depth = 0;
    return depth;
}
struct InStandIn {
    InStandIn() { ++standInDepth(); }
    ~InStandIn() { --standInDepth(); }
    InStandIn(const InStandIn&) = delete;
    InStandIn& operator=(const InStandIn&) = delete;
};

// What a failed C library call returns, with errno set.
inline int fail(int err) {
    errno = err;
    return -1;
}

// The third argument of open exists only when the flags ask for a mode.
inline bool takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// What a failure can be narrowed to, beyond its call (arming.h).
enum class Subject {
    none,      // nothing: every call fails alike
    path,      // a path, as the product spells it
    name,      // an interface name, or another name of what the call is about
    size,      // a size in bytes, in decimal
    position,  // "<path>@<offset>": a read of path at or past offset
    nth,       // n (1 = the next): the nth call from now fails, the ones before pass
};

// One entry of a stand-in's table of the calls it can fail.
struct Call {
    const char* name;
    Subject subject;
};

[[noreturn]] inline void refuse(const char* standIn, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", standIn, why.c_str());
    std::abort();
}

// A whole decimal number of at least `least`, or -1.
inline long long wholeNumber(const std::string& text, long long least) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long long n = 0;
    for (char c : text) n = n * 10 + (c - '0');  // at most 18 digits: no overflow
    return n < least ? -1 : n;
}

// The strict readers of what a script or a stand-in's layout spells: the
// whole text or a refusal naming `what` (the directive, or the layout item),
// never a prefix, a default of 0 or an exception nobody catches.

// A decimal number, optionally signed, within [least, most].
inline long long numberIn(const char* standIn, const std::string& what, const std::string& text,
                          long long least, long long most) {
    const char* digits = text.c_str() + (text.empty() || text[0] != '-' ? 0 : 1);
    errno = 0;
    char* end = nullptr;
    const long long n = *digits >= '0' && *digits <= '9' ? std::strtoll(text.c_str(), &end, 10) : 0;
    if (end == nullptr || *end != '\0' || errno == ERANGE || n < least || n > most)
        refuse(standIn, what + ": no number \"" + text + "\" (" + std::to_string(least) + " to " +
                            std::to_string(most) + ")");
    return n;
}

// The least value of T, as the readers compare it; a function, since as a
// default argument the cast reads as redundant where T is long long.
template <typename T>
constexpr long long leastOf() {
    return static_cast<long long>(std::numeric_limits<T>::min());
}

// A number that fits T (and is at least `least`).
template <typename T>
T numberOf(const char* standIn, const std::string& what, const std::string& text,
           long long least = leastOf<T>()) {
    static_assert(sizeof(T) <= sizeof(long long), "a number the reader can hold");
    const long long most = std::numeric_limits<T>::max() > std::numeric_limits<long long>::max()
                               ? std::numeric_limits<long long>::max()
                               : static_cast<long long>(std::numeric_limits<T>::max());
    return static_cast<T>(numberIn(standIn, what, text, least, most));
}

// Bytes written as pairs of hex digits, "" for none.
inline std::vector<unsigned char> hexBytes(const char* standIn, const std::string& what,
                                           const std::string& text) {
    if (text.size() % 2 != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        refuse(standIn, what + ": no hex bytes \"" + text + "\"");
    const auto nibble = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;  // a hex digit, as checked
    };
    std::vector<unsigned char> out;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    return out;
}

// A position subject: the path and the offset.
inline std::pair<std::string, long long> position(const std::string& subject) {
    const size_t at = subject.rfind('@');
    if (at == std::string::npos || at == 0) return {"", -1};
    return {subject.substr(0, at), wholeNumber(subject.substr(at + 1), 0)};
}

// Failures armed by call and subject (arming.h), as a stand-in's table of
// calls allows them; the stand-in takes them one at a time. Part of a
// stand-in's state, under its lock.
class Failures {
  public:
    template <size_t N>
    Failures(const char* standIn, const Call (&calls)[N])
        : standIn_(standIn), calls_(calls), callCount_(N) {}

    void failNext(const std::string& call, int err, int count, const std::string& subject) {
        const Subject kind = kindOf(call);
        if (count < 1) refuse(standIn_, "fail " + call + ": a count of at least 1");
        long long skip = 0;
        if (!subject.empty()) {
            if (!fits(kind, subject))
                refuse(standIn_, "fail " + call + ": no subject \"" + subject + "\" for it");
            if (kind == Subject::nth) skip = wholeNumber(subject, 1) - 1;
        }
        // The nth call is a count of calls to pass, not something a call is about.
        Armed a{call, kind == Subject::nth ? std::string() : subject, err, count, skip};
        for (Armed& old : armed_) {
            if (old.call == a.call && old.subject == a.subject) {
                old = std::move(a);
                return;
            }
        }
        armed_.push_back(std::move(a));
    }

    void stopFailing(const std::string& call) {
        kindOf(call);
        armed_.erase(std::remove_if(armed_.begin(), armed_.end(),
                                    [&](const Armed& a) { return a.call == call; }),
                     armed_.end());
    }

    bool empty() const { return armed_.empty(); }

    // True, with errno set, when a failure of `call` for `subject` (or for
    // every subject) was armed; uses one up.
    bool take(const char* call, const std::string& subject = std::string()) {
        return takeIf(call, [&](const std::string& s) { return s == subject; });
    }

    // As take, for subjects that are more than a key: `matches` tells
    // whether a subject as armed is the call's.
    template <typename Matches>
    bool takeIf(const char* call, Matches matches) {
        if (armed_.empty()) return false;
        auto it = std::find_if(armed_.begin(), armed_.end(), [&](const Armed& a) {
            return a.call == call && !a.subject.empty() && matches(a.subject);
        });
        if (it == armed_.end())
            it = std::find_if(armed_.begin(), armed_.end(),
                              [&](const Armed& a) { return a.call == call && a.subject.empty(); });
        if (it == armed_.end()) return false;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        errno = it->err;
        if (it->count != always && --it->count == 0) armed_.erase(it);
        return true;
    }

    // The subjects armed for `call`.
    std::vector<std::string> subjects(const char* call) const {
        std::vector<std::string> out;
        for (const Armed& a : armed_)
            if (a.call == call && !a.subject.empty()) out.push_back(a.subject);
        return out;
    }

  private:
    struct Armed {
        std::string call;
        std::string subject;  // empty: every subject
        int err;
        int count;
        long long skip;  // calls to let pass first
    };

    Subject kindOf(const std::string& call) const {
        for (size_t k = 0; k < callCount_; ++k)
            if (call == calls_[k].name) return calls_[k].subject;
        refuse(standIn_, "no call \"" + call + "\" to fail");
    }

    static bool fits(Subject kind, const std::string& subject) {
        switch (kind) {
            case Subject::none:
                return false;
            case Subject::path:
            case Subject::name:
                return true;
            case Subject::size:
            case Subject::nth:
                return wholeNumber(subject, 1) > 0;
            case Subject::position:
                return position(subject).second >= 0;
        }
        return false;
    }

    const char* standIn_;
    const Call* calls_;
    size_t callCount_;
    std::vector<Armed> armed_;
};

// Each stand-in keeps its state in one of these: the State, under a lock,
// and the Flags, atomics that calls which are not the stand-in's read first
// and that leave the state alone. The state is made on first use and never
// destroyed: interposed calls arrive before main (other objects'
// constructors, a sanitizer runtime starting up) and after it (static
// destructors, exit handlers), when a static object would not exist yet or
// any more. The flags are constant-initialised, so they are there even
// before the state can be made. The lock is recursive, because a C library
// call made while it is held (writing the log, allocating) may come back
// through the same stand-in. A stand-in's reset() keeps the descriptors and
// mappings it handed out tracked until they are closed.
template <typename State, typename Flags>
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

    constexpr Shared() = default;

    Locked lock() const {
        Holder& h = holder();
        return Locked(h.mu, h.state);
    }

    // Read and written without the lock; part of the holder, so made with it.
    mutable Flags flags{};

  private:
    struct Holder {
        std::recursive_mutex mu;
        State state;
    };
    // Placed in storage of its own, so that making it calls no operator new,
    // which a stand-in may itself define.
    static Holder& holder() {
        alignas(Holder) static unsigned char storage[sizeof(Holder)];
        static Holder* const h = ::new (storage) Holder;
        return *h;
    }
};

// --- the control script

// A directive's words after its name, read strictly: a word missing, one
// too many or one that is not what the directive takes refuses.
class Words : public std::vector<std::string> {
  public:
    Words(const char* standIn, std::string directive)
        : standIn_(standIn), directive_(std::move(directive)) {}

    // Refuses fewer than `least` or more than `most` words; the words.
    const Words& count(size_t least, size_t most) const {
        if (size() < least || size() > most)
            refuse(standIn_, directive_ + ": " + std::to_string(least) +
                                 (least == most ? "" : " to " + std::to_string(most)) +
                                 " words, not " + std::to_string(size()));
        return *this;
    }
    // Word i, "" if absent.
    std::string word(size_t i) const { return i < size() ? (*this)[i] : std::string(); }
    // Word i as a number that fits T (and is at least `least`).
    template <typename T>
    T number(size_t i, long long least = leastOf<T>()) const {
        return numberOf<T>(standIn_, directive_, word(i), least);
    }
    // Word i as hex bytes; none if absent.
    std::vector<unsigned char> hex(size_t i) const {
        return hexBytes(standIn_, directive_, word(i));
    }

  private:
    const char* standIn_;
    std::string directive_;
};
using Directives = std::map<std::string, std::function<void(const Words&)>>;

// An errno value by its symbolic name.
inline int errnoNamed(const char* standIn, const std::string& name) {
#define QEL_ERRNO_NAMED(e) {#e, e}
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

// The count word of a fail directive: "always" or a whole number of at least 1.
inline int countNamed(const char* standIn, const std::string& word) {
    if (word == "always") return always;
    const long long n = wholeNumber(word, 1);
    if (n < 1 || n >= always) refuse(standIn, "fail: no count \"" + word + "\"");
    return static_cast<int>(n);
}

using FailNext = std::function<void(const std::string&, int, int, const std::string&)>;

// Reads the script at `path`; `failNext` arms the fail directive
//   fail <call> <errno> [<count>|always [<subject>]]
// with the stand-in's own failNext, which refuses what its table of calls
// does not allow.
inline void readScript(const char* standIn, const std::string& path, const Directives& own,
                       const FailNext& failNext) {
    std::ifstream in(path);
    if (!in) refuse(standIn, "cannot read script " + path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream text(line);
        std::string op;
        if (!(text >> op) || op[0] == '#') continue;
        Words words(standIn, op);
        for (std::string w; text >> w;) words.push_back(w);
        if (op == "fail") {
            if (words.size() < 2 || words.size() > 4)
                refuse(standIn, "fail <call> <errno> [<count>|always [<subject>]]");
            const int count = words.size() < 3 ? 1 : countNamed(standIn, words[2]);
            failNext(words[0], errnoNamed(standIn, words[1]), count,
                     words.size() < 4 ? std::string() : words[3]);
            continue;
        }
        auto d = own.find(op);
        if (d == own.end()) refuse(standIn, "unknown directive " + op);
        d->second(words);
    }
}

// The script named by the environment variable `variable`, if it is set.
inline void readScriptFromEnvironment(const char* standIn, const char* variable,
                                      const Directives& own, const FailNext& failNext) {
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

}  // namespace

// --- the calls that more than one stand-in takes part in
//
// open, open64, openat, openat64, close and ioctl are defined by one layer of
// the kit (interpose.cpp, target fake_calls) and by no stand-in, whichever
// stand-ins a program holds: were each to define them, the order in which a
// program links its stand-ins would decide which one sees a call first, and
// whether the others see it at all. A stand-in installs its handlers with
// the layer; each call goes to them in the fixed order of Layer. A handler
// takes a call (a descriptor or a path that is its own) by returning true
// with the call's result, which ends it; returning false passes the call on
// to the next stand-in, which lets one watch a call it does not take, and
// past the last one to the C library.

// One call of the open family, whichever of the four the caller used.
struct OpenCall {
    enum Fn { open, open64, openat, openat64 } fn;
    int dirfd;  // AT_FDCWD for open and open64
    const char* path;
    int flags;
    mode_t mode;

    // Passes the call, or the same call on another path, past every stand-in.
    int forward(const char* otherPath = nullptr) const;
};

enum class Layer { ipmi, host, ip, count };

// A null handler: the stand-in takes no part in that call.
struct Handlers {
    bool (*open)(const OpenCall& call, int& result);
    bool (*close)(int fd, int& result);
    bool (*ioctl)(int fd, unsigned long request, void* arg, int& result);
};

// From a constructor of the stand-in; `handlers` lives as long as the program.
void install(Layer layer, const Handlers& handlers);

// The definitions past every stand-in (the C library's, or a sanitizer's
// interceptor in front of it).
int passOpen(const OpenCall& call, const char* path);
int passClose(int fd);
int passIoctl(int fd, unsigned long request, void* arg);

inline int OpenCall::forward(const char* otherPath) const {
    return passOpen(*this, otherPath != nullptr ? otherPath : path);
}

// A real descriptor for a faked one: its number stays unique, a leak shows,
// and calls on it that are not faked fail harmlessly.
inline int openNull(int flags) {
    return passOpen(OpenCall{OpenCall::open, AT_FDCWD, "/dev/null", flags, 0}, "/dev/null");
}
}  // namespace interpose

#endif  // QEL_INTERPOSE_H
