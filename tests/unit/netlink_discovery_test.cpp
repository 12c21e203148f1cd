// The route netlink address dump: the parser on crafted bytes, and getIPv6AddrData against the
// inventory stand-in, which hands out datagrams on a faked socket and records the request, the
// receives, the buffer growth and the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expect_throw.h"
#include "fake_ip.h"
#include "netlink_messages.h"
#include "qelIpNetlink.h"
#include "qelIpTestAccess.h"

using nlmsg::address;
using nlmsg::Attr;
using nlmsg::Bytes;
using nlmsg::cat;
using nlmsg::done;
using nlmsg::label;
using nlmsg::newaddr;
using qelIp::QelIfParameter;
using qelIp::QelIp;
using qelIp::QelIpTestAccess;
using qelIp::QelIpv6AddressInfo;

namespace {

using Table = std::map<unsigned int, QelIfParameter>;
using Record = std::pair<std::string, int>;  // address text, type

const unsigned int lo = 1;
const unsigned int eth0 = 2;
const unsigned int unknown = 9;  // no entry in the fixtures' tables

// The expected type follows the attribute kind: IFA_ADDRESS gives this one and IFA_LOCAL gives the
// link-local one. That is why ::1 and fe80::1 are expected as global below when they arrive as
// IFA_ADDRESS.
const int global = QelIpv6AddressInfo::ipv6_addresstype_global_unicast;
const int linkLocal = QelIpv6AddressInfo::ipv6_addresstype_link_local_unicast;

// Both entries start without IPv6 records, so whatever a test finds in them afterwards was added
// by the dump. The keys are the interface indexes that the crafted messages carry.
Table twoEntries() {
    Table table;
    table.emplace(lo, QelIfParameter(0, "lo", IPv4Address(std::string("127.0.0.1"))));
    table.emplace(eth0, QelIfParameter(1, "eth0", IPv4Address(std::string("10.0.0.2"))));
    return table;
}

// Reduces an entry's address records to text and type, in the order they were appended, so that a
// test can compare the whole list at once. An index without an entry gives an empty list; looking
// it up with find keeps the check itself from adding one.
std::vector<Record> records(const Table& table, unsigned int index) {
    std::vector<Record> out;
    auto it = table.find(index);
    if (it == table.end()) return out;
    for (const QelIpv6AddressInfo& info : it->second.ipv6AddressInfos) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, info.address.inv, text, sizeof text);
        out.emplace_back(text, info.type);
    }
    return out;
}

std::vector<std::string> addresses(const Table& table, unsigned int index) {
    std::vector<std::string> out;
    for (const Record& r : records(table, index)) out.push_back(r.first);
    return out;
}

// An RTM_NEWADDR of exactly `size` bytes for eth0, padded out with an attribute of no interest.
Bytes newaddrOfSize(size_t size, const char* addr) {
    // The fixed part is 24 bytes for nlmsghdr and ifaddrmsg, 20 for the address attribute (4 of
    // header, 16 of address) and 4 for the header of the filler attribute. A size of 300 therefore
    // leaves 252 zero bytes of filler. The size must be at least 48, or the unsigned subtraction
    // wraps, and a multiple of 4, so that alignment padding adds nothing to it.
    const size_t fixed = 24 + 20 + 4;
    return newaddr(eth0, {address(IFA_ADDRESS, addr), Attr{IFA_CACHEINFO, Bytes(size - fixed, 0)}});
}

// The parser alone, on one datagram.
class DumpParser : public ::testing::Test {
  protected:
    // True once the datagram held the end of the dump.
    bool parse(const Bytes& datagram) {
        // The parser changes the fixture's table and ifNumber in place, so consecutive calls in
        // one test add up, as consecutive datagrams of one dump do.
        return qelIp::parseAddressDump(qelIp::ByteCursor(datagram.data(), datagram.size()), table,
                                       ifNumber);
    }

