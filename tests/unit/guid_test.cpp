/*
 * Checks how a Guid turns 16 bytes into text and back, and how it compares, assigns and converts
 * to bool. Nearly all checks start from one shared array whose bytes all differ, so a swapped,
 * dropped or repeated byte shows up in the expected text. Bad input is tried on both ways in,
 * construction and assignment, and the latter must leave the old value in place.
 */
#include "Guid.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const unsigned char seq[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string text(const Guid& g) { return static_cast<std::string>(g); }

TEST(Guid, TextForms) {
    Guid zero;
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", text(zero));
    EXPECT_FALSE(static_cast<bool>(zero));

    Guid g(seq);
    EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", text(g));  // storage order, no swapping
    EXPECT_STREQ("00112233-4455-6677-8899-AABBCCDDEEFF", static_cast<const char*>(g));
    EXPECT_TRUE(static_cast<bool>(g));

    // Ends of the range with zeros between: 0x0A must keep its leading zero as "0A", and 0xab must
    // print in upper case as "AB".
    unsigned char low[16] = {};
    low[15] = 0x0A;
    low[0] = 0xab;
    EXPECT_EQ("AB000000-0000-0000-0000-00000000000A", text(Guid(low)));
    EXPECT_EQ(text(zero), text(Guid(static_cast<const unsigned char*>(nullptr))));

    std::ostringstream os;  // no longer ambiguous between const char* and bool
    os << g;
    EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", os.str());
}

TEST(Guid, AssignmentAndComparison) {
    Guid a(seq);
    Guid& self = a;
    // Self-assignment changes nothing, not even the text a caller holds.
    const char* held = a;
    a = self;
    // Compares two addresses, not two texts: the pointer taken before the assignment must still be
    // the one handed out.
    EXPECT_EQ(held, static_cast<const char*>(a));
    EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", text(a));

    Guid b;
    EXPECT_TRUE(a != b);
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(text(a), text(b));

    Guid c(a);
    EXPECT_TRUE(c == a);
    EXPECT_EQ(text(a), text(c));

    unsigned char one[16] = {};
    // Byte 7 closes the third group (4 + 2 + 2 bytes), so the 1 appears as 0001 there.
    one[7] = 1;
    c = one;
    EXPECT_EQ("00000000-0000-0001-0000-000000000000", text(c));
    EXPECT_TRUE(c != a);
}

TEST(Guid, ParsesItsOwnTextForm) {
    Guid a(std::string("00112233-4455-6677-8899-aabbccddeeff"));
    EXPECT_TRUE(a == Guid(seq));
    EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", text(a));

    const char* const bad[] = {
        "",
        "00112233-4455-6677-8899-AABBCCDDEEF",    // 35 characters
        "00112233-4455-6677-8899-AABBCCDDEEFF0",  // 37
        "0011223344-55-6677-8899-AABBCCDDEEFF",   // dash misplaced
        "00112233-4455-6677-8899-AABBCCDDEEFG",   // not hex
        "{0112233-4455-6677-8899-AABBCCDDEEF}",
    };
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_THROW(Guid{std::string(t)}, std::invalid_argument);
        // Starts from a valid value so that a half-done parse would show: the text ending in G
        // goes wrong at its last digit, after 15 good bytes.
        Guid keep(seq);
        EXPECT_THROW(keep = std::string(t), std::invalid_argument);
        EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", text(keep));  // unchanged
    }
}

// Any one byte that is not 0 makes an identifier present; bytes may come
// from a null pointer only as the all-zero one.
TEST(Guid, PresentByAnyByte) {
    for (size_t k = 0; k < sizeof seq; ++k) {
        unsigned char one[16] = {};
        one[k] = 0x01;
        EXPECT_TRUE(static_cast<bool>(Guid(one))) << "byte " << k;
    }
    Guid g(seq);
    g = static_cast<const unsigned char*>(nullptr);
    EXPECT_FALSE(static_cast<bool>(g));
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", text(g));
}

}  // namespace
