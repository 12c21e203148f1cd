// The one definition of each C call that more than one stand-in takes part
// in; see interpose.h. Linked into a test program beside its stand-ins, or
// into a preloaded stand-in, so that a process holds it once.
#include "interpose.h"

#include <cstdarg>

// Each definition at the end packs up its caller's arguments and offers the call to the installed
// handlers through taken. If one takes it, its result goes back to the caller; otherwise a pass
// function calls the next definition of the same symbol. The layers array is the state the
// handlers share, filled by install and read without a lock. This name serves both the lookup and
// the definition of ioctl, so a call passed on reaches a function with the same argument layout.
#define FAKE_CALLS_IOCTL QEL_TIME64("ioctl", "__ioctl_time64")

namespace interpose {
namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
Next<OpenFn> nextOpen{"open"};
Next<OpenFn> nextOpen64{"open64"};
Next<OpenatFn> nextOpenat{"openat"};
Next<OpenatFn> nextOpenat64{"openat64"};
Next<int (*)(int)> nextClose{"close"};
Next<int (*)(int, unsigned long, ...)> nextIoctl{FAKE_CALLS_IOCTL};

// Constant-initialised: calls arrive before any constructor has run.
std::atomic<const Handlers*> layers[static_cast<int>(Layer::count)] = {};

// The first layer's handler that takes the call, in the order of Layer.
template <typename Handler, typename... Args>
bool taken(Handler Handlers::* handler, int& result, Args... args) {
    for (const auto& layer : layers) {
        const Handlers* h = layer.load(std::memory_order_acquire);
        // A handler that returns false may still have written result; callers read it only after
        // true, so such a value is dropped.
        if (h != nullptr && h->*handler != nullptr && (h->*handler)(args..., result)) return true;
    }
    return false;
}

int dispatchOpen(const OpenCall& call) {
    int result = -1;
    return taken(&Handlers::open, result, call) ? result : passOpen(call, call.path);
}

}  // namespace

// Keeps the address, not a copy, and a second install for the same layer replaces the first. The
// release store pairs with the acquire load in taken, so a thread that sees the pointer also sees
// the filled-in table.
void install(Layer layer, const Handlers& handlers) {
    layers[static_cast<int>(layer)].store(&handlers, std::memory_order_release);
}

// Only the path is replaced: a relative one given to openat still resolves against call.dirfd. The
// mode goes along even when the flags ask for none, and is 0 then.
int passOpen(const OpenCall& call, const char* path) {
    switch (call.fn) {
        case OpenCall::open:
            return nextOpen(path, call.flags, call.mode);
        case OpenCall::open64:
            return nextOpen64(path, call.flags, call.mode);
        case OpenCall::openat:
            return nextOpenat(call.dirfd, path, call.flags, call.mode);
        case OpenCall::openat64:
            return nextOpenat64(call.dirfd, path, call.flags, call.mode);
    }
    return fail(EINVAL);
}

int passClose(int fd) { return nextClose(fd); }

int passIoctl(int fd, unsigned long request, void* arg) { return nextIoctl(fd, request, arg); }

}  // namespace interpose

// Declares mode in the body that uses it, so it cannot be wrapped in a block of its own. Reading
// an argument the caller did not pass is undefined, hence the test: O_WRONLY | O_CREAT with 0644
// yields 0644, plain O_RDONLY leaves 0.
#define FAKE_CALLS_MODE(flags, mode)                   \
    mode_t mode = 0;                                   \
    if (interpose::takesMode(flags)) {                 \
        va_list ap;                                    \
        va_start(ap, flags);                           \
        (mode) = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                    \
    }
// The one word gives both the exported symbol and the OpenCall enumerator, which passOpen later
// uses to return to the same variant.
#define FAKE_CALLS_OPEN_AT_CWD(name)                                                      \
    QEL_INTERPOSE(int, #name, (const char* path, int flags, ...)) {                       \
        FAKE_CALLS_MODE(flags, mode)                                                      \
        return interpose::dispatchOpen(                                                   \
            interpose::OpenCall{interpose::OpenCall::name, AT_FDCWD, path, flags, mode}); \
    }
#define FAKE_CALLS_OPEN_AT_DIR(name)                                                   \
    QEL_INTERPOSE(int, #name, (int dirfd, const char* path, int flags, ...)) {         \
        FAKE_CALLS_MODE(flags, mode)                                                   \
        return interpose::dispatchOpen(                                                \
            interpose::OpenCall{interpose::OpenCall::name, dirfd, path, flags, mode}); \
    }

// NOLINTBEGIN(clang-analyzer-valist.Uninitialized): the analyzer loses the va_start
FAKE_CALLS_OPEN_AT_CWD(open)
FAKE_CALLS_OPEN_AT_CWD(open64)
FAKE_CALLS_OPEN_AT_DIR(openat)
FAKE_CALLS_OPEN_AT_DIR(openat64)
// NOLINTEND(clang-analyzer-valist.Uninitialized)

QEL_INTERPOSE(int, "close", (int fd)) {
    int result = -1;
    return interpose::taken(&interpose::Handlers::close, result, fd) ? result
                                                                     : interpose::passClose(fd);
}

// The third argument is fetched as a pointer whatever the request and is not dereferenced here;
// what it means is left to the handler or the next definition.
QEL_INTERPOSE(int, FAKE_CALLS_IOCTL, (int fd, unsigned long request, ...)) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int result = -1;
    return interpose::taken(&interpose::Handlers::ioctl, result, fd, request, arg)
               ? result
               : interpose::passIoctl(fd, request, arg);
}
