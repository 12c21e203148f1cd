// Test-only access to the private netlink discovery of QelIp and the state it works on.
#pragma once

#include <map>

#include "qelIp.h"

namespace qelIp {

struct QelIpTestAccess {
    static void getIPv6AddrData(QelIp& ip) { ip.getIPv6AddrData(); }
    static std::map<unsigned int, QelIfParameter>& table(QelIp& ip) { return ip.ifParameters; }
    static int& ifNumber(QelIp& ip) { return ip.ifNumber; }
    static const void* recvBuffer(const QelIp& ip) { return ip.recv_buffer; }
    static unsigned int recvBufferSize(const QelIp& ip) { return ip.recv_buffer_size; }
};

}  // namespace qelIp