    Table table = twoEntries();
    // Matches the two entries of the table. Each placeholder the parser makes raises it by one, so
    // a single unknown index takes it from 2 to 3 however many messages name that index.
    int ifNumber = 2;
};

TEST_F(DumpParser, AppendsToKnownEntriesAndMakesOnePlaceholderPerUnknownIndex) {
    // Three messages in one datagram, two of them for the same unknown index. The result is false
    // because no NLMSG_DONE is among them, which tells the caller to go on receiving.
    EXPECT_FALSE(parse(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")}),
                            newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}),
                            newaddr(unknown, {address(IFA_LOCAL, "fe80::9"), label("v9")})})));

    EXPECT_EQ(records(table, eth0), (std::vector<Record>{{"2001:db8::2", global}}));
    ASSERT_EQ(table.count(unknown), 1u);
    const QelIfParameter& made = table.at(unknown);
    EXPECT_EQ(made.i, -1);
    EXPECT_EQ(made.ifName, "noname");  // the label does not rename a placeholder
    EXPECT_EQ(made.ipv4Address, IPv4Address());
    EXPECT_EQ(made.ipv4SubnetMask, IPv4Address());
    EXPECT_EQ(made.macAddress, MacAddress());
    EXPECT_EQ(made.mtu, 0);
    EXPECT_EQ(made.ifFlags, 0);
    EXPECT_FALSE(made.ipV6);
    EXPECT_EQ(records(table, unknown),
              (std::vector<Record>{{"2001:db8::9", global}, {"fe80::9", linkLocal}}));
    // Two messages named the unknown index, but only the first made an entry, so the number rose
    // once.
    EXPECT_EQ(ifNumber, 3);

    // A later datagram appends again, duplicates included, and makes no second placeholder.
    EXPECT_TRUE(parse(cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}), done()})));
    EXPECT_EQ(records(table, unknown).size(), 3u);
    EXPECT_EQ(ifNumber, 3);
}

// Feeds the same address under each attribute kind in turn. As fe80::1 is link-local by its
// prefix, a parser that classified by the address would give one type for all the kinds and fail
// on IFA_ADDRESS, IFA_BROADCAST and IFA_ANYCAST.
TEST_F(DumpParser, TypesARecordByItsAttributeKindNotByItsAddress) {
    struct Case {
        unsigned short rtaType;
        int type;  // -1: no record
    };
    const Case cases[] = {
        {IFA_ADDRESS, global},
        {IFA_LOCAL, linkLocal},
        {IFA_BROADCAST, QelIpv6AddressInfo::ipv6_addresstype_broadcast},
        {IFA_ANYCAST, QelIpv6AddressInfo::ipv6_addresstype_anycast},
        {IFA_CACHEINFO, -1},
        {IFA_MULTICAST, -1},
        {IFA_FLAGS, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtaType);
        // A new table for each case, since records are appended: without it the second case would
        // already find two records where one is expected.
        table = twoEntries();
        parse(newaddr(eth0, {address(c.rtaType, "fe80::1")}));
        const auto& infos = table.at(eth0).ipv6AddressInfos;
        if (c.type < 0) {
            EXPECT_TRUE(infos.empty());
            continue;
        }
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(records(table, eth0)[0], Record("fe80::1", c.type));
        // Nothing but the address and its type is expected in the record; the source stays unknown
        // and the prefix length 0 whichever attribute kind it came from.
        EXPECT_EQ(infos[0].source, QelIpv6AddressInfo::ipv6_address_source_unknown);
        EXPECT_EQ(infos[0].prefixLength, 0u);
    }
}

