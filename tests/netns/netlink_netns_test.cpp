// getIPv6AddrData against the real kernel, in a network namespace of the test's own: its
// interfaces and addresses are made here, so the dump's content is known.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qelIpTestAccess.h"

using qelIp::QelIfParameter;
using qelIp::QelIp;
using qelIp::QelIpTestAccess;
using qelIp::QelIpv6AddressInfo;

namespace {

using Found = std::map<std::pair<unsigned int, std::string>, int>;  // (index, address) -> count

std::string text(const IPv6Address& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.inv, buf, sizeof buf);
    return buf;
}

class NetlinkNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "needs network namespaces: unshare failed: " << std::strerror(errno);
        if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs iproute2 (ip)";
        // v0 has IPv4 and so an entry of the table; v1 has IPv6 only and none. Both stay down,
        // so the kernel adds no link-local addresses of its own while the test runs.
        run({"link set lo up", "link add v0 type veth peer name v1", "addr add 10.9.0.1/24 dev v0",
             "addr add 2001:db8:1::1/64 dev v0 nodad", "addr add 2001:db8:2::1/64 dev v1 nodad"});
        v0 = if_nametoindex("v0");
        v1 = if_nametoindex("v1");
        ASSERT_NE(v0, 0u);
        ASSERT_NE(v1, 0u);
    }

    // Runs ip commands as one batch.
    static void run(const std::vector<std::string>& commands) {
        std::string batch;
        for (const std::string& c : commands) batch += c + "\n";
        char path[] = "/tmp/netlink_netns_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const bool written =
            write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
        close(fd);
        const int status = written ? std::system(("ip -batch " + std::string(path)).c_str()) : -1;
        unlink(path);
        ASSERT_TRUE(written) << "could not write " << path;
        ASSERT_EQ(status, 0) << batch;
    }

    // What the C library's own dump reports, counted per interface index.
    static Found fromGetifaddrs() {
        Found found;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return found;
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
            const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            ++found[{if_nametoindex(it->ifa_name), text(IPv6Address(a->sin6_addr))}];
        }
        freeifaddrs(list);
        return found;
    }

    // Record counts per entry, to tell what a call appended.
    static std::map<unsigned int, size_t> sizes(QelIp& ip) {
        std::map<unsigned int, size_t> out;
        for (const auto& e : QelIpTestAccess::table(ip))
            out[e.first] = e.second.ipv6AddressInfos.size();
        return out;
    }

    // The records appended since `before`, all of them typed as IFA_ADDRESS gives.
    static Found appended(QelIp& ip, const std::map<unsigned int, size_t>& before) {
        Found found;
        for (const auto& e : QelIpTestAccess::table(ip)) {
            const auto b = before.find(e.first);
            const auto& infos = e.second.ipv6AddressInfos;
            for (size_t k = b == before.end() ? 0 : b->second; k < infos.size(); ++k) {
                EXPECT_EQ(infos[k].type, QelIpv6AddressInfo::ipv6_addresstype_global_unicast);
                EXPECT_EQ(infos[k].source, QelIpv6AddressInfo::ipv6_address_source_unknown);
                ++found[{e.first, text(infos[k].address)}];
            }
        }
        return found;
    }

    unsigned int v0 = 0;
    unsigned int v1 = 0;
};

TEST_F(NetlinkNamespace, FindsAddressesOfKnownAndUnknownInterfaces) {
    QelIp ip;
    ASSERT_EQ(QelIpTestAccess::table(ip).count(v1), 0u);
    const int entries = QelIpTestAccess::ifNumber(ip);
    const auto before = sizes(ip);

    QelIpTestAccess::getIPv6AddrData(ip);

    EXPECT_EQ(appended(ip, before),
              (Found{{{1, "::1"}, 1}, {{v0, "2001:db8:1::1"}, 1}, {{v1, "2001:db8:2::1"}, 1}}));
    ASSERT_EQ(QelIpTestAccess::table(ip).count(v1), 1u);
    const QelIfParameter& made = QelIpTestAccess::table(ip).at(v1);
    EXPECT_EQ(made.i, -1);
    EXPECT_EQ(made.ifName, "noname");
    EXPECT_EQ(made.ipv4Address, IPv4Address());
    EXPECT_EQ(QelIpTestAccess::ifNumber(ip), entries + 1);
    EXPECT_EQ(QelIpTestAccess::table(ip).at(v0).ifName, "v0");
}

TEST_F(NetlinkNamespace, ReadsADumpOfSeveralDatagramsWholeOnEveryCall) {
    // Several hundred addresses: the first datagram holds about fifty.
    std::vector<std::string> commands;
    for (int k = 1; k <= 400; ++k) {
        char line[80];
        std::snprintf(line, sizeof line, "addr add 2001:db8:100::%x/64 dev v0 nodad", k);
        commands.emplace_back(line);
    }
    for (int k = 1; k <= 60; ++k) {
        char line[80];
        std::snprintf(line, sizeof line, "addr add 2001:db8:200::%x/64 dev v1 nodad", k);
        commands.emplace_back(line);
    }
    run(commands);
    const Found expected = fromGetifaddrs();
    ASSERT_EQ(expected.size(), 400u + 60 + 3);

    QelIp ip;
    const auto before = sizes(ip);
    QelIpTestAccess::getIPv6AddrData(ip);
    EXPECT_EQ(appended(ip, before), expected);  // every address once, none lost, none twice
    // The kernel's datagrams stay near one page, so the buffer stops there however many of
    // them the dump takes; a step per datagram would reach 2 KiB beyond it.
    const unsigned int firstCall = QelIpTestAccess::recvBufferSize(ip);
    EXPECT_LE(firstCall, 4096u);

    // A second call on the same object dumps afresh and appends everything again.
    QelIpTestAccess::getIPv6AddrData(ip);
    Found twice = expected;
    for (auto& e : twice) e.second = 2;
    EXPECT_EQ(appended(ip, before), twice);
    // One step up before its first peek, and no further: its datagrams fit the buffer too.
    EXPECT_EQ(QelIpTestAccess::recvBufferSize(ip), firstCall + 256);
    EXPECT_EQ(QelIpTestAccess::ifNumber(ip), static_cast<int>(before.size()) + 1);
}

}  // namespace
