// The site list that the build makes from the sources, read back over a
// fixture whose lines are known.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "expect_throw.h"
#include "throw_sites_fixture.h"

namespace {

using throw_sites::fixture_sites;

TEST(ThrowSites, LookUps) {
    const struct {
        bool byCode;
        const char* key;
        const char* site;  // nullptr: the lookup fails
    } cases[] = {
        {true, "strerror(errno)", "throw_sites_fixture.txt,6"},
        {true, "strerror(EMFILE)", "throw_sites_fixture.txt,9"},  // the line of __LINE__
        {true, "strerror( EMFILE ),\n __FILE_NAME__", "throw_sites_fixture.txt,9"},
        {false, "braced \"quoted\" text", "throw_sites_fixture.txt,15"},
        {false, "after a call", "throw_sites_fixture.txt,16"},
        {false, "Open failed: ", nullptr},  // at two sites
        {false, "Open failed:", nullptr},   // a literal is matched whole
        {false, "commented out", nullptr},  // comments hold no sites
        {false, "logged only", nullptr},    // no __LINE__ in that statement
        {true, "fail(text", nullptr},       // nor in a macro's body
        {true, "strerror", nullptr},        // at two sites
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto look = [&] {
            return c.byCode
                       ? throw_sites::codeSite(fixture_sites, "throw_sites_fixture.txt", c.key)
                       : throw_sites::throwSite(fixture_sites, "throw_sites_fixture.txt", c.key);
        };
        if (c.site != nullptr)
            EXPECT_EQ(c.site, look());
        else
            EXPECT_THROW(look(), std::logic_error);
    }
    EXPECT_THROW(throw_sites::codeSite(fixture_sites, "other.cpp", "strerror(errno)"),
                 std::logic_error);
}

TEST(ThrowSites, AmbiguityNamesEveryLine) {
    EXPECT_THROW_MSG(
        throw_sites::throwSite(fixture_sites, "throw_sites_fixture.txt", "Open failed: "),
        std::logic_error,
        "\"Open failed: \" is at several sites of throw_sites_fixture.txt (lines 6, 9): look up "
        "a piece of code that only one of them holds");
}

}  // namespace
