#include "fake_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "interpose.h"

namespace {

const interpose::Call calls[] = {
    {"calloc", interpose::Subject::size},
    {"new", interpose::Subject::nth},
};

struct State {
    interpose::Failures failures{"fake_alloc", calls};
    bool newFailed = false;
    // The stand-in's own bookkeeping allocates too: while the thread that
    // holds the lock is inside it, allocations pass, so that arming never
    // fails itself.
    bool inside = false;
};

struct Flags {
    std::atomic<bool> armed{false};  // the fast path of every allocation
};
const interpose::Shared<State, Flags> shared{};

// The state, locked and marked as inside the stand-in.
class Inside {
  public:
    Inside() : s_(shared.lock()) { s_->inside = true; }
    ~Inside() { s_->inside = false; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    State* operator->() const { return &*s_; }

  private:
    interpose::Shared<State, Flags>::Locked s_;
};

// Whether this allocation fails; `bytes` is calloc's subject.
[[maybe_unused]] bool fails(const char* call, size_t bytes = 0) {
    if (!shared.flags.armed.load() || interpose::standInDepth() > 0) return false;
    if (shared.lock()->inside) return false;
    Inside s;
    if (!s->failures.take(call, bytes != 0 ? std::to_string(bytes) : std::string())) return false;
    if (std::strcmp(call, "new") == 0) s->newFailed = true;
    shared.flags.armed = !s->failures.empty();
    return true;
}

}  // namespace

namespace fake_alloc {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool available() { return false; }
#else
bool available() { return true; }
#endif

void failNext(const std::string& call, int err, int count, const std::string& subject) {
    Inside s;
    s->failures.failNext(call, err, count, subject);
    if (call == "new") s->newFailed = false;
    shared.flags.armed = true;
}

void stopFailing(const std::string& call) {
    Inside s;
    s->failures.stopFailing(call);
    shared.flags.armed = !s->failures.empty();
}

bool newFailed() { return shared.lock()->newFailed; }

}  // namespace fake_alloc

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// From malloc, which a memory checker replaces: the block is one it knows.
extern "C" void* calloc(size_t n, size_t size) noexcept {
    if (size != 0 && n > static_cast<size_t>(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t bytes = n * size;
    if (fails("calloc", bytes)) return nullptr;
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every form of new and delete, so that new and delete always pair up on
// malloc and free, whatever a memory checker replaces.
void* operator new(size_t n) {
    if (fails("new")) throw std::bad_alloc();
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
