// A program that a user of the libraries starts with exec gets none of their
// descriptors: neither those an object holds (the IPMI device, the inventory
// socket) nor those open only while a constructor or the netlink discovery
// reads (the SMBIOS device, its mapping, the kernel's table files, the
// netlink socket). The child lists its own /proc/self/fd. The IPMI device is
// the driver stand-in's, "/dev/mem" and sysfs are fixture files; the sockets
// are real.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "fake_ipmi.h"
#include "gtest/gtest.h"
#include "qelIp.h"
#include "qelIpTestAccess.h"
#include "qelIpmi.h"
#include "qelSmbios.h"
#include "smbios_image.h"

using namespace qelIpmi;
using namespace qelSmbios;
using namespace qelIp;
using namespace smbios_image;

namespace {

// One descriptor as "<number> <what it refers to>".
std::string describe(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return std::to_string(fd) + " " + (n < 0 ? "?" : std::string(target, static_cast<size_t>(n)));
}

std::set<std::string> ownDescriptors() {
    std::set<std::string> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) fds.insert(describe(fd));
    }
    return fds;
}

// What a program started with exec from here holds, in the same form.
std::set<std::string> childDescriptors() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string listing;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Lines end in "<number> -> <target>".
    std::set<std::string> fds;
    for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = listing.substr(start, end - start);
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t number = line.rfind(' ', arrow - 1) + 1;
        fds.insert(line.substr(number, arrow - number) + " " + line.substr(arrow + 4));
    }
    return fds;
}

// At the first read, mapping or close of each descriptor while armed, a child
// is started and looked at: the descriptors it was handed. The stand-ins
// watch the calls (fake_host).
std::atomic<bool> armed{false};
thread_local bool looking = false;
std::set<std::string> looked;  // "<call> <descriptor>"
std::vector<std::string> inherited;

void lookAt(const char* call, int fd) {
    if (!armed.load() || looking || fd < 0) return;
    looking = true;
    const std::string d = describe(fd);
    if (looked.insert(std::string(call) + " " + d).second && childDescriptors().count(d) != 0) {
        inherited.push_back(std::string(call) + ": " + d);
    }
    looking = false;
}

class CloseOnExec : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ipmi::reset();
        fake_host::reset();
        fake_host::unameSysname("Linux");
        for (const char* path : {"/dev/mem", sysfs_entry_point, sysfs_table}) {
            fake_host::redirect(path, "/nonexistent/qel-cloexec");
        }
        looked.clear();
        fake_host::watch(lookAt);
    }
    void TearDown() override {
        armed = false;
        fake_host::reset();
        fake_ipmi::reset();
    }
    // Runs f with every library descriptor looked at as it is used.
    template <typename F>
    std::vector<std::string> inheritedWhile(F f) {
        inherited.clear();
        armed = true;
        f();
        armed = false;
        return inherited;
    }
};

TEST_F(CloseOnExec, HeldDescriptorsAreNotHandedOn) {
    const std::set<std::string> before = ownDescriptors();
    QelIpmi channel(0, 0, QelIpmi::ipmiSystemInterface);
    QelSmbios smbios;
    QelIp ip;
    std::set<std::string> held;
    for (const std::string& d : ownDescriptors()) {
        if (before.count(d) == 0) held.insert(d);
    }
    ASSERT_EQ(2u, held.size()) << "the device and the inventory socket";
    const std::set<std::string> child = childDescriptors();
    ASSERT_FALSE(child.empty()) << "the child listed nothing";
    for (const std::string& d : held) EXPECT_EQ(0u, child.count(d)) << d;
}

TEST_F(CloseOnExec, DescriptorsOpenWhileReadingAreNotHandedOn) {
    // The device's table lies above the first MiB, so it is mapped as well.
    FixtureFile device;
    Bytes t = systemInformation({"mapped"}, 1, 0);
    device.write(0x4000, entryPoint(describing(t, 0x100000, 1)));
    device.write(0x100000, t);
    fake_host::redirect("/dev/mem", device.path());
    EXPECT_EQ(std::vector<std::string>{}, inheritedWhile([] { QelSmbios s; }));
    EXPECT_EQ(1, fake_host::mmapCalls());

    // No entry point in the device: the kernel's copy is read.
    FixtureFile empty;
    empty.resize(0x1000);
    FixtureFile ep;
    FixtureFile table;
    ep.write(0, entryPoint(describing(t, 0, 1)));
    table.write(0, t);
    fake_host::redirect("/dev/mem", empty.path());
    fake_host::redirect(sysfs_entry_point, ep.path());
    fake_host::redirect(sysfs_table, table.path());
    EXPECT_EQ(std::vector<std::string>{}, inheritedWhile([] { QelSmbios s; }));
    EXPECT_EQ(1, fake_host::redirectedOpens(sysfs_table));

    QelIp ip;
    EXPECT_EQ(std::vector<std::string>{},
              inheritedWhile([&ip] { QelIpTestAccess::getIPv6AddrData(ip); }));
    // Every kind of descriptor was looked at: the device's and the kernel's
    // files as they were read, the mapping's, and the netlink socket before it
    // was closed.
    bool socket = false;
    std::set<std::string> calls;
    for (const std::string& l : looked) {
        calls.insert(l.substr(0, l.find(' ')));
        socket =
            socket || (l.compare(0, 6, "close ") == 0 && l.find("socket:") != std::string::npos);
    }
    EXPECT_EQ((std::set<std::string>{"close", "mmap", "read"}), calls);
    EXPECT_TRUE(socket) << "the netlink socket";
}

}  // namespace
