// The control script and the arming of the stand-ins' kit: what a script
// arms, and that every malformed line stops the program instead of arming
// nothing.
#include "interpose.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_alloc.h"
#include "fake_host.h"
#include "fake_ipmi.h"

namespace {

// The kind of subject decides what a failure may be tied to: "send" takes none, "realloc" a number
// such as 352, "read" a path with an offset such as /dev/mem@8192, and "listing" a call number
// counted from 1.
const interpose::Call calls[] = {
    {"send", interpose::Subject::none},    {"open", interpose::Subject::path},
    {"realloc", interpose::Subject::size}, {"read", interpose::Subject::position},
    {"listing", interpose::Subject::nth},
};

// A script in a file of its own, read into a fresh set of failures.
class Script {
  public:
    // mkstemp writes the unique name over the X's, so the template has to be a writable array. Its
    // descriptor is closed at once because the text is written by path.
    explicit Script(const std::string& text) {
        char name[] = "/tmp/qel-script-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before read() opens it.
        std::ofstream(path_) << text;
    }
    ~Script() { std::remove(path_.c_str()); }
    // A copy would remove the same file a second time, possibly while the other object still needs
    // it.
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Lines starting with "fail" reach the last callback and arm the given set; other directives
    // are looked up in the table, and a name that is not there stops the program.
    void read(interpose::Failures& failures) const {
        interpose::readScript(
            "fake_test", path_,
            {{"listing", [](const interpose::Words&) {}},
             // What the stand-ins' own directives read: a number and hex bytes.
             {"take",
              [](const interpose::Words& w) {
                  // The first word must lie between -5 and the largest int, so -5 passes and -6 is
                  // refused. The second may be left out: "take -5" is accepted although hex(1) is
                  // still asked for.
                  w.count(1, 2).number<int>(0, -5);
                  w.hex(1);
              }}},
            [&](const std::string& call, int err, int count, const std::string& subject) {
                failures.failNext(call, err, count, subject);
            });
    }