TEST_F(DumpParser, LabelNamesOnlyAnEntryWithoutName) {
    const unsigned int nameless = 5;
    // An entry that is in the table but has an empty name, which is the one state in which a label
    // is taken over. An index missing from the table is different: its placeholder is called
    // "noname" and keeps that name.
    table.emplace(nameless, QelIfParameter(2, "", IPv4Address()));
    // A label without its NUL must not be read beyond its attribute.
    parse(cat({newaddr(eth0, {label("other")}),
               newaddr(nameless, {Attr{IFA_LABEL, Bytes{'v', '5', 'x'}, 6}})}));
    // The label "other" was sent for eth0 and must have had no effect, as the entry already had a
    // name. For the nameless entry the attribute length 6 covers 4 bytes of header and 2 of text,
    // so the name is "v5" and the 'x' behind it is left out.
    EXPECT_EQ(table.at(eth0).ifName, "eth0");
    EXPECT_EQ(table.at(nameless).ifName, "v5");
    EXPECT_TRUE(records(table, nameless).empty());
}

// Malformed and borderline datagrams. Run under the sanitizers, a read beyond the bytes shows.
TEST_F(DumpParser, StaysWithinTheBytes) {
    const std::string lengthError = std::string("buffer length error: ") + std::strerror(EPROTO);
    // One complete message of 44 bytes: 16 of nlmsghdr, 8 of ifaddrmsg and 20 of address
    // attribute. Placed before a damaged message, it shows that records already taken survive what
    // comes after them.
    const Bytes a1 = newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")});
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<std::string> expected;  // eth0's addresses afterwards
        // Empty when the parse must return normally; otherwise the exact text of the exception.
        std::string error;
        bool ended;
    };
    // Damage is treated in three ways. A message length below the 16-byte header or beyond the
    // remaining bytes throws. A bad attribute length only ends the walk through that message's
    // attributes. A rest of 16 bytes or less is ignored without an error, even when its header
    // claims more, which is also why a bare 16-byte NLMSG_DONE does not end the dump while the
    // 20-byte one from done() does.
    const Case cases[] = {
        {"nlmsg_len 12 stops the parse, earlier records stay",
         cat({a1, nlmsg::message(RTM_NEWADDR, Bytes(12, 0), 12),
              newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")})}),
         {"2001:db8::1"},
         lengthError,
         false},
        {"nlmsg_len beyond the bytes",
         cat({a1, newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}, 200)}),
         {"2001:db8::1"},
         lengthError,
         false},
        {"nlmsg_len far beyond the bytes",
         cat({a1, newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}, 0x7fffffff)}),
         {"2001:db8::1"},
         lengthError,
         false},
        {"a trailing run of 16 bytes is not parsed",
         cat({a1, nlmsg::message(RTM_NEWADDR, Bytes(), 40)}),
         {"2001:db8::1"},
         "",
         false},
        {"a trailing run of 4 bytes is not parsed",
         cat({a1, Bytes{0xff, 0xff, 0xff, 0xff}}),
         {"2001:db8::1"},
         "",
         false},
        {"a trailing NLMSG_DONE of 16 bytes is not seen",
         cat({a1, nlmsg::message(NLMSG_DONE, Bytes())}),
         {"2001:db8::1"},
         "",
         false},
        {"rta_len below 4 ends the walk",
         newaddr(eth0, {Attr{IFA_ADDRESS, nlmsg::addr6("2001:db8::1"), 3},
                        address(IFA_ADDRESS, "2001:db8::2")}),
         {},
         "",
         false},
        {"rta_len 0 ends the walk",
         newaddr(eth0, {Attr{IFA_ADDRESS, nlmsg::addr6("2001:db8::1"), 0},
                        address(IFA_ADDRESS, "2001:db8::2")}),
         {},
         "",
         false},
        {"rta_len beyond the message ends the walk, earlier attributes stay",
         newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1"),
                        Attr{IFA_ADDRESS, nlmsg::addr6("2001:db8::2"), 64}}),
         {"2001:db8::1"},
         "",
         false},
        {"an address attribute too short for an address adds nothing",
         newaddr(eth0, {Attr{IFA_ADDRESS, Bytes(8, 0x20)}, address(IFA_LOCAL, "2001:db8::2")}),
         {"2001:db8::2"},
         "",
         false},
        {"RTM_NEWADDR too short for its ifaddrmsg is passed over",
         cat({nlmsg::message(RTM_NEWADDR, Bytes(4, unknown)), a1}),
         {"2001:db8::1"},
         "",
         false},
        {"an unaligned nlmsg_len is rounded up to the next message",
         cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1"), Attr{IFA_FLAGS, Bytes(1, 0)}},
                      49),
              newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")})}),
         {"2001:db8::1", "2001:db8::2"},
         "",
         false},
        {"an unaligned last message without its padding",
         [&] {
             // The message length is 16 + 8 + 20 + 4 + 1 = 49, the last attribute holding a single
             // byte. Aligned to 4 that would be 52, three bytes more than the datagram has after
             // the resize, so the parser must accept a last message whose padding is absent
             // instead of stepping past the end.
             Bytes b = newaddr(
                 eth0, {address(IFA_ADDRESS, "2001:db8::1"), Attr{IFA_FLAGS, Bytes(1, 0)}}, 49);
             b.resize(49);
             return b;
         }(),
         {"2001:db8::1"},
         "",
         false},
        {"other message types are passed over",
         cat({nlmsg::message(RTM_NEWLINK, Bytes(16, 0)), a1}),
         {"2001:db8::1"},
         "",
         false},
        {"NLMSG_DONE ends the dump; what follows it is not read",
         cat({a1, done(), newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")})}),
         {"2001:db8::1"},
         "",
         true},
        {"NLMSG_ERROR ends the dump",
         cat({a1, nlmsg::error(EBUSY), newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")})}),
         {"2001:db8::1"},
         "",
         true},
        {"no bytes", Bytes(), {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table = twoEntries();
        ifNumber = 2;
        // The length error reports whatever errno holds, as no call has just failed.
        errno = EPROTO;
        // A copy of exactly the datagram's size, so that a read past it is a read past a block.
        const Bytes datagram(c.datagram);
        // Stays false when parse throws, as the assignment is then never reached; the comparison
        // below thus holds for the length errors too.
        bool ended = false;
        if (c.error.empty()) {
            EXPECT_NO_THROW(ended = parse(datagram));
        } else {
            EXPECT_THROW_MSG(parse(datagram), qelIp::QelIpError, c.error);
        }
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(addresses(table, eth0), c.expected);
        // The messages for the unknown index in these cases lie at or behind the damage, or are
        // too short to carry an index. An entry for it would mean that the parser had read on
        // where it must not.
        EXPECT_EQ(table.count(unknown), 0u);
        EXPECT_EQ(ifNumber, 2);
    }
}

// The cursor is what keeps the parser inside a datagram: a request for more than is left must fail
// and leave the position alone, so that the caller can still use the rest.
TEST(ByteCursor, TakesOnlyWhatIsLeft) {
    const unsigned char bytes[6] = {1, 0, 0, 0, 2, 0};
    qelIp::ByteCursor c(bytes, sizeof bytes);
    // The expected 1 and 2 are the byte runs 1 0 0 0 and 2 0 read in little-endian order.
    EXPECT_EQ(c.take<uint32_t>(), std::optional<uint32_t>(1));
    EXPECT_EQ(c.left(), 2u);
    EXPECT_EQ(c.take<uint32_t>(), std::nullopt) << "two bytes are not four";
    EXPECT_EQ(c.left(), 2u) << "a failed take does not move";
    EXPECT_FALSE(c.split(3).has_value());
    EXPECT_FALSE(c.skip(3));
    // Succeeds only if the failed take, split and skip before it consumed nothing: the two bytes
    // left must still be there.
    EXPECT_EQ(c.take<uint16_t>(), std::optional<uint16_t>(2));
    EXPECT_EQ(c.left(), 0u);
    // At the very end a skip of nothing is still within bounds, so it succeeds.
    EXPECT_TRUE(c.skip(0));
}

// getIPv6AddrData on the faked socket.
class NetlinkDiscovery : public ::testing::Test {
  protected:
    // The real host snapshot is taken before the stand-in is armed; its table is then replaced
    // by a known one, so that every case starts from the same two entries.
    void SetUp() override {
        try {
            ip.emplace();
        } catch (const qelIp::QelIpError& e) {
            // A skip in SetUp keeps the test body from running, so no test touches the empty
            // optional. TearDown runs all the same and must therefore not use ip.
            GTEST_SKIP() << "needs a host whose interface table can be built: " << e.what();
        }
        QelIpTestAccess::table(*ip) = twoEntries();
        QelIpTestAccess::ifNumber(*ip) = 2;
        arm();
    }
    void TearDown() override {
        fake_ip::reset();
        // Whatever happened, the operation left no netlink socket open.
        EXPECT_EQ(fake_ip::netlink().openFakes, 0);
    }

    static void arm() {
        fake_ip::reset();
        fake_ip::armNetlink();
    }

    void discover() { QelIpTestAccess::getIPv6AddrData(*ip); }

    std::vector<Record> records(unsigned int index) {
        // The leading :: is needed because this member hides the free function of the same name.
        return ::records(QelIpTestAccess::table(*ip), index);
    }

    std::vector<std::string> logTexts() {
        const auto netlink = fake_ip::netlink();
        std::vector<std::string> out;
        out.reserve(netlink.log.size());
        for (const auto& line : netlink.log) out.push_back(line.text);
        return out;
    }

    // Optional so that construction happens inside SetUp, where its exception can be turned into a
    // skip; as a plain member it would throw while the fixture itself is being built.
    std::optional<QelIp> ip;
};

TEST_F(NetlinkDiscovery, SendsTheDumpRequestAndClosesTheSocket) {
    // A lone end message is the shortest complete answer. It lets the call return normally, so
    // that the request can be examined on its own.
    fake_ip::queue(done());
    discover();

    ASSERT_EQ(fake_ip::netlink().sent.size(), 1u);
    const Bytes req = fake_ip::netlink().sent[0];
    ASSERT_EQ(req.size(), 24u);
    nlmsghdr n;
    ifaddrmsg r;
    // Copied out rather than cast, because the request is a plain byte vector. The ifaddrmsg
    // starts at 16, directly after the nlmsghdr, and together they make up the 24 bytes given in
    // nlmsg_len.
    std::memcpy(&n, req.data(), sizeof n);
    std::memcpy(&r, req.data() + 16, sizeof r);
    EXPECT_EQ(n.nlmsg_len, 24u);
    EXPECT_EQ(n.nlmsg_type, RTM_GETADDR);
    EXPECT_EQ(n.nlmsg_flags, 0x0101);
    EXPECT_EQ(n.nlmsg_seq, 0u);
    EXPECT_EQ(n.nlmsg_pid, static_cast<__u32>(getpid()));
    EXPECT_EQ(r.ifa_family, AF_INET6);
    EXPECT_EQ(r.ifa_prefixlen, 0);
    EXPECT_EQ(r.ifa_flags, 0);
    EXPECT_EQ(r.ifa_scope, 0);
    EXPECT_EQ(r.ifa_index, 0u);

    EXPECT_EQ(fake_ip::netlink().socketCalls, 1);
    EXPECT_EQ(fake_ip::netlink().closeCalls, 1);
    EXPECT_TRUE(fake_ip::netlink().log.empty());
    // Only NLMSG_DONE: a host without IPv6 addresses leaves the table as it was.
    EXPECT_EQ(QelIpTestAccess::table(*ip).size(), 2u);
    EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 2);
    EXPECT_TRUE(records(eth0).empty());
}

// A peek that returns as many bytes as the buffer holds may have been cut, so the buffer grows by
// 256 and the peek is repeated. For 300 bytes the first peek fills 256, the second returns 300 of
// 512 and is accepted. A datagram of exactly 256 cannot be told from a longer one and costs a
// second step as well.
TEST_F(NetlinkDiscovery, GrowsThePeekBufferInStepsOf256) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> reallocs;
    };
    const Case cases[] = {
        {"300 bytes take two steps", 300, {256, 512}},
        {"exactly 256 bytes may be cut, so one step more", 256, {256, 512}},
        {"100 bytes fit the first step", 100, {256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an object of its own, as the buffer size is kept between calls and would
        // shift the steps of the next case.
        QelIp fresh;
        arm();
        // The end message takes 20 bytes, so the address message gets the rest: 280 + 20 for the
        // case of 300. The assertion below guards this arithmetic.
        const Bytes d = cat({newaddrOfSize(c.size - 20, "2001:db8::1"), done()});
        ASSERT_EQ(d.size(), c.size);
        fake_ip::queue(d);
        QelIpTestAccess::getIPv6AddrData(fresh);
        EXPECT_EQ(fake_ip::netlink().reallocSizes, c.reallocs);
        EXPECT_EQ(QelIpTestAccess::recvBufferSize(fresh), c.reallocs.back());
        // Each step peeks the whole buffer; the datagram is consumed once it fits.
        const auto recvs = fake_ip::netlink().recvs;
        // One peek for each buffer size and one final receive without MSG_PEEK, which takes the
        // datagram off the queue: three receives for 300 bytes, two for 100.
        ASSERT_EQ(recvs.size(), c.reallocs.size() + 1);
        for (size_t k = 0; k < c.reallocs.size(); ++k) {
            EXPECT_EQ(recvs[k].length, c.reallocs[k]);
            EXPECT_EQ(recvs[k].flags, MSG_PEEK);
        }
        EXPECT_EQ(recvs.back().flags, 0);
        EXPECT_EQ(recvs.back().result, static_cast<long>(c.size));
        EXPECT_TRUE(fake_ip::netlink().log.empty());
    }
}

// Each call enlarges the buffer by a step before its first peek, whatever size it already has. The
// first call ends at 512 for its 300 bytes, so the second begins at 768 although its answer has
// only 20 bytes.
TEST_F(NetlinkDiscovery, ASecondCallStartsOneStepAboveTheLast) {
    fake_ip::queue(cat({newaddrOfSize(280, "2001:db8::1"), done()}));
    discover();
    ASSERT_EQ(QelIpTestAccess::recvBufferSize(*ip), 512u);
    fake_ip::queue(done());
    discover();
    EXPECT_EQ(fake_ip::netlink().reallocSizes, (std::vector<size_t>{256, 512, 768}));
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(*ip), 768u);
}

TEST_F(NetlinkDiscovery, ReadsEveryDatagramUntilTheEndOfTheDump) {
    fake_ip::queue(newaddrOfSize(300, "2001:db8::1"));
    fake_ip::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")}),
                        newaddr(lo, {address(IFA_ADDRESS, "::1")})}));
    fake_ip::queue(newaddrOfSize(600, "2001:db8::6"));
    // The record before the end message counts, the one after it in the same datagram does not.
    fake_ip::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::3")}), done(),
                        newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::4")})}));
    fake_ip::queue(newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::5")}));  // after the dump
    discover();

    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global},
                                                  {"2001:db8::2", global},
                                                  {"2001:db8::6", global},
                                                  {"2001:db8::3", global}}));
    EXPECT_EQ(records(lo), (std::vector<Record>{{"::1", global}}));
    // The buffer grows only when a peek fills it, as far as the largest datagram needs: the
    // second datagram fits what the first needed, the third needs one step more.
    EXPECT_EQ(fake_ip::netlink().reallocSizes, (std::vector<size_t>{256, 512, 768}));
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(*ip), 768u);
    const auto recvs = fake_ip::netlink().recvs;
    // By datagram: 300 bytes need peeks at 256 and 512 and a receive; the next, 88 bytes, a peek
    // and a receive; 600 bytes fill the peek at 512, so another at 768 and a receive follow; the
    // last needs two again. The fifth datagram stays unread.
    ASSERT_EQ(recvs.size(), 3u + 2 + 3 + 2);
    EXPECT_EQ(recvs.back().flags, 0);  // nothing is read after NLMSG_DONE
    EXPECT_TRUE(fake_ip::netlink().log.empty());
}

