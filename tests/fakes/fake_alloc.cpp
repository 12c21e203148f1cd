#include "fake_alloc.h"

#include <atomic>
#include <cerrno>

namespace {
std::atomic<size_t> armed_size{0};
}

namespace fake_alloc {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool available() { return false; }
#else
bool available() { return true; }
#endif

void fail_calloc_once(size_t bytes) { armed_size = bytes; }
void disarm() { armed_size = 0; }

}  // namespace fake_alloc

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc's own entry point, so no dlsym (which itself allocates) is needed.
extern "C" void* __libc_calloc(size_t n, size_t size);

extern "C" void* calloc(size_t n, size_t size) noexcept {
    size_t want = armed_size.load();
    if (want != 0 && n * size == want && (n == 1 || size == 1) &&
        armed_size.compare_exchange_strong(want, 0)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}
#endif
