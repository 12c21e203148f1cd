// An object constructed over memory that holds 0xAB in every byte, so that a
// field its constructor leaves unset shows as 0xAB rather than as the zero a
// fresh stack or heap often happens to hold.
#ifndef QEL_FILLED_STORAGE_H
#define QEL_FILLED_STORAGE_H

#include <cstring>
#include <new>
#include <utility>

template <typename T>
class OverFilledMemory {
  public:
    template <typename... Args>
    explicit OverFilledMemory(Args&&... args) {
        std::memset(storage_, 0xAB, sizeof storage_);
        // The compiler may take whatever lies under an object before its
        // constructor runs as dead; the barrier keeps the bytes written.
        asm volatile("" : : "r"(storage_) : "memory");
        object_ = ::new (storage_) T(std::forward<Args>(args)...);
    }
    ~OverFilledMemory() { object_->~T(); }
    OverFilledMemory(const OverFilledMemory&) = delete;
    OverFilledMemory& operator=(const OverFilledMemory&) = delete;

    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* object_;
};

#endif  // QEL_FILLED_STORAGE_H
