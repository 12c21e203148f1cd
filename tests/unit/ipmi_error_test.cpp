/*
 * Checks the text of QelIpmiError in its two forms: three arguments give a decorated message with
 * file and line, a fourth gives the bare text followed by a number. The text also has to survive
 * copying and be the same through the base classes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "expect_throw.h"
#include "qelIpmi.h"

using qelIpmi::QelIpmiError;

TEST(QelIpmiError, PlainFormDecoratesAndEndsWithOneLineEnd) {
    const struct Case {
        std::string errm, fn;
        // Unsigned, so the largest line prints as 4294967295 and not as -1.
        unsigned int line;
        std::string expected;
    } cases[] = {
        {"Address Type not supported", "qelIpmi", 72,
         "Error: Address Type not supported(qelIpmi,72)\n"},
        {"", "qelIpmi.cpp", 1, "Error: (qelIpmi.cpp,1)\n"},
        {"Open failed: No such file or directory", "/a/b.cpp", 4294967295u,
         "Error: Open failed: No such file or directory(/a/b.cpp,4294967295)\n"},
    };
    for (const auto& c : cases) {
        QelIpmiError e(c.errm, c.fn, c.line);
        EXPECT_EQ(c.expected, e.what()) << c.errm;
    }
}

TEST(QelIpmiError, CodedFormIsTextAndSignedCodeOnly) {
    const struct Case {
        // The last case is the smallest int, written as a subtraction because 2147483648 does not
        // fit an int.
        int code;
        std::string expected;
    } cases[] = {
        {0, "reply message has wrong type: 0"},
        {-1, "reply message has wrong type: -1"},
        {5, "reply message has wrong type: 5"},
        {-2147483647 - 1, "reply message has wrong type: -2147483648"},
    };
    for (const auto& c : cases) {
        QelIpmiError e("reply message has wrong type: ", "qelIpmi.cpp", 200, c.code);
        EXPECT_EQ(c.expected, e.what());
    }
}

TEST(QelIpmiError, CopyOwnsItsTextAfterTheSourceIsGone) {
    auto src = std::make_unique<QelIpmiError>("gone", "f.cpp", 9);
    QelIpmiError copy(*src);
    const std::string before = src->what();
    // Destroys the source first, so a copy that merely pointed at its text would now dangle.
    src.reset();
    EXPECT_EQ(before, copy.what());
    EXPECT_EQ("Error: gone(f.cpp,9)\n", std::string(copy.what()));
}

TEST(QelIpmiError, SameTextThroughEveryBaseClass) {
    const std::string expected = "Error: boom(x.cpp,3)\n";
    EXPECT_THROW_MSG(throw QelIpmiError("boom", "x.cpp", 3), std::exception, expected);
    EXPECT_THROW_MSG(throw QelIpmiError("boom", "x.cpp", 3), std::logic_error, expected);
    // The coded form drops the file and line here as well.
    EXPECT_THROW_MSG(throw QelIpmiError("code ", "x.cpp", 3, 7), std::exception, "code 7");
}
