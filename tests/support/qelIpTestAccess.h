// Test-only access to the private parts of QelIp: its table, its count, the
// netlink discovery with its receive buffer, and the interface-configuration
// buffer that the flag refresh reuses.
#ifndef QEL_IP_TEST_ACCESS_H
#define QEL_IP_TEST_ACCESS_H

#include <net/if.h>

#include <map>

#include "qelIp.h"

namespace qelIp {

struct QelIpTestAccess {
    static void getIPv6AddrData(QelIp& ip) { ip.getIPv6AddrData(); }
    static std::map<unsigned int, QelIfParameter>& table(QelIp& ip) { return ip.ifParameters; }
    static const std::map<unsigned int, QelIfParameter>& table(const QelIp& ip) {
        return ip.ifParameters;
    }
    static int& ifNumber(QelIp& ip) { return ip.ifNumber; }
    static const void* recvBuffer(const QelIp& ip) { return ip.recv_buffer; }
    static unsigned int recvBufferSize(const QelIp& ip) { return ip.recv_buffer_size; }
    static const struct ifconf& conf(const QelIp& ip) { return ip.ifconf; }
};

}  // namespace qelIp

#endif  // QEL_IP_TEST_ACCESS_H