TEST_F(NetlinkDiscovery, AnErrorMessageEndsTheDump) {
    // The error message stands between two addresses, and a further complete datagram is queued
    // behind it. Only the first address may arrive, which shows that the error ends both the parse
    // and the receive loop.
    fake_ip::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")}), nlmsg::error(EBUSY),
                        newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")})}));
    fake_ip::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::3")}), done()}));
    discover();
    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    // One peek and one consuming receive, both for the first datagram.
    EXPECT_EQ(fake_ip::netlink().recvs.size(), 2u);
    EXPECT_EQ(fake_ip::netlink().closeCalls, 1);
}

TEST_F(NetlinkDiscovery, DropsDatagramsThatDoNotComeFromTheKernel) {
    // The second argument is the sender's port id, 0 being the kernel. Had this datagram been
    // accepted, its end message would have finished the dump before the real answer, and its
    // address would have made a placeholder.
    fake_ip::queue(cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::66")}), done()}), 4242);
    fake_ip::queue(Bytes(2000, 0x41), 77);  // large: must not make the buffer grow
    fake_ip::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")}), done()}), 0);
    discover();

    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_EQ(QelIpTestAccess::table(*ip).count(unknown), 0u);
    EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 2);
    // The 2000 foreign bytes fill the 256-byte peek, which would normally mean another step. The
    // single size shows that the sender is checked before the buffer is enlarged.
    EXPECT_EQ(fake_ip::netlink().reallocSizes, (std::vector<size_t>{256}));
    // Each foreign datagram is peeked once and then consumed, so the next peek sees the next one.
    const auto recvs = fake_ip::netlink().recvs;
    ASSERT_EQ(recvs.size(), 6u);
    EXPECT_EQ(recvs[0].flags, MSG_PEEK);
    EXPECT_EQ(recvs[1].flags, 0);
    EXPECT_EQ(recvs[2].flags, MSG_PEEK);
    EXPECT_EQ(recvs[3].flags, 0);
    EXPECT_TRUE(fake_ip::netlink().log.empty());
}

