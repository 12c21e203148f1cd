// A process that holds many files, as a daemon does: `count` descriptors
// open (copies of one /dev/null descriptor) while the object lives, under a
// soft RLIMIT_NOFILE raised to `limit` (the hard limit permitting), so that
// the next descriptor opened is numbered `count` or above.
#ifndef QEL_HELD_DESCRIPTORS_H
#define QEL_HELD_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

class HeldDescriptors {
  public:
    HeldDescriptors(int count, rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        if (saved_.rlim_max < limit) return;  // held() stays below count
        struct rlimit raised = saved_;
        raised.rlim_cur = limit;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
        for (int d = open("/dev/null", O_RDONLY | O_CLOEXEC); d >= 0;
             d = fcntl(d, F_DUPFD_CLOEXEC, 0)) {
            fds_.push_back(d);
            if (d >= count - 1) break;
        }
    }
    ~HeldDescriptors() {
        for (int d : fds_) close(d);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    // The highest descriptor number held, -1 for none.
    int highest() const { return fds_.empty() ? -1 : fds_.back(); }
    rlim_t hardLimit() const { return saved_.rlim_max; }

  private:
    struct rlimit saved_;
    std::vector<int> fds_;
};

#endif  // QEL_HELD_DESCRIPTORS_H
