// The interface table against the host's own kernel, with the C library calls of the inventory
// faulted or answered by the stand-in (tests/fakes/fake_ip.h).
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "expect_throw.h"
#include "fake_ip.h"
#include "qelIp.h"
#include "qelIpTestAccess.h"

using qelIp::QelIfParameter;
using qelIp::QelIp;
using qelIp::QelIpError;
using qelIp::QelIpTestAccess;
using qelIp::QelIpv6AddressInfo;

namespace {

const int kRecord = static_cast<int>(sizeof(struct ifreq));

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Empty when this namespace's lo carries 127.0.0.1/8, as the kernel's own answers below expect;
// otherwise why not (an `unshare -rn` namespace has lo down and without an address).
std::string loopbackMissing() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string("getifaddrs failed: ") + std::strerror(errno);
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET ||
            std::strcmp(it->ifa_name, "lo") != 0)
            continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        found = a->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && m &&
                m->sin_addr.s_addr == htonl(0xFF000000u);
    }
    freeifaddrs(list);
    return found ? "" : "needs lo with 127.0.0.1/8 in this network namespace";
}

#define NEEDS_LOOPBACK()                               \
    do {                                               \
        const std::string missing = loopbackMissing(); \
        if (!missing.empty()) GTEST_SKIP() << missing; \
    } while (0)

class IpTable : public ::testing::Test {
  protected:
    void SetUp() override { fake_ip::reset(); }
    void TearDown() override { fake_ip::reset(); }
};

unsigned int indexOf(QelIp& ip, const std::string& name) {
    for (const auto& e : QelIpTestAccess::table(ip))
        if (e.second.ifName == name) return e.first;
    return 0;
}

}  // namespace

// Each failure of construction: the exact message, and no descriptor left
// behind. Leaked blocks show in the LeakSanitizer and valgrind runs of this test.
TEST_F(IpTable, ConstructionFailuresReleaseEverything) {
    struct Case {
        void (*arm)();
        std::string message;
    };
    const Case cases[] = {
        {[] { fake_ip::failNext("socket", EACCES); }, "Could not create socket: Permission denied"},
        {[] { fake_ip::failNext("socket", EMFILE); },
         "Could not create socket: Too many open files"},
        {[] { fake_ip::failNext("realloc", ENOMEM, 1, std::to_string(11 * sizeof(struct ifreq))); },
         "realloc failed. "},
        // The second growth step fails: the first buffer must still be freed.
        {[] {
             fake_ip::setListing("lo*11");
             fake_ip::failNext("realloc", ENOMEM, 1, std::to_string(12 * sizeof(struct ifreq)));
         },
         "realloc failed. "},
        {[] { fake_ip::failNext("SIOCGIFCONF", EINVAL); }, "SIOCGIFCONF failed: Invalid argument"},
        {[] {
             fake_ip::setListing("lo*11");
             fake_ip::failNext("SIOCGIFCONF", EFAULT, 1, "2");
         },
         "SIOCGIFCONF failed: Bad address"},
        {[] { fake_ip::failNext("getifaddrs", ENOMEM); },
         "call of getifaddrs failed: Cannot allocate memory"},
        {[] {
             fake_ip::setListing("lo*3,zz/10.0.0.1");
             fake_ip::failNext("getifaddrs", ENOBUFS);
         },
         "call of getifaddrs failed: No buffer space available"},
    };
    for (const Case& c : cases) {
        fake_ip::reset();
        c.arm();
        const int fds = openDescriptors();
        EXPECT_THROW_MSG(QelIp ip, QelIpError, c.message);
        EXPECT_EQ(openDescriptors(), fds) << c.message;
    }
}