TEST_F(NetlinkDiscovery, LogsEachFailureAndClosesTheSocket) {
    // 44 + 300 + 20 = 364 bytes, so the buffer must reach 512 and the second realloc is really
    // attempted. The unknown index comes first, so its placeholder tells whether parsing had
    // begun.
    const Bytes reply = cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}),
                             newaddrOfSize(300, "2001:db8::1"), done()});
    const Bytes cutShort = cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}),
                                nlmsg::message(RTM_NEWADDR, Bytes(12, 0), 12), done()});
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*inject)();
        // Refers to one of the two datagrams above, which outlive the table.
        const Bytes& reply;
        std::string log;
        int closes;
        bool parsed;      // the placeholder for `unknown` was made before the failure
        bool bufferGone;  // the object is left without a receive buffer
    };
    // When socket fails there is no descriptor, hence no close; every later failure must still
    // close once. A failed close comes after the whole dump was read, and the length error strikes
    // after the first message, so these two leave the placeholder in the table.
    const Case cases[] = {
        {"socket", [] { fake_ip::failNext("socket", EMFILE); }, reply,
         std::string("Could not create socket for PF_NETLINK: ") + std::strerror(EMFILE), 0, false,
         false},
        {"send", [] { fake_ip::failNext("send", ENOBUFS); }, reply,
         std::string("send call returned with error: ") + std::strerror(ENOBUFS), 1, false, false},
        {"first realloc", [] { fake_ip::failNext("realloc", ENOMEM, 1, "256"); }, reply,
         "realloc failed. ", 1, false, true},
        {"second realloc", [] { fake_ip::failNext("realloc", ENOMEM, 1, "512"); }, reply,
         "realloc failed. ", 1, false, true},
        {"close", [] { fake_ip::failNext("close", EIO); }, reply,
         std::string("Could not close socket: ") + std::strerror(EIO), 1, true, false},
        {"length error", [] { fake_ip::errnoAfterReceive(EPROTO); }, cutShort,
         std::string("buffer length error: ") + std::strerror(EPROTO), 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelIp fresh;
        auto& table = QelIpTestAccess::table(fresh);
        table.clear();
        table.emplace(eth0, QelIfParameter(0, "eth0", IPv4Address()));
        // One entry and the number 1, so a placeholder shows as 2.
        QelIpTestAccess::ifNumber(fresh) = 1;
        arm();
        // Only after arm, which would otherwise clear the injected failure, and after the
        // constructor, which must not be the one to run into it.
        c.inject();
        fake_ip::queue(c.reply);
        QelIpTestAccess::getIPv6AddrData(fresh);

        const auto log = fake_ip::netlink().log;
        // Exactly one line for each failure, and no exception leaves the call: the log is the only
        // report.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].priority, LOG_ERR);
        // The text is passed as an argument and not as the format, so a percent sign in it cannot
        // be taken for a conversion.
        EXPECT_EQ(log[0].format, "%s");
        EXPECT_EQ(log[0].text, c.log);
        EXPECT_EQ(fake_ip::netlink().closeCalls, c.closes);
        EXPECT_EQ(fake_ip::netlink().openFakes, 0);
        EXPECT_EQ(QelIpTestAccess::table(fresh).count(unknown), c.parsed ? 1u : 0u);
        EXPECT_EQ(QelIpTestAccess::ifNumber(fresh), c.parsed ? 2 : 1);
        if (c.bufferGone) {
            // Pointer and size must be cleared together; a size kept without its buffer would make
            // the next call compute its step from memory that is gone.
            EXPECT_EQ(QelIpTestAccess::recvBuffer(fresh), nullptr);
            EXPECT_EQ(QelIpTestAccess::recvBufferSize(fresh), 0u);
        }
    }
}