  private:
    std::string path_;
};

// How many calls to `call` on `subject` fail in a row, up to 5.
int failingInARow(interpose::Failures& f, const char* call, const std::string& subject = "") {
    // A successful take uses up one failure of a counted arming, so this also spends what it
    // counts. The limit of 5 ends the loop for a call that fails always.
    int n = 0;
    while (n < 5 && f.take(call, subject)) ++n;
    return n;
}

TEST(Script, ArmsWhatItSays) {
    interpose::Failures f("fake_test", calls);
    // The temporary Script lives until the whole statement ends, so its file is still there while
    // read() runs.
    Script(
        "# a comment\n"
        "\n"
        "fail send EIO\n"
        "fail open EACCES always /dev/ipmi0\n"
        "fail open ENOENT 2\n"
        "fail realloc ENOMEM 1 352\n"
        "listing lo*1\n")
        .read(f);
    EXPECT_EQ(1, failingInARow(f, "send"));
    // Stops the test if nothing failed, since errno would then say nothing about the arming.
    ASSERT_TRUE(f.take("open", "/dev/ipmi0"));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(5, failingInARow(f, "open", "/dev/ipmi0")) << "always";
    ASSERT_TRUE(f.take("open", "/dev/ipmi/0"));
    EXPECT_EQ(ENOENT, errno) << "the failure without a subject, for any other path";
    // Two failures were armed without a subject and the take above used one, so one is left. The
    // six takes on /dev/ipmi0 were served by its own arming and spent none of them.
    EXPECT_EQ(1, failingInARow(f, "open", "/dev/ipmi/0"));
    // Asking with the wrong size first shows that a mismatch does not use up the single failure,
    // which 352 then still gets.
    EXPECT_EQ(0, failingInARow(f, "realloc", "351"));
    EXPECT_EQ(1, failingInARow(f, "realloc", "352"));
}

TEST(Failures, SubjectsThatAreMoreThanAKey) {
    interpose::Failures f("fake_test", calls);
    // A call that does not fail still counts towards the third. Each of the first two checks makes
    // one take; the last makes two, where the third call fails and the fourth does not.
    f.failNext("listing", EFAULT, 1, "3");
    EXPECT_EQ(0, failingInARow(f, "listing")) << "the first";
    EXPECT_EQ(0, failingInARow(f, "listing")) << "the second";
    EXPECT_EQ(1, failingInARow(f, "listing")) << "the third, once";

    f.failNext("read", EIO, interpose::always, "/dev/mem@8192");
    // Builds a test for an armed subject: it is split into path and offset, and matches from that
    // offset on, so 8191 misses and 8192 hits.
    const auto at = [](long long pos) {
        return [pos](const std::string& s) {
            const auto p = interpose::position(s);
            return p.first == "/dev/mem" && pos >= p.second;
        };
    };
    EXPECT_FALSE(f.takeIf("read", at(8191)));
    EXPECT_TRUE(f.takeIf("read", at(8192)));
    EXPECT_EQ(std::vector<std::string>{"/dev/mem@8192"}, f.subjects("read"));
    f.stopFailing("read");
    EXPECT_FALSE(f.takeIf("read", at(8192)));
}

// Each line a program must refuse, with the message it gives.
TEST(ScriptDeathTest, MalformedLinesAbortWithAMessage) {
    struct Case {
        const char* line;
        // Matched as a regular expression anywhere in the error output, hence the escaped
        // brackets, bars and plus sign, and why a leading part of the message is enough.
        const char* message;
    };
    const Case cases[] = {
        {"fail send EIO x", "fake_test: fail: no count \"x\""},
        {"fail send EIO 0", "fake_test: fail: no count \"0\""},
        {"fail send EIO -1", "fake_test: fail: no count \"-1\""},
        {"fail send EIO 2x", "fake_test: fail: no count \"2x\""},
        {"fail send EIO 99999999999", "fake_test: fail: no count \"99999999999\""},
        {"fail send", "fake_test: fail <call> <errno> \\[<count>\\|always \\[<subject>\\]\\]"},
        {"fail send EIO 1 a b", "fake_test: fail <call> <errno>"},
        {"fail send EBOGUS", "fake_test: unknown errno name \"EBOGUS\""},
        {"fail sned EIO", "fake_test: no call \"sned\" to fail"},
        {"fail send EIO 1 /dev/ipmi0", "fake_test: fail send: no subject \"/dev/ipmi0\" for it"},
        {"fail realloc ENOMEM 1 big", "fake_test: fail realloc: no subject \"big\" for it"},
        {"fail read EIO 1 /dev/mem", "fake_test: fail read: no subject \"/dev/mem\" for it"},
        {"fail listing EIO 1 0", "fake_test: fail listing: no subject \"0\" for it"},
        {"absent all ENOENT", "fake_test: unknown directive absent"},
        {"take abc", "fake_test: take: no number \"abc\" \\(-5 to 2147483647\\)"},
        {"take 7x", "fake_test: take: no number \"7x\""},
        {"take -6", "fake_test: take: no number \"-6\""},
        {"take 2147483648", "fake_test: take: no number \"2147483648\""},
        {"take 99999999999999999999", "fake_test: take: no number \"99999999999999999999\""},
        {"take +1", "fake_test: take: no number \"\\+1\""},
        {"take", "fake_test: take: 1 to 2 words, not 0"},
        {"take 1 00 2", "fake_test: take: 1 to 2 words, not 3"},
        {"take 1 00zz", "fake_test: take: no hex bytes \"00zz\""},
        {"take 1 0", "fake_test: take: no hex bytes \"0\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        interpose::Failures f("fake_test", calls);
        Script s(std::string(c.line) + "\n");
        // The statement runs in a child process, so the loop goes on after the stop and the
        // parent's Script still removes its file.
        EXPECT_DEATH(s.read(f), c.message);
    }
}

TEST(Script, NumbersAndHexBytesAsWritten) {
    interpose::Failures f("fake_test", calls);
    // Both ends of the allowed range, and hex digits in mixed case.
    Script("take -5\ntake 2147483647 00fFa5\n").read(f);  // refuses nothing
    EXPECT_EQ((std::vector<unsigned char>{0x00, 0xff, 0xa5}),
              interpose::hexBytes("fake_test", "take", "00fFa5"));
    // Written as a subtraction because 9223372036854775808 does not fit a long long, and the minus
    // sign would be applied only after the literal is read.
    EXPECT_EQ(-9223372036854775807LL - 1,
              interpose::numberOf<long long>("fake_test", "take", "-9223372036854775808"));
}

// Without a subject every size fails, whichever way the two factors split it.
TEST(FakeAlloc, CallocFailsAsArmed) {
    if (!fake_alloc::available()) GTEST_SKIP() << "needs a build without sanitizers";
    // Through a pointer the compiler cannot see through, so no call is elided.
    void* (*volatile allocate)(size_t, size_t) = calloc;
    struct Case {
        const char* subject;
        size_t n, size;
        bool fails;
    };
    // The subject is compared with the product: 2x8 and 8x2 both make 16 and fail, while 3x5 makes
    // 15 and 1x17 makes 17, so both succeed.
    const Case cases[] = {
        {"", 1, 16, true},  {"", 16, 1, true},  {"", 2, 8, true},    {"", 0, 0, true},
        {"16", 2, 8, true}, {"16", 8, 2, true}, {"16", 3, 5, false}, {"16", 1, 17, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " " + std::to_string(c.n) + "x" +
                     std::to_string(c.size));
        fake_alloc::failNext("calloc", ENOMEM, 1, c.subject);
        errno = 0;
        void* p = allocate(c.n, c.size);
        // Saved at once, before disarming or the checks can change errno.
        const int err = errno;
        // Where the size did not match, the failure is still armed and would otherwise carry over
        // into the next case.
        fake_alloc::stopFailing("calloc");
        EXPECT_EQ(c.fails, p == nullptr);
        if (c.fails) {
            EXPECT_EQ(ENOMEM, err);
        }
        // Needs no check for null, as freeing a null pointer does nothing.
        std::free(p);
    }
}

TEST(FailuresDeathTest, ArmingFromATestIsCheckedAlike) {
    interpose::Failures f("fake_test", calls);
    // failNext checks the count itself, with a message of its own; a 0 in a script is refused
    // earlier as "no count".
    EXPECT_DEATH(f.failNext("send", EIO, 0, ""), "fake_test: fail send: a count of at least 1");
    EXPECT_DEATH(f.stopFailing("sned"), "fake_test: no call \"sned\" to fail");
}

// reset() forgets what was armed and scripted, but a descriptor still open
// stays tracked until it is closed, in every stand-in alike.
TEST(Reset, KeepsWhatIsStillOpenTracked) {
    struct Case {
        const char* path;
        void (*reset)();
        int (*openDescriptors)();
    };
    const Case cases[] = {
        {"/dev/ipmi0", fake_ipmi::reset, fake_ipmi::openDescriptors},
        {"/dev/mem", fake_host::reset, fake_host::openDescriptors},
    };
    // Lets the second case open /dev/mem without the real device. It has to hold until that open,
    // and fake_host::reset runs only afterwards.
    fake_host::redirect("/dev/mem", "/dev/null");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int fd = open(c.path, O_RDONLY);
        ASSERT_GE(fd, 0);
        c.reset();
        // The descriptor was opened before the reset, so a reset that cleared the tracking would
        // give 0 here.
        EXPECT_EQ(1, c.openDescriptors());
        close(fd);
        EXPECT_EQ(0, c.openDescriptors());
    }
}

}  // namespace
