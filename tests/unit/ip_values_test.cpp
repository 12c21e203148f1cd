// Address value types and the inventory error: tables of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <sstream>
#include <string>

#include "IPv4Address.h"
#include "IPv6Address.h"
#include "MacAddress.h"
#include "expect_throw.h"
#include "qelIp.h"

using qelIp::QelIpError;
using qelIp::QelIpv6AddressInfo;

namespace {

// The C library's inet_pton does the parsing, so expected values built with this helper do not
// depend on IPv6Address's own text constructor. The bytes in the result are in network order.
in6_addr in6(const char* text) {
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// Netmask of n leading ones, built bit by bit rather than from text.
IPv6Address maskOf(unsigned int n) {
    // Bit k counts from the top of byte 0, the first byte in network order. For n = 10, byte 0
    // becomes 0xFF and byte 1 becomes 0xC0. n must not exceed 128, or the write runs past the 16
    // bytes.
    unsigned char b[16] = {};
    for (unsigned int k = 0; k < n; ++k) b[k / 8] |= static_cast<unsigned char>(0x80 >> (k % 8));
    return IPv6Address(b);
}

// An IPv6Address holds its bytes twice: inv in network order and v8 back to front, so inv[0] pairs
// with v8[15]. This checks only that the two views agree, not that they hold the right address;
// two all-zero arrays would pass as well.
void expectReversed(const IPv6Address& a) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a.inv[i], a.v8[15 - i]) << "byte " << i;
}

// The enumerations' numbers are fixed: users store and compare them, and a
// number taken twice would make two kinds indistinguishable.
using Info = QelIpv6AddressInfo;
// Checked at compile time, so a changed number stops the build. The numbers leave out 7 and 9, so
// implicit numbering after 6 would give 7, not the 8 that site-local needs.
static_assert(Info::ipv6_addresstype_unknown == 0 && Info::ipv6_addresstype_loopback == 1 &&
                  Info::ipv6_addresstype_multicast == 2 && Info::ipv6_addresstype_broadcast == 3 &&
                  Info::ipv6_addresstype_anycast == 4 &&
                  Info::ipv6_addresstype_link_local_unicast == 5 &&
                  Info::ipv6_addresstype_global_unicast == 6 &&
                  Info::ipv6_addresstype_site_local_unicast == 8 &&
                  Info::ipv6_addresstype_v4_mapped == 10 &&
                  Info::ipv6_addresstype_v4_compatible == 11,
              "IPv6AddressType");
static_assert(Info::ipv6_address_source_unknown == 0 && Info::ipv6_address_source_static == 1 &&
                  Info::ipv6_address_source_autoconfiguration == 2 &&
                  Info::ipv6_address_source_system == 3 && Info::ipv6_address_source_other == 4,
              "IPv6AddressSource");

