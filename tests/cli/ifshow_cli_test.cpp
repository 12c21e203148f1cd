// The real ifshow under the preloaded inventory stand-in (cli_runner.h):
// standard output, standard error and exit status compared exactly. Runs
// without privileges in any network namespace; a case that needs lo with
// 127.0.0.1/8 skips where it is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "ifshow_block.h"

namespace {

// Far beyond what any listing here needs: a walk that went on probing
// indexes past the last interface would take a quarter of a minute and more.
const unsigned time_limit = 10;

const cli::Program ifshow = {IFSHOW, FAKE_IP_PRELOAD, "FAKE_IP_SCRIPT", "", time_limit};
const cli::Program floor_program = {IFSHOW_FLOOR, FAKE_IP_PRELOAD, "FAKE_IP_SCRIPT", "",
                                    time_limit};

std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

std::string block(const std::string& index, const std::string& name, const std::string& ipv4,
                  const std::string& mac, const std::string& mask, bool loopback, bool up) {
    char text[1024];
    std::snprintf(text, sizeof text, IFSHOW_BLOCK, index.c_str(), name.c_str(), ipv4.c_str(),
                  mac.c_str(), mask.c_str(), loopback ? "true" : "false", up ? "true" : "false");
    return text;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// lo as the kernel of this network namespace has it.
std::string loBlock() {
    const std::string index = firstLine("/sys/class/net/lo/ifindex");
    const bool up = std::stoul(firstLine("/sys/class/net/lo/flags"), nullptr, 16) & IFF_UP;
    return block(index, "lo", "127.0.0.1", "00:00:00:00:00:00", "255.0.0.0", true, up);
}

// Why lo with 127.0.0.1/8 is missing here (an `unshare -rn` namespace has lo
// down and without an address), or empty.
std::string loopbackMissing() {
    const std::string need = "needs lo with 127.0.0.1/8 in this network namespace";
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return need + ": " + std::strerror(errno);
    struct ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    std::string address, mask, failed;
    if (ioctl(s, SIOCGIFADDR, &r) == 0) {
        address = inet_ntoa(reinterpret_cast<sockaddr_in*>(&r.ifr_addr)->sin_addr);
    } else {
        failed = std::strerror(errno);
    }
    if (failed.empty() && ioctl(s, SIOCGIFNETMASK, &r) == 0) {
        mask = inet_ntoa(reinterpret_cast<sockaddr_in*>(&r.ifr_netmask)->sin_addr);
    } else if (failed.empty()) {
        failed = std::strerror(errno);
    }
    close(s);
    if (!failed.empty()) return need + ": " + failed;
    if (address != "127.0.0.1" || mask != "255.0.0.0")
        return need + ", lo has " + address + "/" + mask;
    return "";
}

// An interface that the kernel does not know: every request but the index fails.
std::string unknownBlock(const std::string& index, const std::string& name,
                         const std::string& ipv4) {
    return block(index, name, ipv4, "00:00:00:00:00:00", "0.0.0.0", false, false);
}

struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string script;
    bool needsLoopback;
    std::string out;
    std::string err;
    int status;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const std::string nothing;

std::vector<Case> failureCases() {
    const std::string host = hostName() + "\n";
    return {
        {"SocketRefused",
         {},
         "fail socket EACCES\n",
         false,
         host,
         "Error: Could not create socket: Permission denied\n",
         1},
        {"ListingFails",
         {},
         "fail SIOCGIFCONF EINVAL\n",
         false,
         host,
         "Error: SIOCGIFCONF failed: Invalid argument\n",
         1},
        {"GrowingTheListingFails",
         {},
         "fail realloc ENOMEM 1 " + std::to_string(11 * QEL_IFREQ_SIZE) + "\n",
         false,
         host,
         "Error: realloc failed. \n",
         1},
        {"AddressListFails",
         {},
         "fail getifaddrs ENOMEM\n",
         false,
         host,
         "Error: call of getifaddrs failed: Cannot allocate memory\n",
         1},
        {"HostNameFailureExits255OnStdout",
         {},
         "fail gethostname ENAMETOOLONG\n",
         false,
         "Could not get hostname.\n",
         nothing,
         255},
    };
}

std::vector<Case> listingCases() {
    const std::string host = hostName() + "\n";
    const std::string lo_only = host + "interface-number: 1\n" + loBlock();
    return {
        {"Empty", {}, "listing\n", false, host + "interface-number: 0\n", nothing, 0},
        {"RepeatedRecordsListOneBlock",
         {},
         "listing lo*3,zz/10.0.0.1\n",
         true,
         lo_only,
         nothing,
         0},
        {"ArgumentsAreIgnored", {"-h", "eth0"}, "listing lo*3\n", true, lo_only, nothing, 0},
        {"MoreRecordsThanTheCap", {}, "listing zz*700,lo/127.0.0.1\n", true, lo_only, nothing, 0},
        {"IndexesFarApartCostNoWalkBetweenThem",
         {},
         "listing far/10.0.0.2#2000000000,near/10.0.0.1#3,top/10.0.0.3#2147483647\n",
         false,
         host + "interface-number: 3\n" + unknownBlock("3", "near", "10.0.0.1") +
             unknownBlock("2000000000", "far", "10.0.0.2") +
             unknownBlock("2147483647", "top", "10.0.0.3"),
         nothing,
         0},
    };
}

class Ifshow : public ::testing::TestWithParam<Case> {};

TEST_P(Ifshow, OutputAndStatus) {
    const Case& c = GetParam();
    if (c.needsLoopback && !loopbackMissing().empty()) GTEST_SKIP() << loopbackMissing();
    cli::expectExactly(c.out, c.err, c.status, cli::run(ifshow, c.args, c.script));
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Failure, Ifshow, ::testing::ValuesIn(failureCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Listing, Ifshow, ::testing::ValuesIn(listingCases()), caseName);

// The layouts are read strictly: a mistyped one stops the run instead of
// faking less than it says.
TEST(IfshowScript, MistypedLayoutsStopTheRun) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"listing lo*x\n", "fake_ip: listing: no number \"x\""},
        {"listing lo/127.0.0.1#-3\n", "fake_ip: listing: no number \"-3\""},
        {"listing lo/127.0.0.300\n", "fake_ip: listing: no address \"127.0.0.300\""},
        {"listing lo\n", "fake_ip: listing: no record \"lo\""},
        {"listing lo*1,\n", "fake_ip: listing: no record \"\""},
        {"listing lo*1 lo*2\n", "fake_ip: listing: 0 to 1 words, not 2"},
        {"addressList lo/::1\n", "fake_ip: addressList: no item \"lo/::1\""},
        {"addressList lo/::1/129\n", "fake_ip: addressList: no prefix \"129\""},
        {"addressList v+2x/::1/64\n", "fake_ip: addressList: no number \"2x\""},
    };
    for (const auto& c : cases) cli::expectRefused(ifshow, c.script, c.message);
}

