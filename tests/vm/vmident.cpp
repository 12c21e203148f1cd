// Drives the host-identity classes inside the test VM and prints what they
// hold, one "name: value" line each, for the host side to compare with the
// emulated BMC's script and with dmidecode.
//   vmident devid    the device-identity cache
//   vmident twice    two objects in a row, the second built while no refresh is due
//   vmident fds      1,100 descriptors held (the limit raised to 4,096): a
//                    channel's descriptor and exchange, then devid
//   vmident threads  8 threads constructing the cache at once
//   vmident eeprom   the EEPROM version query
//   vmident smbios   the System Information strings of the SMBIOS reader
//   vmident cloexec  with a channel, a reader and an inventory constructed,
//                    the descriptors held ("held: <fd> -> <target>"), then
//                    those of ls -l /proc/self/fd, started with exec
#include <fcntl.h>
#include <limits.h>
#include <qel/qelIp.h>
#include <qel/qelIpmi.h>
#include <qel/qelSmbios.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qelIpmi;
using namespace qelSmbios;
using namespace qelIp;

namespace {

void devid() {
    QelIpmiDeviceIdData id;
    std::cout << std::boolalpha << "hasBmc: " << id.hasBmc() << std::endl
              << "manufacturerId: " << id.getManufacturerId() << std::endl
              << "productId: " << id.getProductId() << std::endl
              << "versionInfo: " << id.getVersionInfo() << std::endl
              << "version: " << id.getVersion() << std::endl
              << "revision: " << std::hex << std::setw(4) << std::setfill('0')
              << id.getRevisionNumber() << std::endl
              << "blade: " << id.isBlade() << std::endl
              << "deviceId: " << std::setw(2) << static_cast<unsigned>(id.getDeviceId())
              << std::endl
              << "guid: " << id.getGuidInfo() << std::endl;
}

void twice() {
    QelIpmiDeviceIdData a;
    QelIpmiDeviceIdData b;
    std::cout << std::boolalpha << "a.hasBmc: " << a.hasBmc() << std::endl
              << "b.hasBmc: " << b.hasBmc() << std::endl
              << "b.version: " << b.getVersion() << std::endl;
}

// The descriptor the channel holds: the one that names the driver's node.
int deviceDescriptor() {
    for (int fd = 0; fd < 4096; ++fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n) == "/dev/ipmi0") return fd;
    }
    return -1;
}

void fds() {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 4096;
    lim.rlim_max = std::max(lim.rlim_max, lim.rlim_cur);  // root may raise it
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::cout << "error: setrlimit" << std::endl;
        return;
    }
    int held = 0;
    for (int d = open("/dev/null", O_RDONLY | O_CLOEXEC); d >= 0 && d < 1100;
         d = fcntl(d, F_DUPFD_CLOEXEC, 0))
        held = d + 1;
    std::cout << "held: " << held << std::endl;
    {
        QelIpmi channel(0, 0, QelIpmi::ipmiSystemInterface);
        QelIpmi_request_msg req(ipmi_netfn_req_app, ipmi_cmd_get_device_id, 0, nullptr);
        const bool answered = channel.sendCmd(req);
        std::cout << "device fd: " << deviceDescriptor() << std::endl
                  << "answered: " << answered << " " << req.rcv_data_len << std::endl;
    }
    devid();
}

// The threads construct together once all are running. Every object stays
// alive until all are constructed: the last one gone empties the shared
// answer, and a later object would ask the BMC again.
void threads() {
    const unsigned int count = 8;
    std::mutex m;
    std::condition_variable changed;
    bool go = false;
    unsigned int built = 0, filled = 0;
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (unsigned int i = 0; i < count; ++i)
        pool.emplace_back([&] {
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return go; });
            }
            QelIpmiDeviceIdData id;
            std::unique_lock<std::mutex> lock(m);
            ++built;
            if (!id.getVersionInfo().empty()) ++filled;
            changed.notify_all();
            changed.wait(lock, [&] { return built == count; });
        });
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    changed.notify_all();
    for (std::thread& t : pool) t.join();
    std::cout << "objects: " << built << std::endl << "filled: " << filled << std::endl;
}

void eeprom() {
    QelIpmiEEPROMVersionInfo info;
    for (unsigned int n = 0; n < 2; ++n) {
        QelGetEEPROMVersionInfoData rec = info.getVersionInfo(n);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&rec);
        std::cout << "eeprom" << n << ":" << std::hex << std::setfill('0');
        for (size_t i = 0; i < sizeof rec; ++i) std::cout << " " << std::setw(2) << unsigned(b[i]);
        std::cout << std::dec << std::endl;
    }
    // Right after construction no fetch is due.
    std::cout << std::boolalpha << "isUpToDate: " << info.isUpToDate() << std::endl;
}

void smbios() {
    QelSmbios reader;
    SmbiosStructHeader* hd = reader.getFirstEntry(smbios_type_SystemInformation);
    std::cout << "table: "
              << (reader.getFirstEntry(smbios_type_BIOSInformation) || hd ? "yes" : "no")
              << std::endl;
    if (!hd) return;
    const SMBSystemInformation* si = reinterpret_cast<const SMBSystemInformation*>(hd);
    std::cout << "manufacturer: " << QelSmbios::getSmbiosStringS(hd, si->manufacturer) << std::endl
              << "product: " << QelSmbios::getSmbiosStringS(hd, si->productName) << std::endl
              << "version: " << QelSmbios::getSmbiosStringS(hd, si->version) << std::endl
              << "serial: " << QelSmbios::getSmbiosStringS(hd, si->serialNumber) << std::endl;
    if (hd->length >= sizeof(SMBSystemInformation))
        std::cout << "family: " << QelSmbios::getSmbiosStringS(hd, si->family) << std::endl;
    std::cout << "oemStrings: " << reader.getEntryNumber(smbios_type_OEMStrings) << std::endl;
}

void cloexec() {
    QelIpmi channel(0, 0, QelIpmi::ipmiSystemInterface);
    QelSmbios reader;
    QelIp inventory;
    for (int fd = 3; fd < 64; ++fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) std::cout << "held: " << fd << " -> " << std::string(target, n) << std::endl;
    }
    execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
    std::cout << "error: exec failed" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    try {
        if (what == "devid")
            devid();
        else if (what == "twice")
            twice();
        else if (what == "fds")
            fds();
        else if (what == "threads")
            threads();
        else if (what == "eeprom")
            eeprom();
        else if (what == "smbios")
            smbios();
        else if (what == "cloexec")
            cloexec();
        else {
            std::cerr << "usage: vmident devid|twice|fds|threads|eeprom|smbios|cloexec"
                      << std::endl;
            return 2;
        }
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