// The flag bits are compared with what SIOCGIFFLAGS returns: each must be the
// kernel's own bit, and no two may share one. (The two enumerations differ,
// hence the numbers.)
constexpr bool kernelBit(int ours, int kernel) { return ours == kernel; }
// The kernel's bits differ from one another, so equality with them one by one also proves that
// ours are distinct; no pairwise check is needed.
static_assert(kernelBit(qelIp::iff_up, IFF_UP), "IFF_UP");
static_assert(kernelBit(qelIp::iff_broadcast, IFF_BROADCAST), "IFF_BROADCAST");
static_assert(kernelBit(qelIp::iff_debug, IFF_DEBUG), "IFF_DEBUG");
static_assert(kernelBit(qelIp::iff_loopback, IFF_LOOPBACK), "IFF_LOOPBACK");
static_assert(kernelBit(qelIp::iff_pointopoint, IFF_POINTOPOINT), "IFF_POINTOPOINT");
static_assert(kernelBit(qelIp::iff_notrailers, IFF_NOTRAILERS), "IFF_NOTRAILERS");
static_assert(kernelBit(qelIp::iff_running, IFF_RUNNING), "IFF_RUNNING");
static_assert(kernelBit(qelIp::iff_noarp, IFF_NOARP), "IFF_NOARP");
static_assert(kernelBit(qelIp::iff_promisc, IFF_PROMISC), "IFF_PROMISC");
static_assert(kernelBit(qelIp::iff_allmulti, IFF_ALLMULTI), "IFF_ALLMULTI");
static_assert(kernelBit(qelIp::iff_master, IFF_MASTER), "IFF_MASTER");
static_assert(kernelBit(qelIp::iff_slave, IFF_SLAVE), "IFF_SLAVE");
static_assert(kernelBit(qelIp::iff_multicast, IFF_MULTICAST), "IFF_MULTICAST");
static_assert(kernelBit(qelIp::iff_portsel, IFF_PORTSEL), "IFF_PORTSEL");
static_assert(kernelBit(qelIp::iff_automedia, IFF_AUTOMEDIA), "IFF_AUTOMEDIA");
static_assert(kernelBit(qelIp::iff_dynamic, IFF_DYNAMIC), "IFF_DYNAMIC");

}  // namespace

// The constructor takes a file and a line, yet neither may show in what(). A fourth argument is
// appended in decimal directly after the text. Zero is a code like any other: an empty text with
// code 0 gives "0", while leaving the argument out appends nothing.
TEST(QelIpError, MessageIsNeverDecorated) {
    struct Case {
        QelIpError error;
        const char* text;
    };
    const Case cases[] = {
        {QelIpError("realloc failed. ", "f.cpp", 7), "realloc failed. "},
        {QelIpError("code: ", "f.cpp", 7, -5), "code: -5"},
        {QelIpError("", "f.cpp", 7, 0), "0"},
        {QelIpError("x", "f.cpp", 7, 2147483647), "x2147483647"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.what(), c.text);
        // Throwing and catching by value may copy an exception, so the copy has to carry the
        // finished text too.
        QelIpError copy(c.error);
        EXPECT_STREQ(copy.what(), c.text);
    }
}

// Handlers that know only the standard exception types must get the same text, so QelIpError has
// to stay derived from std::logic_error.
TEST(QelIpError, SameTextThroughEveryBase) {
    EXPECT_THROW_MSG(throw QelIpError("SIOCGIFCONF failed: Bad address", __FILE__, __LINE__),
                     std::exception, "SIOCGIFCONF failed: Bad address");
    EXPECT_THROW_MSG(throw QelIpError("m", __FILE__, __LINE__), std::logic_error, "m");
}

