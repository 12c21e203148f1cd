// Prints everything a QelIp snapshot holds, one line per entry and per IPv6
// record, for the namespace tests to compare with iproute2:
//   count <ifNumber>
//   entry <index> <i> <name> <ipv4> <mask> <broadcast> <mac> <mtu> <loopback> <up> <ipV6>
//   ipv6 <index> <address> <prefixLength> <type>
#include <arpa/inet.h>

#include <iostream>

#include "qelIpTestAccess.h"

int main() {
    try {
        qelIp::QelIp ip;
        std::cout << "count " << ip.getIfNumber() << std::endl;
        for (const auto& kv : qelIp::QelIpTestAccess::table(ip)) {
            const unsigned int x = kv.first;
            std::cout << "entry " << x << ' ' << kv.second.i << ' ' << ip.getName(x) << ' '
                      << std::string(ip.getIpv4Address(x)) << ' '
                      << std::string(ip.getIpv4SubnetMask(x)) << ' '
                      << std::string(ip.getIpv4BroadcastAddress(x)) << ' '
                      << std::string(ip.getMacAddress(x)) << ' ' << ip.getMtu(x) << ' '
                      << ip.isLoopback(x) << ' ' << ip.isUp(x) << ' ' << ip.supportsIpv6(x)
                      << std::endl;
            for (unsigned int n = 0; n < ip.getNumberOfIpv6Addresses(x); ++n) {
                const qelIp::QelIpv6AddressInfo info = ip.getIpv6AddressInfo(x, n);
                char text[INET6_ADDRSTRLEN];
                inet_ntop(AF_INET6, info.address.inv, text, sizeof text);
                std::cout << "ipv6 " << x << ' ' << text << ' ' << info.prefixLength << ' '
                          << info.type << std::endl;
            }
        }
    } catch (const qelIp::QelIpError& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
