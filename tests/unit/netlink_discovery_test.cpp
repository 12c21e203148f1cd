// getIPv6AddrData against crafted route netlink replies: the netlink stand-in hands out the
// datagrams, records the request, the receives, the buffer growth and the log, and tracks the
// socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netlinkFake.h"
#include "netlinkMessages.h"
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

using Record = std::pair<std::string, int>;  // address text, type

const unsigned int lo = 1;
const unsigned int eth0 = 2;
const unsigned int unknown = 9;  // no entry in the fixture's table

// An RTM_NEWADDR of exactly `size` bytes for eth0, padded out with an attribute of no interest.
Bytes newaddrOfSize(size_t size, const char* addr) {
    const size_t fixed = 24 + 20 + 4;
    return newaddr(eth0, {address(IFA_ADDRESS, addr), Attr{IFA_CACHEINFO, Bytes(size - fixed, 0)}});
}

class NetlinkDiscovery : public ::testing::Test {
  protected:
    // The real host snapshot is taken before the stand-in is armed; its table is then replaced
    // by a known one, so that every case starts from the same two entries.
    void SetUp() override {
        try {
            ip.emplace();
        } catch (const qelIp::QelIpError& e) {
            GTEST_SKIP() << "needs a host whose interface table can be built: " << e.what();
        }
        auto& table = QelIpTestAccess::table(*ip);
        table.clear();
        table.emplace(lo, QelIfParameter(0, "lo", IPv4Address(std::string("127.0.0.1"))));
        table.emplace(eth0, QelIfParameter(1, "eth0", IPv4Address(std::string("10.0.0.2"))));
        QelIpTestAccess::ifNumber(*ip) = 2;
        nlfake::arm();
    }
    void TearDown() override {
        nlfake::disarm();
        // Whatever happened, the operation left no netlink socket open.
        EXPECT_EQ(nlfake::state().openFakes, 0);
    }

    void discover() { QelIpTestAccess::getIPv6AddrData(*ip); }

    std::vector<Record> records(unsigned int index) {
        std::vector<Record> out;
        auto& table = QelIpTestAccess::table(*ip);
        auto it = table.find(index);
        if (it == table.end()) return out;
        for (const QelIpv6AddressInfo& info : it->second.ipv6AddressInfos) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, info.address.inv, text, sizeof text);
            out.emplace_back(text, info.type);
        }
        return out;
    }

    bool hasEntry(unsigned int index) { return QelIpTestAccess::table(*ip).count(index) != 0; }

    std::vector<std::string> logTexts() {
        std::vector<std::string> out;
        for (const auto& line : nlfake::state().log) out.push_back(line.text);
        return out;
    }

    std::optional<QelIp> ip;
};

const int global = QelIpv6AddressInfo::ipv6_addresstype_global_unicast;

TEST_F(NetlinkDiscovery, SendsTheDumpRequestAndClosesTheSocket) {
    nlfake::queue(done());
    discover();

    ASSERT_EQ(nlfake::state().sent.size(), 1u);
    const Bytes& req = nlfake::state().sent[0];
    ASSERT_EQ(req.size(), 24u);
    nlmsghdr n;
    ifaddrmsg r;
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

    EXPECT_EQ(nlfake::state().socketCalls, 1);
    EXPECT_EQ(nlfake::state().closeCalls, 1);
    EXPECT_TRUE(nlfake::state().log.empty());
    // Only NLMSG_DONE: a host without IPv6 addresses leaves the table as it was.
    EXPECT_EQ(QelIpTestAccess::table(*ip).size(), 2u);
    EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 2);
    EXPECT_TRUE(records(eth0).empty());
}

