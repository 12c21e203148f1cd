// qel-host-info: who this host is, from the three qel libraries. The BMC's
// identity (IPMI), the System Information strings of the firmware's SMBIOS
// table, and each interface's addresses, IPv6 included.
//
// clang-format off
// Build it with CMake (CMakeLists.txt beside it) or with pkg-config:
//   g++ -std=c++17 qel-host-info.cpp $(pkg-config --cflags --libs qel-ipmi qel-ip) -o qel-host-info
// or, with the archives instead of the shared libraries:
//   g++ -std=c++17 qel-host-info.cpp $(pkg-config --cflags qel-ipmi qel-ip) -Wl,-Bstatic $(pkg-config --static --libs qel-ipmi qel-ip) -Wl,-Bdynamic -o qel-host-info
// clang-format on
//
// Run it as root to reach the IPMI device and the firmware tables; as
// another user those sections report no BMC and no table. The output is the
// same from run to run on one host, so two builds can be compared by it.
//
// Exit status: 0 when every section was read (a host without BMC or
// without a table is a result, not a failure); 1 when a library refused a
// section (its message goes to standard error, the other sections are still
// printed) or standard output could not be written.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <qel/qelIp.h>
#include <qel/qelIpmi.h>
#include <qel/qelSmbios.h>

#include <cstddef>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

const char* yesNo(bool b) { return b ? "yes" : "no"; }

std::string hex(unsigned int value, int digits) {
    std::ostringstream os;
    os << std::hex << std::setw(digits) << std::setfill('0') << value;
    return os.str();
}

void printBmc() {
    // Without a BMC (no driver, no device, no root) the cache does not
    // throw: hasBmc() turns false and the defaults stay.
    qelIpmi::QelIpmiDeviceIdData id;
    std::cout << "[bmc]\n"
              << "answered: " << yesNo(id.hasBmc()) << '\n'
              << "device id: " << hex(id.getDeviceId(), 2) << '\n'
              << "manufacturer id: " << id.getManufacturerId() << '\n'
              << "product id: " << id.getProductId() << '\n'
              << "version: " << id.getVersion() << '\n'
              << "version info: " << id.getVersionInfo() << '\n'
              << "revision: " << hex(id.getRevisionNumber(), 4) << '\n'
              << "blade: " << yesNo(id.isBlade()) << '\n'
              << "guid: " << id.getGuidInfo() << '\n';
}

void printSystemInformation() {
    using namespace qelSmbios;
    QelSmbios smbios;
    std::cout << "[system]\n";
    SmbiosStructHeader* hd = smbios.getFirstEntry(smbios_type_SystemInformation);
    if (hd == nullptr) {
        std::cout << "table: none\n";
        return;
    }
    // Each string by the offset of its number in the structure; a field the
    // structure is too short for (SKU and family came with SMBIOS 2.4) names
    // none.
    struct Field {
        const char* name;
        size_t offset;
    };
    const Field fields[] = {
        {"manufacturer", offsetof(SMBSystemInformation, manufacturer)},
        {"product", offsetof(SMBSystemInformation, productName)},
        {"version", offsetof(SMBSystemInformation, version)},
        {"serial number", offsetof(SMBSystemInformation, serialNumber)},
        {"sku", offsetof(SMBSystemInformation, skuNumber)},
        {"family", offsetof(SMBSystemInformation, family)},
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(hd);
    for (const Field& f : fields) {
        const stringIndex index = f.offset < hd->length ? bytes[f.offset] : 0;
        std::cout << f.name << ": " << QelSmbios::getSmbiosStringS(hd, index) << '\n';
    }
}

std::string ipv6Text(const IPv6Address& a) {
    char text[INET6_ADDRSTRLEN];
    const auto* bytes = static_cast<const unsigned char*>(a);
    return inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr ? text : "?";
}

void printInterfaces() {
    qelIp::QelIp ip;
    std::cout << "[interfaces]\n";
    for (unsigned int index = ip.nextIndex(0); index != 0; index = ip.nextIndex(index)) {
        std::cout << index << ' ' << ip.getName(index) << '\n'
                  << "  ipv4: " << static_cast<std::string>(ip.getIpv4Address(index)) << " netmask "
                  << static_cast<std::string>(ip.getIpv4SubnetMask(index)) << '\n'
                  << "  mac: " << static_cast<std::string>(ip.getMacAddress(index)) << '\n'
                  << "  loopback: " << yesNo(ip.isLoopback(index)) << '\n';
        const unsigned int n = ip.getNumberOfIpv6Addresses(index);
        for (unsigned int k = 0; k < n; ++k) {
            const qelIp::QelIpv6AddressInfo info = ip.getIpv6AddressInfo(index, k);
            std::cout << "  ipv6: " << ipv6Text(info.address) << '/' << info.prefixLength << '\n';
        }
    }
}

}  // namespace

int main() {
    int status = 0;
    for (void (*section)() : {printBmc, printSystemInformation, printInterfaces}) {
        try {
            section();
        } catch (const std::exception& e) {
            // QelIpmiError and QelIpError carry their whole text; the SMBIOS
            // reader throws a plain std::logic_error.
            std::cerr << "qel-host-info: " << e.what() << std::endl;
            status = 1;
        }
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "qel-host-info: could not write standard output" << std::endl;
        return 1;
    }
    return status;
}
