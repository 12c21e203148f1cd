// The interface table against the host's own kernel, with the C library calls
// of the inventory faulted by the preloaded stand-in (tests/fakes/ipfake.cpp).
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <valgrind/valgrind.h>

#include <cstring>
#include <string>

#include "qelIp.h"

#ifdef __SANITIZE_ADDRESS__
// The stand-in is preloaded ahead of the ASan runtime on purpose.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }
#endif

namespace qelIp {
struct QelIpTestAccess {
    static std::map<unsigned int, QelIfParameter>& table(QelIp& ip) { return ip.ifParameters; }
    static const struct ifconf& conf(const QelIp& ip) { return ip.ifconf; }
};
}  // namespace qelIp

using qelIp::QelIfParameter;
using qelIp::QelIp;
using qelIp::QelIpError;
using qelIp::QelIpTestAccess;
using qelIp::QelIpv6AddressInfo;

namespace {

const int kRecord = static_cast<int>(sizeof(struct ifreq));

template <typename F>
F fakeFn(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

class IpTable : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fakeFn<int (*)()>("qel_ipfake_ifconf_calls"))
            GTEST_SKIP() << "needs the ipfake stand-in preloaded (run through ctest)";
        for (const char* v :
             {"QEL_IPFAKE_SOCKET", "QEL_IPFAKE_REALLOC", "QEL_IPFAKE_IFCONF", "QEL_IPFAKE_LISTING",
              "QEL_IPFAKE_IFINDEX", "QEL_IPFAKE_IFFLAGS", "QEL_IPFAKE_GETIFADDRS"})
            unsetenv(v);
        fakeFn<void (*)()>("qel_ipfake_reset")();
    }
    void TearDown() override { SetUp(); }

    static int ifconfCalls() { return fakeFn<int (*)()>("qel_ipfake_ifconf_calls")(); }
    static int ifconfNullCalls() { return fakeFn<int (*)()>("qel_ipfake_ifconf_null_calls")(); }
    static int ifconfLastLength() { return fakeFn<int (*)()>("qel_ipfake_ifconf_last_length")(); }
};

unsigned int indexOf(QelIp& ip, const std::string& name) {
    for (auto& e : QelIpTestAccess::table(ip))
        if (e.second.ifName == name) return e.first;
    return 0;
}

}  // namespace

// Each failure of construction: the exact message, and no descriptor left
// behind. Leaked blocks show in the LeakSanitizer and valgrind runs of this test.
TEST_F(IpTable, ConstructionFailuresReleaseEverything) {
    const std::string r11 = std::to_string(11 * kRecord), r12 = std::to_string(12 * kRecord);
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string message;
    } cases[] = {
        {{{"QEL_IPFAKE_SOCKET", "13"}}, "Could not create socket: Permission denied"},
        {{{"QEL_IPFAKE_SOCKET", "24"}}, "Could not create socket: Too many open files"},
        {{{"QEL_IPFAKE_REALLOC", r11}}, "realloc failed. "},
        // The second growth step fails: the first buffer must still be freed.
        {{{"QEL_IPFAKE_LISTING", "lo*11"}, {"QEL_IPFAKE_REALLOC", r12}}, "realloc failed. "},
        {{{"QEL_IPFAKE_IFCONF", "22"}}, "SIOCGIFCONF failed: Invalid argument"},
        {{{"QEL_IPFAKE_LISTING", "lo*11"}, {"QEL_IPFAKE_IFCONF", "14@2"}},
         "SIOCGIFCONF failed: Bad address"},
        {{{"QEL_IPFAKE_GETIFADDRS", "12"}}, "call of getifaddrs failed: Cannot allocate memory"},
        {{{"QEL_IPFAKE_LISTING", "lo*3,zz/10.0.0.1"}, {"QEL_IPFAKE_GETIFADDRS", "105"}},
         "call of getifaddrs failed: No buffer space available"},
    };
    for (const Case& c : cases) {
        // valgrind puts its own realloc in front of every caller, the stand-in's too.
        if (RUNNING_ON_VALGRIND && c.message == "realloc failed. ") continue;
        std::string seen;
        seen.reserve(256);
        for (const auto& kv : c.env) setenv(kv.first, kv.second.c_str(), 1);
        fakeFn<void (*)()>("qel_ipfake_reset")();
        const int fds = openDescriptors();
        try {
            QelIp ip;
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const QelIpError& e) {
            seen = e.what();
        }
        EXPECT_EQ(openDescriptors(), fds) << c.message;
        for (const auto& kv : c.env) unsetenv(kv.first);
        EXPECT_EQ(seen, c.message);
    }
}