TEST_F(NetlinkDiscovery, AppendsToKnownEntriesAndMakesOnePlaceholderPerUnknownIndex) {
    nlfake::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")}),
                       newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}),
                       newaddr(unknown, {address(IFA_LOCAL, "fe80::9"), label("v9")}), done()}));
    discover();

    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::2", global}}));
    ASSERT_TRUE(hasEntry(unknown));
    const QelIfParameter& made = QelIpTestAccess::table(*ip).at(unknown);
    EXPECT_EQ(made.i, -1);
    EXPECT_EQ(made.ifName, "noname");  // the label does not rename a placeholder
    EXPECT_EQ(made.ipv4Address, IPv4Address());
    EXPECT_EQ(made.ipv4SubnetMask, IPv4Address());
    EXPECT_EQ(made.macAddress, MacAddress());
    EXPECT_EQ(made.mtu, 0);
    EXPECT_EQ(made.ifFlags, 0);
    EXPECT_FALSE(made.ipV6);
    EXPECT_EQ(records(unknown),
              (std::vector<Record>{
                  {"2001:db8::9", global},
                  {"fe80::9", QelIpv6AddressInfo::ipv6_addresstype_link_local_unicast}}));
    EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 3);
    EXPECT_TRUE(nlfake::state().log.empty());

    // A later call appends again, duplicates included, and makes no second placeholder.
    nlfake::queue(cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}), done()}));
    discover();
    EXPECT_EQ(records(unknown).size(), 3u);
    EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 3);
}

TEST_F(NetlinkDiscovery, TypesARecordByItsAttributeKindNotByItsAddress) {
    struct Case {
        unsigned short rtaType;
        int type;  // -1: no record
    } cases[] = {
        {IFA_ADDRESS, global},
        {IFA_LOCAL, QelIpv6AddressInfo::ipv6_addresstype_link_local_unicast},
        {IFA_BROADCAST, QelIpv6AddressInfo::ipv6_addresstype_broadcast},
        {IFA_ANYCAST, QelIpv6AddressInfo::ipv6_addresstype_anycast},
        {IFA_CACHEINFO, -1},
        {IFA_MULTICAST, -1},
        {IFA_FLAGS, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtaType);
        QelIpTestAccess::table(*ip).at(eth0).ipv6AddressInfos.clear();
        nlfake::queue(cat({newaddr(eth0, {address(c.rtaType, "fe80::1")}), done()}));
        discover();
        const auto& infos = QelIpTestAccess::table(*ip).at(eth0).ipv6AddressInfos;
        if (c.type < 0) {
            EXPECT_TRUE(infos.empty());
            continue;
        }
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(records(eth0)[0], Record("fe80::1", c.type));
        EXPECT_EQ(infos[0].source, QelIpv6AddressInfo::ipv6_address_source_unknown);
        EXPECT_EQ(infos[0].prefixLength, 0u);
    }
    EXPECT_TRUE(nlfake::state().log.empty());
}

TEST_F(NetlinkDiscovery, LabelNamesOnlyAnEntryWithoutName) {
    const unsigned int nameless = 5;
    QelIpTestAccess::table(*ip).emplace(nameless, QelIfParameter(2, "", IPv4Address()));
    // A label without its NUL must not be read beyond its attribute.
    nlfake::queue(cat({newaddr(eth0, {label("other")}),
                       newaddr(nameless, {Attr{IFA_LABEL, Bytes{'v', '5', 'x'}, 6}}), done()}));
    discover();
    EXPECT_EQ(QelIpTestAccess::table(*ip).at(eth0).ifName, "eth0");
    EXPECT_EQ(QelIpTestAccess::table(*ip).at(nameless).ifName, "v5");
    EXPECT_TRUE(records(nameless).empty());
}