TEST(IfshowOutput, LostOutputIsAFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    const cli::Outcome o = cli::run(ifshow, {}, "listing lo*1\n", "/dev/full");
    EXPECT_EQ("Could not write standard output.\n", o.err);
    EXPECT_EQ(1, o.status);
}

TEST(IfshowFlags, UnreadableFlagsReadAsFalse) {
    const std::string missing = loopbackMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const cli::Outcome readable = cli::run(ifshow, {}, "listing lo*1\n");
    ASSERT_EQ("", readable.err);
    ASSERT_EQ(0, readable.status);
    std::string want = readable.out;
    for (const char* line : {"IsLoopback:     ", "IsUp:           "}) {
        const size_t at = want.find(line) + std::strlen(line);
        want.replace(at, want.find('\n', at) - at, "false");
    }
    EXPECT_EQ(want, cli::run(ifshow, {}, "listing lo*1\nfail SIOCGIFFLAGS ENODEV always lo\n").out);
}

// The floor of the benchmark must print what ifshow prints, or the benchmark
// times a different job. Its listings come in index order and without a
// repeated index, as the kernel's do.
TEST(IfshowFloor, PrintsWhatIfshowPrints) {
    for (const char* script :
         {"listing\n", "listing lo*1\n", "listing near/10.0.0.1#3,far/10.0.0.2#2000000000\n"}) {
        SCOPED_TRACE(script);
        const cli::Outcome want = cli::run(ifshow, {}, script);
        ASSERT_EQ(0, want.status);
        cli::expectExactly(want.out, nothing, 0, cli::run(floor_program, {}, script));
    }
}

}  // namespace
