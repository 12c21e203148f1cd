#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "qelFdGuard.h"

namespace {

using qelInternal::QelFdGuard;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNull() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << "open /dev/null";
    return fd;
}

// A descriptor is closed once, by whoever holds it last: a second close
// would hit whatever reused the number meanwhile.
TEST(FdGuard, TheLastHolderClosesOnce) {
    const int a = openNull();
    const int b = openNull();
    {
        QelFdGuard first(a);
        QelFdGuard moved(std::move(first));
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): emptied on purpose
        EXPECT_EQ(-1, first.get());
        EXPECT_EQ(a, moved.get());

        QelFdGuard target(b);
        target = std::move(moved);  // closes b, takes a
        EXPECT_FALSE(isOpen(b));
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): emptied on purpose
        EXPECT_EQ(-1, moved.get());
        EXPECT_EQ(a, target.get());

        QelFdGuard& self = target;
        target = std::move(self);
        EXPECT_EQ(a, target.get());
        EXPECT_TRUE(isOpen(a));
    }
    EXPECT_FALSE(isOpen(a));
}

TEST(FdGuard, ReleaseHandsOnAndCloseReports) {
    const int fd = openNull();
    int kept = -1;
    {
        QelFdGuard g(fd);
        kept = g.release();
    }
    EXPECT_EQ(fd, kept);
    EXPECT_TRUE(isOpen(fd));

    QelFdGuard g(kept);
    EXPECT_EQ(0, g.close());
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(-1, g.get());
    EXPECT_EQ(-1, g.close()) << "nothing left to close";

    int member = openNull();
    const int number = member;
    QelFdGuard::closeMember(member);
    EXPECT_EQ(-1, member);
    EXPECT_FALSE(isOpen(number));
    QelFdGuard::closeMember(member);  // nothing left: stays -1
    EXPECT_EQ(-1, member);
}

}  // namespace