// Malformed and borderline replies: one kernel datagram, then a separate NLMSG_DONE.
TEST_F(NetlinkDiscovery, StaysWithinTheReceivedBytes) {
    nlfake::errnoAfterReceive(EPROTO);
    const std::string lengthError = std::string("buffer length error: ") + std::strerror(EPROTO);
    const Bytes a1 = newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")});
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<std::string> expected;  // eth0's addresses afterwards
        std::string log;
    } cases[] = {
        {"nlmsg_len 12 stops the parse, earlier records stay",
         cat({a1, nlmsg::message(RTM_NEWADDR, Bytes(12, 0), 12),
              newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")})}),
         {"2001:db8::1"},
         lengthError},
        {"nlmsg_len beyond the received bytes",
         cat({a1, newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}, 200)}),
         {"2001:db8::1"},
         lengthError},
        {"a trailing run of 16 bytes is not parsed",
         cat({a1, nlmsg::message(RTM_NEWADDR, Bytes(), 40)}),
         {"2001:db8::1"},
         ""},
        {"a trailing run of 4 bytes is not parsed",
         cat({a1, Bytes{0xff, 0xff, 0xff, 0xff}}),
         {"2001:db8::1"},
         ""},
        {"rta_len below 4 ends the walk",
         newaddr(eth0, {Attr{IFA_ADDRESS, nlmsg::addr6("2001:db8::1"), 3},
                        address(IFA_ADDRESS, "2001:db8::2")}),
         {},
         ""},
        {"rta_len 0 ends the walk",
         newaddr(eth0, {Attr{IFA_ADDRESS, nlmsg::addr6("2001:db8::1"), 0},
                        address(IFA_ADDRESS, "2001:db8::2")}),
         {},
         ""},
        {"rta_len beyond the message ends the walk, earlier attributes stay",
         newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1"),
                        Attr{IFA_ADDRESS, nlmsg::addr6("2001:db8::2"), 64}}),
         {"2001:db8::1"},
         ""},
        {"an address attribute too short for an address adds nothing",
         newaddr(eth0, {Attr{IFA_ADDRESS, Bytes(8, 0x20)}, address(IFA_LOCAL, "2001:db8::2")}),
         {"2001:db8::2"},
         ""},
        {"RTM_NEWADDR too short for its ifaddrmsg is passed over",
         cat({nlmsg::message(RTM_NEWADDR, Bytes(4, unknown)), a1}),
         {"2001:db8::1"},
         ""},
        {"an unaligned nlmsg_len is rounded up to the next message",
         cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1"), Attr{IFA_FLAGS, Bytes(1, 0)}},
                      49),
              newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")})}),
         {"2001:db8::1", "2001:db8::2"},
         ""},
        {"other message types are passed over",
         cat({nlmsg::message(RTM_NEWLINK, Bytes(16, 0)), a1}),
         {"2001:db8::1"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlfake::arm();
        nlfake::errnoAfterReceive(EPROTO);
        QelIpTestAccess::table(*ip).at(eth0).ipv6AddressInfos.clear();
        nlfake::queue(c.datagram);
        nlfake::queue(done());
        discover();
        std::vector<std::string> got;
        for (const Record& r : records(eth0)) got.push_back(r.first);
        EXPECT_EQ(got, c.expected);
        EXPECT_FALSE(hasEntry(unknown));
        EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 2);
        EXPECT_EQ(logTexts(),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
        EXPECT_EQ(nlfake::state().closeCalls, 1);
        EXPECT_EQ(nlfake::state().openFakes, 0);
    }
}

