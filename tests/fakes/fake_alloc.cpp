#include "fake_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> armed_size{0};
std::atomic<long> new_countdown{0};  // the call that takes it to 0 fails
std::atomic<bool> new_has_failed{false};
}  // namespace

namespace fake_alloc {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool available() { return false; }
#else
bool available() { return true; }
#endif

void fail_calloc_once(size_t bytes) { armed_size = bytes; }
void fail_nth_new(long n) {
    new_has_failed = false;
    new_countdown = n;
}
bool new_failed() { return new_has_failed.load(); }
void disarm() {
    armed_size = 0;
    new_countdown = 0;
}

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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every form of new and delete, so that new and delete always pair up on
// malloc and free, whatever a memory checker replaces.
void* operator new(size_t n) {
    if (new_countdown.load() > 0 && new_countdown.fetch_sub(1) == 1) {
        new_has_failed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t& /*unused*/) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t /*unused*/) noexcept { std::free(p); }
void operator delete[](void* p, size_t /*unused*/) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t& /*unused*/) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t& /*unused*/) noexcept { std::free(p); }
#endif
