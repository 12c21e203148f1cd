// The one descriptor guard of the three libraries: it closes its descriptor on
// every way out that does not hand it on (release) or close it for a result
// to report (close).
#ifndef QEL_FD_GUARD_H
#define QEL_FD_GUARD_H

#include <unistd.h>

// In an unnamed namespace, though in a header: only the libraries' own
// sources include it, each gets a copy of its own, and none of its symbols
// leaves the archives.
namespace {

class QelFdGuard {
  public:
    explicit QelFdGuard(int fd) noexcept : fd_(fd) {}
    ~QelFdGuard() {
        // Don't retry close on EINTR: the descriptor is gone either way.
        if (fd_ >= 0) ::close(fd_);
    }
    QelFdGuard(const QelFdGuard&) = delete;
    QelFdGuard& operator=(const QelFdGuard&) = delete;

    int get() const noexcept { return fd_; }

    // The descriptor, now the caller's to close.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now and returns what ::close returned, so that a failure can be
    // reported; the descriptor is gone either way.
    int close() noexcept { return ::close(release()); }

  private:
    int fd_;
};

}  // namespace

#endif  // QEL_FD_GUARD_H