// Requests per listing size: one record of room past each full answer up to
// the cap, then the kernel's own length for whatever is left.
TEST_F(IpTable, ListingGrowth) {
    struct Case {
        int records;
        int requests;
        int lengthProbes;
    } cases[] = {
        {0, 1, 0},    {1, 1, 0},     {10, 1, 0},    {11, 2, 0},     {12, 3, 0},
        {100, 91, 0}, {512, 503, 0}, {513, 504, 1}, {1000, 504, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        setenv("QEL_IPFAKE_LISTING", ("lo*" + std::to_string(c.records)).c_str(), 1);
        QelIp ip;
        EXPECT_EQ(ifconfCalls(), c.requests) << c.records << " records";
        EXPECT_EQ(ifconfNullCalls(), c.lengthProbes) << c.records << " records";
        const struct ifconf& conf = QelIpTestAccess::conf(ip);
        EXPECT_EQ(conf.ifc_len, c.records * kRecord) << "every record read";
        EXPECT_GT(ifconfLastLength(), c.records * kRecord) << "room for one more";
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
    setenv("QEL_IPFAKE_LISTING", "lo/127.0.0.1,zz/10.9.9.9,lo/127.0.0.2,lo/127.0.0.3", 1);
    setenv("QEL_IPFAKE_IFINDEX", "127.0.0.1", 1);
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

TEST_F(IpTable, FlagRefreshFailureClearsTheFlags) {
    QelIp ip;
    unsigned int lo = indexOf(ip, "lo");
    ASSERT_NE(lo, 0u) << "every network namespace has lo with 127.0.0.1";
    EXPECT_TRUE(ip.isLoopback(lo));
    setenv("QEL_IPFAKE_IFFLAGS", "lo", 1);
    EXPECT_FALSE(ip.isUp(lo));
    EXPECT_EQ(QelIpTestAccess::table(ip).at(lo).ifFlags, 0);
    EXPECT_FALSE(ip.isLoopback(lo)) << "isLoopback reads the refreshed flags";
    unsetenv("QEL_IPFAKE_IFFLAGS");
    EXPECT_TRUE(ip.isUp(lo));
    EXPECT_TRUE(ip.isLoopback(lo));
}

TEST_F(IpTable, FlagsFailingAtConstructionLeaveZero) {
    setenv("QEL_IPFAKE_IFFLAGS", "lo", 1);
    QelIp ip;
    unsigned int lo = indexOf(ip, "lo");
    ASSERT_NE(lo, 0u);
    EXPECT_FALSE(ip.isLoopback(lo));
    EXPECT_EQ(std::string(ip.getIpv4Address(lo)), "127.0.0.1") << "the entry is still made";
    // Readable again, but isLoopback keeps the snapshot's flags until isUp refreshes them.
    unsetenv("QEL_IPFAKE_IFFLAGS");
    EXPECT_FALSE(ip.isLoopback(lo));
    EXPECT_TRUE(ip.isUp(lo));
    EXPECT_TRUE(ip.isLoopback(lo));
}

TEST_F(IpTable, LookupRuleDefaults) {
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
    } cases[] = {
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