TEST_F(NetlinkDiscovery, GrowsThePeekBufferInStepsOf256) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> reallocs;
    } cases[] = {
        {"300 bytes take two steps", 300, {256, 512}},
        {"exactly 256 bytes may be cut, so one step more", 256, {256, 512}},
        {"100 bytes fit the first step", 100, {256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelIp fresh;
        nlfake::arm();
        const Bytes d = cat({newaddrOfSize(c.size - 20, "2001:db8::1"), done()});
        ASSERT_EQ(d.size(), c.size);
        nlfake::queue(d);
        QelIpTestAccess::getIPv6AddrData(fresh);
        EXPECT_EQ(nlfake::state().reallocSizes, c.reallocs);
        EXPECT_EQ(QelIpTestAccess::recvBufferSize(fresh), c.reallocs.back());
        // Each step peeks the whole buffer; the datagram is consumed once it fits.
        const auto& recvs = nlfake::state().recvs;
        ASSERT_EQ(recvs.size(), c.reallocs.size() + 1);
        for (size_t k = 0; k < c.reallocs.size(); ++k) {
            EXPECT_EQ(recvs[k].length, c.reallocs[k]);
            EXPECT_EQ(recvs[k].flags, MSG_PEEK);
        }
        EXPECT_EQ(recvs.back().flags, 0);
        EXPECT_EQ(recvs.back().result, static_cast<long>(c.size));
        EXPECT_TRUE(nlfake::state().log.empty());
    }
}

TEST_F(NetlinkDiscovery, ASecondCallStartsOneStepAboveTheLast) {
    nlfake::queue(cat({newaddrOfSize(280, "2001:db8::1"), done()}));
    discover();
    ASSERT_EQ(QelIpTestAccess::recvBufferSize(*ip), 512u);
    nlfake::queue(done());
    discover();
    EXPECT_EQ(nlfake::state().reallocSizes, (std::vector<size_t>{256, 512, 768}));
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(*ip), 768u);
}

TEST_F(NetlinkDiscovery, ReadsEveryDatagramUntilTheEndOfTheDump) {
    nlfake::queue(newaddrOfSize(300, "2001:db8::1"));
    nlfake::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")}),
                       newaddr(lo, {address(IFA_ADDRESS, "::1")})}));
    nlfake::queue(newaddrOfSize(600, "2001:db8::6"));
    nlfake::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::3")}), done(),
                       newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::4")})}));
    nlfake::queue(newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::5")}));  // after the dump
    discover();

    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global},
                                                  {"2001:db8::2", global},
                                                  {"2001:db8::6", global},
                                                  {"2001:db8::3", global}}));
    EXPECT_EQ(records(lo), (std::vector<Record>{{"::1", global}}));
    // The buffer grows only when a peek fills it, as far as the largest datagram needs: the
    // second datagram fits what the first needed, the third needs one step more.
    EXPECT_EQ(nlfake::state().reallocSizes, (std::vector<size_t>{256, 512, 768}));
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(*ip), 768u);
    const auto& recvs = nlfake::state().recvs;
    ASSERT_EQ(recvs.size(), 3u + 2 + 3 + 2);
    EXPECT_EQ(recvs.back().flags, 0);  // nothing is read after NLMSG_DONE
    EXPECT_TRUE(nlfake::state().log.empty());
}

TEST_F(NetlinkDiscovery, AnErrorMessageEndsTheDump) {
    nlfake::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")}), nlmsg::error(EBUSY),
                       newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::2")})}));
    nlfake::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::3")}), done()}));
    discover();
    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_EQ(nlfake::state().recvs.size(), 2u);
    EXPECT_EQ(nlfake::state().closeCalls, 1);
}