// Requests per listing size: one record of room past each full answer up to
// the cap, then the kernel's own length for whatever is left.
TEST_F(IpTable, ListingGrowth) {
    NEEDS_LOOPBACK();
    struct Case {
        int records;
        int requests;
        int lengthProbes;
    };
    const Case cases[] = {
        {0, 1, 0},    {1, 1, 0},     {10, 1, 0},    {11, 2, 0},     {12, 3, 0},
        {100, 91, 0}, {512, 503, 0}, {513, 504, 1}, {1000, 504, 1},
    };
    for (const Case& c : cases) {
        fake_ip::reset();
        fake_ip::setListing("lo*" + std::to_string(c.records));
        QelIp ip;
        const fake_ip::ListingCounts counts = fake_ip::listingCounts();
        EXPECT_EQ(counts.requests, c.requests) << c.records << " records";
        EXPECT_EQ(counts.lengthProbes, c.lengthProbes) << c.records << " records";
        const struct ifconf& conf = QelIpTestAccess::conf(ip);
        EXPECT_EQ(conf.ifc_len, c.records * kRecord) << "every record read";
        EXPECT_GT(counts.lastLength, c.records * kRecord) << "room for one more";
        // Every record names lo: the first is the entry, the rest are passed over.
        EXPECT_EQ(ip.getIfNumber(), c.records ? 1 : 0);
        if (c.records) {
            unsigned int lo = indexOf(ip, "lo");
            ASSERT_NE(lo, 0u);
            EXPECT_EQ(QelIpTestAccess::table(ip).at(lo).i, 0);
            EXPECT_EQ(std::string(ip.getIpv4Address(lo)), "127.0.0.1");
            EXPECT_TRUE(ip.isLoopback(lo));
        }
    }
}

// A record whose index request fails leaves a gap; later records keep their
// own positions, and a further record of a listed interface adds nothing.
TEST_F(IpTable, SkippedAndRepeatedRecords) {
    NEEDS_LOOPBACK();
    fake_ip::setListing("lo/127.0.0.1,zz/10.9.9.9,lo/127.0.0.2,lo/127.0.0.3");
    fake_ip::failNext("SIOCGIFINDEX", ENODEV, fake_ip::always, "127.0.0.1");
    QelIp ip;
    EXPECT_EQ(ip.getIfNumber(), 1);
    auto& table = QelIpTestAccess::table(ip);
    ASSERT_EQ(table.size(), 1u);
    const QelIfParameter& lo = table.begin()->second;
    EXPECT_EQ(lo.i, 2);
    EXPECT_EQ(lo.ifName, "lo");
    EXPECT_EQ(std::string(lo.ipv4Address), "127.0.0.2");
    EXPECT_STREQ(QelIpTestAccess::conf(ip).ifc_req[lo.i].ifr_name, "lo");
    EXPECT_EQ(std::string(lo.ipv4SubnetMask), "255.0.0.0");
    EXPECT_GT(lo.mtu, 0);
}

