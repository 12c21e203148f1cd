// The one descriptor guard of the three libraries: it closes its descriptor on
// every way out that does not hand it on (release) or close it for a result
// to report (close). Only the libraries' own sources include it; it is no
// part of their interface.
#ifndef QEL_FD_GUARD_H
#define QEL_FD_GUARD_H

#include <unistd.h>

namespace qelInternal {

// Hidden, so that no build of the libraries exports it, whatever its flags:
// each library and each module linked to the archives keeps its own copy.
class __attribute__((visibility("hidden"))) QelFdGuard {
  public:
    QelFdGuard() noexcept : fd_(-1) {}
    explicit QelFdGuard(int fd) noexcept : fd_(fd) {}
    ~QelFdGuard() { reset(); }
    QelFdGuard(const QelFdGuard&) = delete;
    QelFdGuard& operator=(const QelFdGuard&) = delete;
    QelFdGuard(QelFdGuard&& other) noexcept : fd_(other.release()) {}
    QelFdGuard& operator=(QelFdGuard&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    // A public class keeps its descriptor in a plain int member, as its
    // layout is part of the libraries' ABI; it is closed here, which leaves
    // the member at -1.
    static void closeMember(int& member) noexcept {
        QelFdGuard owned(member);
        member = -1;
    }

    int get() const noexcept { return fd_; }

    // The descriptor, now the caller's to close.
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now and returns what ::close returned, so that a failure can be
    // reported; the descriptor is gone either way.
    int close() noexcept { return ::close(release()); }

  private:
    void reset() noexcept {
        // Don't retry close on EINTR: the descriptor is gone either way.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_;
};

}  // namespace qelInternal

#endif  // QEL_FD_GUARD_H