TEST_F(NetlinkDiscovery, DropsDatagramsThatDoNotComeFromTheKernel) {
    nlfake::queue(cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::66")}), done()}), 4242);
    nlfake::queue(Bytes(2000, 0x41), 77);  // large: must not make the buffer grow
    nlfake::queue(cat({newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")}), done()}), 0);
    discover();

    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_FALSE(hasEntry(unknown));
    EXPECT_EQ(QelIpTestAccess::ifNumber(*ip), 2);
    EXPECT_EQ(nlfake::state().reallocSizes, (std::vector<size_t>{256}));
    // Each foreign datagram is peeked once and then consumed, so the next peek sees the next one.
    const auto& recvs = nlfake::state().recvs;
    ASSERT_EQ(recvs.size(), 6u);
    EXPECT_EQ(recvs[0].flags, MSG_PEEK);
    EXPECT_EQ(recvs[1].flags, 0);
    EXPECT_EQ(recvs[2].flags, MSG_PEEK);
    EXPECT_EQ(recvs[3].flags, 0);
    EXPECT_TRUE(nlfake::state().log.empty());
}

TEST_F(NetlinkDiscovery, LogsEachFailureAndClosesTheSocket) {
    struct Case {
        const char* name;
        void (*inject)();
        std::string log;
        int closes;
    } cases[] = {
        {"socket", [] { nlfake::failSocket(EMFILE); },
         std::string("Could not create socket for PF_NETLINK: ") + std::strerror(EMFILE), 0},
        {"send", [] { nlfake::failSend(ENOBUFS); },
         std::string("send call returned with error: ") + std::strerror(ENOBUFS), 1},
        {"first realloc", [] { nlfake::failReallocNumber(1); }, "realloc failed. ", 1},
        {"second realloc", [] { nlfake::failReallocNumber(2); }, "realloc failed. ", 1},
        {"close", [] { nlfake::failClose(EIO); },
         std::string("Could not close socket: ") + std::strerror(EIO), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelIp fresh;
        auto& table = QelIpTestAccess::table(fresh);
        table.clear();
        table.emplace(eth0, QelIfParameter(0, "eth0", IPv4Address()));
        QelIpTestAccess::ifNumber(fresh) = 1;
        nlfake::arm();
        c.inject();
        nlfake::queue(cat({newaddr(unknown, {address(IFA_ADDRESS, "2001:db8::9")}),
                           newaddrOfSize(300, "2001:db8::1"), done()}));
        QelIpTestAccess::getIPv6AddrData(fresh);

        const auto& log = nlfake::state().log;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].priority, LOG_ERR);
        EXPECT_EQ(log[0].format, "%s");
        EXPECT_EQ(log[0].text, c.log);
        EXPECT_EQ(nlfake::state().closeCalls, c.closes);
        EXPECT_EQ(nlfake::state().openFakes, 0);
        const bool parsed = std::string(c.name) == "close";
        EXPECT_EQ(QelIpTestAccess::table(fresh).count(unknown), parsed ? 1u : 0u);
        EXPECT_EQ(QelIpTestAccess::ifNumber(fresh), parsed ? 2 : 1);
        if (std::string(c.name).find("realloc") != std::string::npos) {
            // The old buffer is gone; the object is as after construction.
            EXPECT_EQ(QelIpTestAccess::recvBuffer(fresh), nullptr);
            EXPECT_EQ(QelIpTestAccess::recvBufferSize(fresh), 0u);
        }
    }
}

TEST_F(NetlinkDiscovery, AfterAFailedResizeTheNextCallStartsAgainFromOneStep) {
    nlfake::failReallocNumber(2);
    nlfake::queue(cat({newaddrOfSize(280, "2001:db8::1"), done()}));
    discover();
    ASSERT_EQ(logTexts(), std::vector<std::string>{"realloc failed. "});
    nlfake::queue(cat({newaddrOfSize(280, "2001:db8::1"), done()}));
    discover();
    EXPECT_EQ(nlfake::state().reallocSizes, (std::vector<size_t>{256, 512, 256, 512}));
    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(*ip), 512u);
}

TEST_F(NetlinkDiscovery, AFailedReceiveEndsTheDumpQuietly) {
    nlfake::queue(newaddr(eth0, {address(IFA_ADDRESS, "2001:db8::1")}));
    // No NLMSG_DONE follows: the stand-in's next receive fails.
    discover();
    EXPECT_EQ(records(eth0), (std::vector<Record>{{"2001:db8::1", global}}));
    EXPECT_EQ(nlfake::state().recvs.back().result, -1);
    EXPECT_TRUE(nlfake::state().log.empty());
    EXPECT_EQ(nlfake::state().closeCalls, 1);
}

}  // namespace
