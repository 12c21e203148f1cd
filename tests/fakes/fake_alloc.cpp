#include "fake_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> armedSize{0};
std::atomic<long> newCountdown{0};  // the call that takes it to 0 fails
std::atomic<bool> newHasFailed{false};
}  // namespace

namespace fake_alloc {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool available() { return false; }
#else
bool available() { return true; }
#endif

void failCallocOnce(size_t bytes) { armedSize = bytes; }
void failNthNew(long n) {
    newHasFailed = false;
    newCountdown = n;
}
bool newFailed() { return newHasFailed.load(); }
void disarm() {
    armedSize = 0;
    newCountdown = 0;
}

}  // namespace fake_alloc

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc's own entry point, so no dlsym (which itself allocates) is needed.
extern "C" void* __libc_calloc(size_t n, size_t size);

extern "C" void* calloc(size_t n, size_t size) noexcept {
    size_t want = armedSize.load();
    if (want != 0 && n * size == want && (n == 1 || size == 1) &&
        armedSize.compare_exchange_strong(want, 0)) {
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
    if (newCountdown.load() > 0 && newCountdown.fetch_sub(1) == 1) {
        newHasFailed = true;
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
