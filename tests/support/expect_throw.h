// EXPECT_THROW_MSG(statement, Exception, text): the statement throws an
// Exception (or an error derived from it) whose what() is `text`, whole. Any
// other outcome fails the test with what happened instead; more context can
// be streamed in, as into EXPECT_EQ. The error texts are part of the
// programs' interface, so no test compares only a part of one.
#ifndef QEL_EXPECT_THROW_H
#define QEL_EXPECT_THROW_H

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace expect_throw {

// What an error that is not the expected one says of itself.
inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("what() \"") + e.what() + "\"";
    } catch (...) {
        return "not a std::exception";
    }
}

template <typename Exception, typename Statement>
::testing::AssertionResult throwsText(Statement&& statement, const char* exception,
                                      const std::string& text) {
    try {
        statement();
    } catch (const Exception& e) {
        if (text == e.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << exception << " thrown with what()\n  \"" << e.what()
                                             << "\"\nexpected\n  \"" << text << "\"";
    } catch (...) {
        return ::testing::AssertionFailure() << "another error than " << exception << " thrown, "
                                             << describe(std::current_exception());
    }
    return ::testing::AssertionFailure()
           << "nothing thrown, expected " << exception << " \"" << text << "\"";
}

}  // namespace expect_throw

// The same shape as GoogleTest's own assertions, so that an `else` after it
// binds as written.
#define EXPECT_THROW_MSG(statement, Exception, text)                                       \
    GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                          \
    if (const ::testing::AssertionResult qel_thrown =                                      \
            ::expect_throw::throwsText<Exception>([&] { statement; }, #Exception, (text))) \
        ;                                                                                  \
    else                                                                                   \
        ADD_FAILURE() << qel_thrown.message()

#endif  // QEL_EXPECT_THROW_H