TEST(IPv4Address, Parsing) {
    struct Case {
        const char* text;
        unsigned char v[4];
    };
    // Fields are decimal even with leading zeros, so 010 is 10 and not octal 8. One character that
    // is no digit ends a field, whichever it is. Values keep their low eight bits: 256 becomes 0
    // and 511 becomes 255. An empty field ends the parse, as in "10.x.3.4", and fields not reached
    // stay 0. Text after the fourth field is ignored, and bad text raises no error.
    const Case cases[] = {
        {"192.168.0.1", {192, 168, 0, 1}},
        {"10.1.2", {10, 1, 2, 0}},
        {"", {0, 0, 0, 0}},
        {"1.2.3.256", {1, 2, 3, 0}},
        {"1.2.3.511", {1, 2, 3, 255}},
        {"010.001.000.009", {10, 1, 0, 9}},
        {"0x10.1.1.1", {0, 10, 1, 1}},  // no hexadecimal: 0, then 'x' is a separator
        {"10,20,30,40", {10, 20, 30, 40}},
        {" 10.0.0.1", {10, 0, 0, 1}},
        {"10.0.0.1 trailing 9", {10, 0, 0, 1}},
        {"10.x.3.4", {10, 0, 0, 0}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"1", {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        IPv4Address a{std::string(c.text)};
        // Compares the raw bytes rather than using ==, so a fault in the comparison operator
        // cannot hide a wrong parse.
        EXPECT_EQ(0, std::memcmp(a.v, c.v, 4)) << '"' << c.text << "\" gave " << std::string(a);
        // Assignment from a C string must follow the same rules as construction from std::string,
        // odd inputs included.
        IPv4Address b;
        b = c.text;
        EXPECT_EQ(a, b) << c.text;
    }
}

TEST(IPv4Address, TextAndInAddrAgree) {
    for (const char* text : {"192.168.0.1", "0.0.0.0", "255.0.0.255", "1.22.133.4"}) {
        in_addr raw;
        ASSERT_EQ(inet_pton(AF_INET, text, &raw), 1);
        IPv4Address parsed{std::string(text)}, fromRaw(raw);
        EXPECT_EQ(parsed.l, raw.s_addr) << text;
        EXPECT_EQ(parsed, fromRaw);
        EXPECT_EQ(std::string(fromRaw), text);
    }
    EXPECT_EQ(std::string(IPv4Address()), "0.0.0.0");
    EXPECT_NE(IPv4Address(std::string("1.2.3.4")), IPv4Address(std::string("1.2.3.5")));
    IPv4Address ones;
    // Sets all 32 bits to one, not the number to 1.
    ones.setOne();
    EXPECT_EQ(std::string(ones), "255.255.255.255");
}

TEST(MacAddress, TextAndComparison) {
    struct Case {
        unsigned char v[6];
        const char* text;
    };
    const Case cases[] = {
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1A:2B:3C:4D:5E"},
        {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
        {{0xFF, 0xFE, 0x0A, 0xB0, 0x01, 0x10}, "FF:FE:0A:B0:01:10"},
    };
    for (const Case& c : cases) {
        MacAddress m(c.v);
        EXPECT_EQ(std::string(m), c.text);
        EXPECT_EQ(MacAddress(std::string(c.text)), m) << c.text;
        MacAddress copy;
        copy = m;
        EXPECT_EQ(copy, m);
        unsigned char last[6];
        std::memcpy(last, c.v, 6);
        // Flipping a single bit at either end, here 0x5E to 0x5F in the first case, shows up a
        // comparison that stops short of the sixth byte or skips the first.
        last[5] ^= 1;
        EXPECT_NE(MacAddress(last), m) << "last byte differs";
        unsigned char first[6];
        std::memcpy(first, c.v, 6);
        first[0] ^= 0x80;
        EXPECT_NE(MacAddress(first), m) << "first byte differs";
    }
    EXPECT_EQ(std::string(MacAddress()), "00:00:00:00:00:00");
}

// The first byte on the wire, 0xFE, sits at v8[15], and the last one at v8[0]. inv keeps the order
// of in6_addr.
TEST(IPv6Address, ByteOrders) {
    IPv6Address a(in6("fe80::1"));
    EXPECT_EQ(a.v8[15], 0xFE);
    EXPECT_EQ(a.v8[14], 0x80);
    EXPECT_EQ(a.v8[0], 0x01);
    in6_addr raw = in6("fe80::1");
    EXPECT_EQ(0, std::memcmp(a.inv, raw.s6_addr, 16));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The reversed bytes make the wider views readable as host numbers on a little-endian machine:
    // v8[14] = 0x80 and v8[15] = 0xFE read together as 0xFE80. A big-endian host would read other
    // values, hence the guard.
    EXPECT_EQ(a.v16[7], 0xFE80);
    EXPECT_EQ(a.v32[0], 1u);
    EXPECT_EQ(IPv6Address(in6("2001:db8:1:2:3:4:5:6")).v32[3], 0x20010db8u);
#endif
    expectReversed(a);

    IPv6Address b(in6("2001:db8::ff00:42:8329"));
    IPv6Address copy(b);
    expectReversed(copy);
    EXPECT_EQ(copy, b);
    IPv6Address assigned;
    assigned = b;
    expectReversed(assigned);
    // expectReversed alone would accept a consistent but wrong value, so the bytes are also
    // compared with the source.
    EXPECT_EQ(0, std::memcmp(assigned.inv, b.inv, 16));
    // Self-assignment, through a second name: spelled `x = x` it reads as a slip.
    const IPv6Address& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned, b);
    EXPECT_NE(b, a);
    EXPECT_EQ(IPv6Address(std::string("fe80::1")), a);

    IPv6Address zero;
    // The OR is 0 only if both views are zero at that position, so default construction must clear
    // the two of them.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(zero.v8[i] | zero.inv[i], 0);
    EXPECT_FALSE(static_cast<bool>(zero));
}

// The byte forms of the three address types: bytes in network order go in
// and come out in place, and any one byte that is not 0 makes the value
// present (a test of some words only would miss the others).
template <typename T, size_t N>
void checkByteForm(const char* type) {
    SCOPED_TRACE(type);
    unsigned char all[N];
    // Each position gets its own value, from 0xA0 up to 0xAF for 16 bytes, so swapped or reversed
    // bytes cannot go unnoticed.
    for (size_t i = 0; i < N; ++i) all[i] = static_cast<unsigned char>(0xA0 + i);
    const T full(all);
    // The conversion to a byte pointer yields network order; for IPv6Address that is the order of
    // inv, not of v8.
    EXPECT_EQ(0, std::memcmp(static_cast<const unsigned char*>(full), all, N));
    EXPECT_TRUE(static_cast<bool>(full));

    const unsigned char none[N] = {};
    EXPECT_FALSE(static_cast<bool>(T(none)));
    EXPECT_EQ(T(none), T());
    for (size_t k = 0; k < N; ++k) {
        unsigned char one[N] = {};
        one[k] = 0x01;
        const T v(one);
        EXPECT_TRUE(static_cast<bool>(v)) << "byte " << k;
        EXPECT_NE(v, T()) << "byte " << k;
        EXPECT_EQ(0, std::memcmp(static_cast<const unsigned char*>(v), one, N)) << "byte " << k;
    }
}

TEST(AddressBytes, InPlaceAndPresentByAnyByte) {
    // The number must be the byte size of the type, as the arrays handed to its constructor are
    // sized by it.
    checkByteForm<IPv4Address, 4>("IPv4Address");
    checkByteForm<MacAddress, 6>("MacAddress");
    checkByteForm<IPv6Address, 16>("IPv6Address");

    const unsigned char v4[4] = {192, 0, 2, 7};
    EXPECT_EQ("192.0.2.7", std::string(IPv4Address(v4)));
    const unsigned char mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    EXPECT_EQ("02:00:5E:10:00:01", std::string(MacAddress(mac)));
    // Construction from in6_addr and from a bare byte array must read the bytes in the same order.
    EXPECT_EQ(IPv6Address(in6("2001:db8::7")), IPv6Address(in6("2001:db8::7").s6_addr));
}

// Each assignment replaces the whole value, also one that was set before.
TEST(AddressAssignment, EveryFormReplacesTheValue) {
    const unsigned char v4[4] = {9, 8, 7, 6};
    IPv4Address a(std::string("10.20.30.40"));
    a = v4;
    EXPECT_EQ("9.8.7.6", std::string(a));
    a = std::string("1.2.3.4");
    EXPECT_EQ("1.2.3.4", std::string(a));
    // The cast selects the C string form, since a bare nullptr does not say which pointer type is
    // meant. A null string clears the address instead of keeping 1.2.3.4.
    a = static_cast<const char*>(nullptr);
    EXPECT_EQ("0.0.0.0", std::string(a));
    EXPECT_FALSE(static_cast<bool>(a));

    const unsigned char mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    MacAddress m(std::string("01:02:03:04:05:06"));
    m = mac;
    EXPECT_EQ("AA:BB:CC:DD:EE:FF", std::string(m));
    // Lower-case digits are accepted and come out in upper case; the next assignment shows the
    // same for dashes, which come out as colons.
    m = "00:1a:00:00:00:2b";
    EXPECT_EQ("00:1A:00:00:00:2B", std::string(m));
    m = std::string("10-20-30-40-50-60");
    EXPECT_EQ("10:20:30:40:50:60", std::string(m));
    m[0] = 0xFE;
    // Reading through a const reference exercises the const subscript, while the line before
    // writes through the other one.
    const MacAddress& read = m;
    EXPECT_EQ(0x60, read[5]);
    EXPECT_EQ("FE:20:30:40:50:60", std::string(m));
    m = static_cast<const char*>(nullptr);
    EXPECT_EQ(MacAddress(), m);

    IPv6Address b(in6("fe80::1"));
    b = std::string("2001:db8::2");
    EXPECT_EQ(IPv6Address(in6("2001:db8::2")), b);
    expectReversed(b);
    // Unlike IPv4 text, which keeps the fields read so far, IPv6 text that does not parse gives
    // the all-zero address. The earlier 2001:db8::2 must not survive.
    b = std::string("not an address");
    EXPECT_EQ(IPv6Address(), b);
    EXPECT_FALSE(static_cast<bool>(b));
}

TEST(IPv6Address, LeadingOnesOfEveryContiguousMask) {
    // Both ends count: n = 0 is the empty mask and n = 128 has no zero bit at all. In between,
    // each bit position within a byte is met in all 16 bytes.
    for (unsigned int n = 0; n <= 128; ++n) EXPECT_EQ(maskOf(n).getNumberOfLeadingOnes(), n);
    EXPECT_EQ(IPv6Address(in6("ffff:ffff:ffff:ffff::")).getNumberOfLeadingOnes(), 64u);
}

TEST(IPv6Address, LeadingOnesOfOddPatterns) {
    struct Case {
        const char* mask;
        unsigned int ones;
    };
    // The count is built from the last network byte to the first: 0xFF adds 8, 0x00 resets to 0, a
    // partial byte such as 0xF0 sets its own number of ones, and others are passed over. For
    // ffff:ffff:ffff:fff0:ff:: the 0xFF in the fifth group gives 8, the zero before it resets,
    // 0xF0 sets 4, and seven full bytes add 56, which makes 60.
    const Case cases[] = {
        {"ffff:0:ffff::", 16},
        {"ffff:ff0f::", 24},
        {"::ffff", 0},                 // the leading zero bytes come last and reset
        {"ff00:ff00::", 8},            // the walk's last zero run resets the count
        {"fffe:ffff::", 15},           // a partial byte sets the count, full ones before it add
        {"0f0f:0f0f:0f0f:0f0f::", 0},  // unknown bytes change nothing
        {"ffff:ffff:ffff:fff0:ff::", 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IPv6Address(in6(c.mask)).getNumberOfLeadingOnes(), c.ones) << c.mask;
}

// Printed, each value type writes the text form the programs use; IPv6,
// which has none there, its RFC 5952 form.
template <typename T>
std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(Printing, TextFormsOnAStream) {
    EXPECT_EQ("10.1.2.3", printed(IPv4Address(std::string("10.1.2.3"))));
    EXPECT_EQ("0.0.0.0", printed(IPv4Address()));
    EXPECT_EQ("00:1A:2B:FF:4D:5E", printed(MacAddress(std::string("00:1a:2b:ff:4d:5e"))));
    const struct {
        const char* in;
        const char* out;
    } v6[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
        {"fe80::0a00:27ff:fe4e:66a1", "fe80::a00:27ff:fe4e:66a1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped: dotted
        {"::c000:201", "::c000:201"},              // not mapped: hexadecimal
        {"ff02::1:ff00:0", "ff02::1:ff00:0"},
    };
    // The input goes through the text constructor first. Should that reject it, the output would
    // be "::", the all-zero address.
    for (const auto& c : v6) EXPECT_EQ(c.out, printed(IPv6Address(std::string(c.in)))) << c.in;
}

TEST(QelIpv6AddressInfo, Classification) {
    using T = QelIpv6AddressInfo;
    struct Case {
        const char* address;
        T::IPv6AddressType type;
    };
    const Case cases[] = {
        {"::1", T::ipv6_addresstype_loopback},
        {"ff02::1", T::ipv6_addresstype_multicast},
        {"ff05::2", T::ipv6_addresstype_multicast},
        {"fe80::1", T::ipv6_addresstype_link_local_unicast},
        {"febf::1", T::ipv6_addresstype_link_local_unicast},
        {"fec0::1", T::ipv6_addresstype_site_local_unicast},
        {"feff::1", T::ipv6_addresstype_site_local_unicast},
        {"fe40::1", T::ipv6_addresstype_global_unicast},
        {"::ffff:10.0.0.1", T::ipv6_addresstype_v4_mapped},
        {"::10.0.0.1", T::ipv6_addresstype_v4_compatible},
        {"::0.0.0.2", T::ipv6_addresstype_v4_compatible},
        {"::1:0:0:1", T::ipv6_addresstype_global_unicast},
        {"2001:db8::1", T::ipv6_addresstype_global_unicast},
        {"fd00::1", T::ipv6_addresstype_global_unicast},
    };
    for (const Case& c : cases)
        EXPECT_EQ(T::classify(IPv6Address(in6(c.address))), c.type) << c.address;
}

// Interface entries rely on this: QelIfParameter's comparison treats two IPv6 lists as equal even
// when their prefix lengths differ.
TEST(QelIpv6AddressInfo, EqualityLooksAtTheAddressOnly) {
    QelIpv6AddressInfo fresh;
    EXPECT_EQ(fresh.prefixLength, 0u);
    EXPECT_EQ(fresh.type, QelIpv6AddressInfo::ipv6_addresstype_unknown);
    EXPECT_EQ(fresh.source, QelIpv6AddressInfo::ipv6_address_source_unknown);

    QelIpv6AddressInfo a, b, c;
    a.address = IPv6Address(in6("2001:db8::1"));
    b = a;
    b.prefixLength = 64;
    b.type = QelIpv6AddressInfo::ipv6_addresstype_anycast;
    b.source = QelIpv6AddressInfo::ipv6_address_source_static;
    c = a;
    c.address = IPv6Address(in6("2001:db8::2"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a != c);

    // Since == ignores the other fields, a copy that lost them would still compare equal; they
    // have to be checked one by one.
    QelIpv6AddressInfo copy(b);
    EXPECT_EQ(copy.prefixLength, 64u);
    EXPECT_EQ(copy.type, QelIpv6AddressInfo::ipv6_addresstype_anycast);
    EXPECT_EQ(copy.source, QelIpv6AddressInfo::ipv6_address_source_static);
    expectReversed(copy.address);
}

TEST(QelIpv6AddressInfo, PresentUnlessTheAddressIsUnspecified) {
    const struct {
        const char* address;
        // ::1 has only its last byte set and 2001:db8:: only bytes of its first half, so a test of
        // one half of the address would miss one of them.
        bool present;
    } cases[] = {{"::", false}, {"::1", true}, {"2001:db8::", true}, {"fe80::1", true}};
    for (const auto& c : cases) {
        QelIpv6AddressInfo info;
        info.address = IPv6Address(in6(c.address));
        info.prefixLength = 64;  // the record's other fields do not count
        EXPECT_EQ(c.present, static_cast<bool>(info)) << c.address;
    }
    // A default record is false, which lets a caller of getIpv6AddressInfo recognise an answer for
    // an unknown interface or a position past the end.
    EXPECT_FALSE(static_cast<bool>(QelIpv6AddressInfo()));
}