// A failing per-record request leaves its own field at zero and touches no other.
TEST_F(IpTable, AFailingRecordRequestLeavesItsFieldAtZero) {
    NEEDS_LOOPBACK();
    fake_ip::setListing("lo/127.0.0.1");
    QelIp whole;
    const QelIfParameter all = QelIpTestAccess::table(whole).begin()->second;
    ASSERT_GT(all.mtu, 0);
    ASSERT_EQ(std::string(all.ipv4SubnetMask), "255.0.0.0");
    ASSERT_NE(all.ifFlags, 0);

    struct Case {
        const char* request;
        const char* what;
        void (*zero)(QelIfParameter&);
    };
    const Case cases[] = {
        {"SIOCGIFMTU", "MTU", [](QelIfParameter& p) { p.mtu = 0; }},
        {"SIOCGIFHWADDR", "hardware address",
         [](QelIfParameter& p) { p.macAddress = MacAddress(); }},
        {"SIOCGIFNETMASK", "netmask", [](QelIfParameter& p) { p.ipv4SubnetMask = IPv4Address(); }},
        {"SIOCGIFBRDADDR", "broadcast address",
         [](QelIfParameter& p) { p.ipv4BroadcastAddress = IPv4Address(); }},
        {"SIOCGIFFLAGS", "flags", [](QelIfParameter& p) { p.ifFlags = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ip::failNext(c.request, ENODEV, fake_ip::always, "lo");
        QelIp ip;
        ASSERT_EQ(ip.getIfNumber(), 1);
        const QelIfParameter& got = QelIpTestAccess::table(ip).begin()->second;
        QelIfParameter want = all;
        c.zero(want);
        EXPECT_EQ(got.mtu, want.mtu);
        EXPECT_EQ(std::string(got.macAddress), std::string(want.macAddress));
        EXPECT_EQ(std::string(got.ipv4SubnetMask), std::string(want.ipv4SubnetMask));
        EXPECT_EQ(std::string(got.ipv4BroadcastAddress), std::string(want.ipv4BroadcastAddress));
        EXPECT_EQ(got.ifFlags, want.ifFlags);
        EXPECT_EQ(std::string(got.ipv4Address), "127.0.0.1");
        fake_ip::stopFailing(c.request);
    }
}

TEST_F(IpTable, FlagRefreshFailureClearsTheFlags) {
    NEEDS_LOOPBACK();
    QelIp ip;
    unsigned int lo = indexOf(ip, "lo");
    ASSERT_NE(lo, 0u);
    EXPECT_TRUE(ip.isLoopback(lo));
    fake_ip::failNext("SIOCGIFFLAGS", ENODEV, fake_ip::always, "lo");
    EXPECT_FALSE(ip.isUp(lo));
    EXPECT_EQ(QelIpTestAccess::table(ip).at(lo).ifFlags, 0);
    EXPECT_FALSE(ip.isLoopback(lo)) << "isLoopback reads the refreshed flags";
    fake_ip::stopFailing("SIOCGIFFLAGS");
    EXPECT_TRUE(ip.isUp(lo));
    EXPECT_TRUE(ip.isLoopback(lo));
}

TEST_F(IpTable, FlagsFailingAtConstructionLeaveZero) {
    NEEDS_LOOPBACK();
    fake_ip::failNext("SIOCGIFFLAGS", ENODEV, fake_ip::always, "lo");
    QelIp ip;
    unsigned int lo = indexOf(ip, "lo");
    ASSERT_NE(lo, 0u);
    EXPECT_FALSE(ip.isLoopback(lo));
    EXPECT_EQ(std::string(ip.getIpv4Address(lo)), "127.0.0.1") << "the entry is still made";
    // Readable again, but isLoopback keeps the snapshot's flags until isUp refreshes them.
    fake_ip::stopFailing("SIOCGIFFLAGS");
    EXPECT_FALSE(ip.isLoopback(lo));
    EXPECT_TRUE(ip.isUp(lo));
    EXPECT_TRUE(ip.isLoopback(lo));
}

// The interface-address list: which entry an item goes to, and what it records there.
TEST_F(IpTable, Ipv6ItemsOfTheAddressList) {
    NEEDS_LOOPBACK();
    // Two records named x under the indexes 7 and 3: items for x go to 3, the first in index
    // order, although its record comes second. lo's unspecified item sets the flag only.
    fake_ip::setListing("lo/127.0.0.1,x/10.0.0.7#7,x/10.0.0.3#3,y/10.0.0.5#5");
    fake_ip::setAddressList(
        "lo/::/0,x/fe80::1/64,x/::ffff:10.0.0.1/96,x/::10.0.0.1/96,"
        "x/ff02::1/8,x/2001:db8::1/127,zz/2001:db8::9/64");
    QelIp ip;
    const auto& table = QelIpTestAccess::table(ip);
    ASSERT_EQ(table.size(), 4u);
    unsigned int lo = indexOf(ip, "lo");
    ASSERT_NE(lo, 0u);
    EXPECT_TRUE(table.at(lo).ipV6);
    EXPECT_TRUE(table.at(lo).ipv6AddressInfos.empty()) << "the unspecified address is no record";

    const auto& x = table.at(3).ipv6AddressInfos;
    struct Want {
        const char* address;
        unsigned int prefix;
        QelIpv6AddressInfo::IPv6AddressType type;
    } want[] = {
        {"fe80::1", 64, QelIpv6AddressInfo::ipv6_addresstype_link_local_unicast},
        {"::ffff:10.0.0.1", 96, QelIpv6AddressInfo::ipv6_addresstype_v4_mapped},
        {"::10.0.0.1", 96, QelIpv6AddressInfo::ipv6_addresstype_v4_compatible},
        {"ff02::1", 8, QelIpv6AddressInfo::ipv6_addresstype_multicast},
        {"2001:db8::1", 127, QelIpv6AddressInfo::ipv6_addresstype_global_unicast},
    };
    ASSERT_EQ(x.size(), std::size(want));
    for (size_t k = 0; k < x.size(); ++k) {
        SCOPED_TRACE(want[k].address);
        EXPECT_TRUE(x[k].address == IPv6Address(std::string(want[k].address)));
        EXPECT_EQ(x[k].prefixLength, want[k].prefix);
        EXPECT_EQ(x[k].type, want[k].type);
        EXPECT_EQ(x[k].source, QelIpv6AddressInfo::ipv6_address_source_unknown);
    }
    EXPECT_TRUE(table.at(3).ipV6);
    EXPECT_FALSE(table.at(7).ipV6);
    EXPECT_TRUE(table.at(7).ipv6AddressInfos.empty());
    EXPECT_FALSE(table.at(5).ipV6) << "y has no item";
}

// Finding the entry of an item costs the same however large the table: the address-list part
// of the snapshot grows with the number of items, not with items times entries. Counted in
// the code under test's string comparisons (the stand-in's), so a busy machine changes nothing.
TEST_F(IpTable, Ipv6ItemsCostNoWalkOfTheTable) {
    const int n = 1000;
    const std::string count = std::to_string(n);
    long work[2] = {0, 0};  // without items, with one on each interface
    for (const bool items : {false, true}) {
        fake_ip::reset();
        fake_ip::setListing("v+" + count + "#100");
        fake_ip::setAddressList(items ? "v+" + count + "/2001:db8::1/64" : "");
        fake_ip::countComparisons(true);
        QelIp ip;
        fake_ip::countComparisons(false);
        ASSERT_EQ(ip.getIfNumber(), n);
        work[items] = fake_ip::comparisons();
    }
    // A lookup takes a few comparisons per item (2 here); a walk of the table per item takes
    // 500 on average.
    EXPECT_LT(work[1] - work[0], 20L * n)
        << n << " interfaces: " << work[0] << " comparisons without items, " << work[1] << " with";
}

TEST_F(IpTable, LookupRuleDefaults) {
    NEEDS_LOOPBACK();
    QelIp ip;
    unsigned int missing = 1;
    while (QelIpTestAccess::table(ip).count(missing)) ++missing;
    for (unsigned int index : {0u, missing, 0xFFFFFFFFu}) {
        EXPECT_EQ(ip.getIndex(index), -1);
        EXPECT_EQ(ip.getName(index), "");
        EXPECT_EQ(std::string(ip.getIpv4Address(index)), "0.0.0.0");
        EXPECT_EQ(std::string(ip.getIpv4SubnetMask(index)), "0.0.0.0");
        EXPECT_EQ(std::string(ip.getIpv4BroadcastAddress(index)), "0.0.0.0");
        EXPECT_EQ(std::string(ip.getMacAddress(index)), "00:00:00:00:00:00");
        EXPECT_FALSE(ip.supportsIpv6(index));
        EXPECT_EQ(ip.getNumberOfIpv6Addresses(index), 0u);
        EXPECT_FALSE(static_cast<bool>(ip.getIpv6AddressInfo(index, 0)));
        EXPECT_EQ(ip.getMtu(index), 0);
        EXPECT_FALSE(ip.isUp(index));
        EXPECT_FALSE(ip.isRunning(index));
        EXPECT_FALSE(ip.isLoopback(index));
    }
    unsigned int lo = indexOf(ip, "lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(ip.getIndex(lo), static_cast<int>(lo));
    EXPECT_FALSE(static_cast<bool>(ip.getIpv6AddressInfo(lo, 1000)));
    // An entry without a record (as the netlink discovery makes) is never refreshed.
    QelIfParameter placeholder(-1, "noname", IPv4Address());
    placeholder.ifFlags = qelIp::iff_up;
    QelIpTestAccess::table(ip).emplace(missing, placeholder);
    EXPECT_TRUE(ip.isUp(missing));
}

// The walk of ifshow: every index the table holds, in ascending order, then 0.
TEST_F(IpTable, NextIndexWalksTheTableAlone) {
    fake_ip::setListing("a/10.0.0.1#2000000000,b/10.0.0.2#3,c/10.0.0.3#1,d/10.0.0.4#4294967295");
    QelIp ip;
    std::vector<unsigned int> walked;
    for (unsigned int i = ip.nextIndex(0); i != 0; i = ip.nextIndex(i)) walked.push_back(i);
    EXPECT_EQ(walked, (std::vector<unsigned int>{1, 3, 2000000000u, 4294967295u}));
    EXPECT_EQ(ip.nextIndex(2), 3u);
    EXPECT_EQ(ip.nextIndex(4294967295u), 0u);
}

namespace {
QelIpv6AddressInfo v6(const char* text) {
    QelIpv6AddressInfo info;
    info.address = IPv6Address(std::string(text));
    return info;
}
}  // namespace

TEST(QelIfParameter, Equality) {
    QelIfParameter base(0, "eth0", IPv4Address(std::string("10.0.0.1")));
    base.ipv4SubnetMask = std::string("255.255.255.0");
    base.ipv4BroadcastAddress = std::string("10.0.0.255");
    const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    base.macAddress = mac;
    base.ipv6AddressInfos = {v6("fe80::1"), v6("2001:db8::1")};

    struct Case {
        const char* what;
        void (*change)(QelIfParameter&);
        bool equal;
    };
    const Case cases[] = {
        {"unchanged", [](QelIfParameter&) {}, true},
        {"position, MTU, flags, ipV6",
         [](QelIfParameter& p) {
             p.i = 7;
             p.mtu = 9000;
             p.ifFlags = 1;
             p.ipV6 = true;
         },
         true},
        {"IPv6 in other order, other prefix",
         [](QelIfParameter& p) {
             p.ipv6AddressInfos = {v6("2001:db8::1"), v6("fe80::1")};
             p.ipv6AddressInfos[0].prefixLength = 64;
         },
         true},
        {"name", [](QelIfParameter& p) { p.ifName = "eth1"; }, false},
        {"name prefix", [](QelIfParameter& p) { p.ifName = "eth"; }, false},
        {"address", [](QelIfParameter& p) { p.ipv4Address = std::string("10.0.0.2"); }, false},
        {"mask", [](QelIfParameter& p) { p.ipv4SubnetMask = std::string("255.255.0.0"); }, false},
        {"broadcast", [](QelIfParameter& p) { p.ipv4BroadcastAddress = std::string("10.0.0.254"); },
         false},
        {"MAC last byte", [](QelIfParameter& p) { p.macAddress.v[5] = 2; }, false},
        {"IPv6 address", [](QelIfParameter& p) { p.ipv6AddressInfos[1] = v6("2001:db8::2"); },
         false},
        // The other side's list is searched for ours: extra addresses there do not count.
        {"one more IPv6 on the right",
         [](QelIfParameter& p) { p.ipv6AddressInfos.push_back(v6("::1")); }, true},
        {"one IPv6 fewer on the right", [](QelIfParameter& p) { p.ipv6AddressInfos.pop_back(); },
         false},
    };
    for (const Case& c : cases) {
        QelIfParameter other(base);
        c.change(other);
        EXPECT_EQ(base == other, c.equal) << c.what;
        EXPECT_EQ(base != other, !c.equal) << c.what;
    }
    // A duplicate needs a partner of its own.
    QelIfParameter twice(base), once(base);
    twice.ipv6AddressInfos = {v6("fe80::1"), v6("fe80::1")};
    once.ipv6AddressInfos = {v6("fe80::1")};
    EXPECT_FALSE(twice == once);
    EXPECT_TRUE(once == twice);
}

TEST_F(IpTable, SnapshotEquality) {
    NEEDS_LOOPBACK();
    QelIp a, b;
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    unsigned int lo = indexOf(a, "lo");
    ASSERT_NE(lo, 0u);

    // b's lo lacks an address that a's lo holds: a == b, but not b == a.
    QelIpTestAccess::table(a).at(lo).ipv6AddressInfos.push_back(v6("2001:db8::99"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(b == a);
    EXPECT_TRUE(b != a);

    // Indexes do not count: the same entry under another key still pairs up.
    QelIp c;
    auto& table = QelIpTestAccess::table(c);
    QelIfParameter moved = table.at(lo);
    table.erase(lo);
    unsigned int key = 1000000;
    while (table.count(key)) ++key;
    table.emplace(key, moved);
    EXPECT_TRUE(b == c);
    EXPECT_TRUE(c == b);

    // A changed field on either side breaks it.
    table.at(key).ipv4Address = std::string("127.0.0.9");
    EXPECT_FALSE(b == c);
    EXPECT_FALSE(c == b);
}