TEST_F(NetlinkDiscovery, AfterAFailedResizeTheNextCallStartsAgainFromOneStep) {
    // Fails one realloc only, the one to 512 bytes, so the same growth succeeds in the second
    // call.
    fake_ip::failNext("realloc", ENOMEM, 1, "512");
    fake_ip::queue(cat({newaddrOfSize(280, "2001:db8::1"), done()}));
    discover();
    ASSERT_EQ(logTexts(), std::vector<std::string>{"realloc failed. "});
    fake_ip::queue(cat({newaddrOfSize(280, "2001:db8::1"), done()}));
    discover();
    // The failed attempt is recorded too. The second call begins at 256 again, which shows that
    // the size went back to 0; had 256 been kept, it would have begun at 512.
    EXPECT_EQ(fake_ip::netlink().reallocSizes, (std::vector<size_t>{256, 512, 256, 512}));
    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(*ip), 512u);
}

TEST_F(NetlinkDiscovery, AFailedReceiveEndsTheDumpQuietly) {
    fake_ip::queue(newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")}));
    // No NLMSG_DONE follows: the stand-in's next receive fails.
    discover();
    // What was parsed before the receive failed stays in the table; the failure is not undone,
    // logged or thrown, but the socket is still closed.
    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_EQ(fake_ip::netlink().recvs.back().result, -1);
    EXPECT_TRUE(fake_ip::netlink().log.empty());
    EXPECT_EQ(fake_ip::netlink().closeCalls, 1);
}

}  // namespace
