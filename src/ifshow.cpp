// Lists the host's network interfaces: host name, count, one block each.
#include <unistd.h>

#include <iostream>
#include <string>

#include "qelIp.h"

namespace {

// A listing that did not reach its reader is a failure, not a success.
int finish() {
    // A failed write leaves its error state set on the stream, and std::endl flushes each line, so
    // this one test at the end covers the earlier output too.
    if (!std::cout) {
        std::cerr << "Could not write standard output." << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        std::cout << "Could not get hostname." << std::endl;
        // The shell sees this as exit status 255, distinct from the 1 of the other failures.
        return -1;
    }
    // A name cut to fit the buffer may come back without its terminator.
    host[sizeof host - 1] = '\0';
    std::cout << host << std::endl;

    try {
        qelIp::QelIp ip;
        const int count = ip.getIfNumber();
        std::cout << "interface-number: " << count << std::endl;
        // Index 0 both starts and ends the walk: with interfaces 1 and 7 in the table, nextIndex
        // gives 1, 7, then 0.
        int printed = 0;
        // Only the indexes the table holds, however far apart they lie.
        for (unsigned int i = ip.nextIndex(0); printed < count && i != 0; i = ip.nextIndex(i)) {
            const int index = ip.getIndex(i);
            if (index < 0) continue;
            ++printed;
            const std::string name = ip.getName(i);
            const std::string address = ip.getIpv4Address(i);
            const std::string mac = ip.getMacAddress(i);
            const std::string mask = ip.getIpv4SubnetMask(i);
            const bool loopback = ip.isLoopback(i);
            // Keep this after isLoopback: isUp asks the kernel again and overwrites the stored
            // flags, with 0 if that fails, while isLoopback only reads them.
            const bool up = ip.isUp(i);
            std::cout << std::endl;
            std::cout << "Index: " << index << std::endl;
            std::cout << "================================" << std::endl;
            std::cout << "Name:           " << name << std::endl;
            std::cout << "IPv4Address:    " << address << std::endl;
            std::cout << "MacAddress:     " << mac << std::endl;
            std::cout << "IPv4SubnetMask: " << mask << std::endl;
            std::cout << "IsLoopback:     " << std::boolalpha << loopback << std::endl;
            std::cout << "IsUp:           " << std::boolalpha << up << std::endl;
            std::cout << "IPv6Addresses:  " << std::endl;
        }
    } catch (const qelIp::QelIpError& e) {
        // An error from the QelIp constructor lands here with the host name already printed but no
        // count.
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    return finish();
}
