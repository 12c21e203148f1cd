#include "qelIp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "qelFdGuard.h"
#include "qelIpNetlink.h"

// Messages name this source. The tree's build defines the name for every
// source; any other build gets the same one here.
#ifndef QEL_FILE
#define QEL_FILE "qelIp.cpp"
#endif

using qelInternal::QelFdGuard;

namespace qelIp {

QelIpError::QelIpError(const std::string& errm, const std::string& fn,
                       const unsigned int& l) noexcept
    : std::logic_error(""), fi(fn), li(l), errmsg(errm) {}

QelIpError::QelIpError(const std::string& errm, const std::string& fn, const unsigned int& l,
                       const int& errcode) noexcept
    : std::logic_error(""), fi(fn), li(l), errmsg(errm + std::to_string(errcode)) {}

QelIpError::QelIpError(const QelIpError& src) noexcept
    : std::logic_error(""), fi(src.fi), li(src.li), errmsg(src.errmsg) {}

QelIpError::~QelIpError() {}

const char* QelIpError::what() const noexcept { return errmsg.c_str(); }

QelIpv6AddressInfo::QelIpv6AddressInfo()
    : prefixLength(0), type(ipv6_addresstype_unknown), source(ipv6_address_source_unknown) {}

QelIpv6AddressInfo::QelIpv6AddressInfo(const QelIpv6AddressInfo& o)
    : address(o.address), prefixLength(o.prefixLength), type(o.type), source(o.source) {}

QelIpv6AddressInfo& QelIpv6AddressInfo::operator=(const QelIpv6AddressInfo& o) {
    address = o.address;
    prefixLength = o.prefixLength;
    type = o.type;
    source = o.source;
    return *this;
}

bool QelIpv6AddressInfo::operator==(const QelIpv6AddressInfo& o) { return address == o.address; }

bool QelIpv6AddressInfo::operator!=(const QelIpv6AddressInfo& o) { return !(address == o.address); }

QelIpv6AddressInfo::operator bool() const { return static_cast<bool>(address); }

QelIpv6AddressInfo::IPv6AddressType QelIpv6AddressInfo::classify(const IPv6Address& a) {
    if (a.isLoopback()) return ipv6_addresstype_loopback;
    if (a.isMulticast()) return ipv6_addresstype_multicast;
    if (a.isLinklocal()) return ipv6_addresstype_link_local_unicast;
    if (a.isSitelocal()) return ipv6_addresstype_site_local_unicast;
    if (a.isV4Mapped()) return ipv6_addresstype_v4_mapped;
    if (a.isV4Compatible()) return ipv6_addresstype_v4_compatible;
    return ipv6_addresstype_global_unicast;
}

QelIfParameter::QelIfParameter() : QelIfParameter(-1, std::string(), IPv4Address()) {}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the address is four bytes, taken by value
QelIfParameter::QelIfParameter(int ii, const std::string& n, IPv4Address ipaddr)
    : i(ii), ifName(n), ipv4Address(ipaddr), mtu(0), ifFlags(0), ipV6(false) {}

bool QelIfParameter::operator==(const QelIfParameter& cmp) const {
    if (ifName != cmp.ifName) return false;
    if (ipv4Address != cmp.ipv4Address || ipv4SubnetMask != cmp.ipv4SubnetMask ||
        ipv4BroadcastAddress != cmp.ipv4BroadcastAddress)
        return false;
    if (macAddress != cmp.macAddress) return false;
    // Each of our addresses consumes one partner, so a duplicate needs two.
    std::vector<QelIpv6AddressInfo> rest(cmp.ipv6AddressInfos);
    for (const QelIpv6AddressInfo& mine : ipv6AddressInfos) {
        auto it = rest.begin();
        while (it != rest.end() && *it != mine) ++it;
        if (it == rest.end()) return false;
        rest.erase(it);
    }
    return true;
}

bool QelIfParameter::operator!=(const QelIfParameter& cmp) const { return !(*this == cmp); }

namespace {

// Frees a getifaddrs list on every way out.
struct IfAddrsGuard {
    ifaddrs* list = nullptr;
    ~IfAddrsGuard() {
        if (list) freeifaddrs(list);
    }
};

std::string errnoText() { return std::strerror(errno); }

// One growth step; a failed one leaves the object without a buffer, as after construction.
void growRecvBuffer(void*& buffer, unsigned int& size) {
    const unsigned int bigger = size + QelIp::init_recv_buffer_size;
    void* grown = std::realloc(buffer, bigger);
    if (grown == nullptr) {
        std::free(buffer);
        buffer = nullptr;
        size = 0;
        throw QelIpError("realloc failed. ", QEL_FILE, __LINE__);
    }
    buffer = grown;
    size = bigger;
}

// Only port id 0 is the kernel; any local process may send to our port.
bool fromKernel(const sockaddr_nl& from, socklen_t fromLen) {
    return fromLen >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0;
}

// Takes the kernel's next datagram whole into the buffer. It is peeked first and consumed only
// once it fits: a peek that fills the buffer may have been cut, so the buffer grows one step and
// the datagram is peeked again. Datagrams of other senders are consumed unread, or the next peek
// would find them again. Returns the byte count, negative if a receive failed.
ssize_t receiveFromKernel(int sock, void*& buffer, unsigned int& size) {
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t peeked =
            recvfrom(sock, buffer, size, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (peeked < 0) return peeked;
        if (!fromKernel(from, fromLen)) {
            if (recv(sock, buffer, 0, 0) < 0) return -1;
            continue;
        }
        if (static_cast<size_t>(peeked) != size) break;
        growRecvBuffer(buffer, size);
    }
    return recv(sock, buffer, size, 0);
}

}  // namespace

QelIp::QelIp() : sock(-1), ifNumber(0), recv_buffer(nullptr), recv_buffer_size(0), ifconf() {
    ifconf.ifc_len = 0;
    ifconf.ifc_buf = nullptr;
    try {
        sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0)
            throw QelIpError("Could not create socket: " + errnoText(), QEL_FILE, __LINE__);

        // Grow one record past each full answer up to the cap, as the kernel
        // gives no hint about the size in an ordinary answer.
        int n = init_interface_number;
        int requested = 0;
        for (;;) {
            requested = (n + 1) * static_cast<int>(sizeof(struct ifreq));
            if (!resizeIfconf(requested)) throw QelIpError("realloc failed. ", QEL_FILE, __LINE__);
            if (::ioctl(sock, SIOCGIFCONF, &ifconf) < 0)
                throw QelIpError("SIOCGIFCONF failed: " + errnoText(), QEL_FILE, __LINE__);
            n = ifconf.ifc_len / static_cast<int>(sizeof(struct ifreq));
            if (ifconf.ifc_len < requested || n > max_interface_number) break;
        }
        if (ifconf.ifc_len >= requested) {
            // Still full at the cap: a null buffer makes the kernel report the
            // length it needs, and one request of that size reads every record.
            struct ifconf probe;
            probe.ifc_len = 0;
            probe.ifc_buf = nullptr;
            if (::ioctl(sock, SIOCGIFCONF, &probe) < 0)
                throw QelIpError("SIOCGIFCONF failed: " + errnoText(), QEL_FILE, __LINE__);
            // One record of slack for an interface that appears meanwhile.
            requested = probe.ifc_len + static_cast<int>(sizeof(struct ifreq));
            if (!resizeIfconf(requested)) throw QelIpError("realloc failed. ", QEL_FILE, __LINE__);
            if (::ioctl(sock, SIOCGIFCONF, &ifconf) < 0)
                throw QelIpError("SIOCGIFCONF failed: " + errnoText(), QEL_FILE, __LINE__);
            n = ifconf.ifc_len / static_cast<int>(sizeof(struct ifreq));
        }

        for (int p = 0; p < n; ++p) addRecord(p);

        IfAddrsGuard addrs;
        if (::getifaddrs(&addrs.list) == -1)
            throw QelIpError("call of getifaddrs failed: " + errnoText(), QEL_FILE, __LINE__);
        // Each item goes to the first entry in index order with its name; looking that up
        // once per item in the table would cost the table's size each time.
        std::unordered_map<std::string, QelIfParameter*> byName;
        byName.reserve(ifParameters.size());
        for (auto& e : ifParameters) byName.emplace(e.second.ifName, &e.second);
        for (ifaddrs* item = addrs.list; item; item = item->ifa_next) {
            if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET6 || !item->ifa_name)
                continue;
            const auto named = byName.find(item->ifa_name);
            if (named != byName.end()) addIpv6Item(*named->second, item);
        }
    } catch (...) {
        release();
        throw;
    }
}

QelIp::~QelIp() { release(); }

bool QelIp::resizeIfconf(int length) {
    void* grown = std::realloc(ifconf.ifc_buf, static_cast<size_t>(length));
    // On failure the old buffer stays in ifconf, where release() frees it.
    if (!grown) return false;
    ifconf.ifc_buf = static_cast<char*>(grown);
    ifconf.ifc_len = length;
    return true;
}

void QelIp::release() {
    // A failing close has nothing left to undo.
    QelFdGuard::closeMember(sock);
    std::free(ifconf.ifc_buf);
    ifconf.ifc_buf = nullptr;
    ifconf.ifc_len = 0;
    std::free(recv_buffer);
    recv_buffer = nullptr;
    recv_buffer_size = 0;
}

void QelIp::addRecord(int p) {
    struct ifreq* rec = ifconf.ifc_req + p;
    char name[IFNAMSIZ];
    std::memcpy(name, rec->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
    // The index answer overwrites the address, so take it first.
    IPv4Address address(reinterpret_cast<const sockaddr_in*>(&rec->ifr_addr)->sin_addr);

    if (::ioctl(sock, SIOCGIFINDEX, rec) < 0) return;
    unsigned int index = static_cast<unsigned int>(rec->ifr_ifindex);
    // A further address of an interface already listed (secondary or alias
    // label) adds nothing; the first record stays the entry.
    auto placed = ifParameters.emplace(index, QelIfParameter(p, name, address));
    if (!placed.second) return;
    ++ifNumber;
    QelIfParameter& e = placed.first->second;

    if (::ioctl(sock, SIOCGIFMTU, rec) >= 0) e.mtu = rec->ifr_mtu;
    if (::ioctl(sock, SIOCGIFHWADDR, rec) >= 0)
        e.macAddress = reinterpret_cast<const unsigned char*>(rec->ifr_hwaddr.sa_data);
    if (::ioctl(sock, SIOCGIFNETMASK, rec) >= 0)
        e.ipv4SubnetMask =
            ::inet_ntoa(reinterpret_cast<const sockaddr_in*>(&rec->ifr_netmask)->sin_addr);
    if (::ioctl(sock, SIOCGIFBRDADDR, rec) >= 0)
        e.ipv4BroadcastAddress =
            ::inet_ntoa(reinterpret_cast<const sockaddr_in*>(&rec->ifr_broadaddr)->sin_addr);
    if (::ioctl(sock, SIOCGIFFLAGS, rec) >= 0) e.ifFlags = rec->ifr_flags;
}

void QelIp::addIpv6Item(QelIfParameter& entry, const ifaddrs* item) {
    entry.ipV6 = true;

    IPv6Address address(reinterpret_cast<const sockaddr_in6*>(item->ifa_addr)->sin6_addr);
    if (!address) return;
    QelIpv6AddressInfo info;
    info.address = address;
    // The C library sends a mask with every IPv6 item; without one the length stays 0.
    if (item->ifa_netmask && item->ifa_netmask->sa_family == AF_INET6)
        info.prefixLength =
            IPv6Address(reinterpret_cast<const sockaddr_in6*>(item->ifa_netmask)->sin6_addr)
                .getNumberOfLeadingOnes();
    info.type = QelIpv6AddressInfo::classify(address);
    info.source = QelIpv6AddressInfo::ipv6_address_source_unknown;
    entry.ipv6AddressInfos.push_back(info);
}

void QelIp::updateFlags(QelIfParam_iterator it) {
    if (it->second.i < 0) return;
    struct ifreq* rec = ifconf.ifc_req + it->second.i;
    it->second.ifFlags = ::ioctl(sock, SIOCGIFFLAGS, rec) < 0 ? short{0} : rec->ifr_flags;
}

int QelIp::getIfNumber() const { return ifNumber; }

const QelIfParameter* QelIp::find(unsigned int index) const {
    if (index == 0) return nullptr;
    QelIfParamConst_iterator it = ifParameters.find(index);
    return it == ifParameters.end() ? nullptr : &it->second;
}

int QelIp::getIndex(unsigned int index) const { return find(index) ? static_cast<int>(index) : -1; }

unsigned int QelIp::nextIndex(unsigned int index) const {
    QelIfParamConst_iterator it = ifParameters.upper_bound(index);
    return it == ifParameters.end() ? 0 : it->first;
}

const std::string QelIp::getName(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->ifName : std::string();
}

const IPv4Address QelIp::getIpv4Address(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->ipv4Address : IPv4Address();
}

const IPv4Address QelIp::getIpv4SubnetMask(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->ipv4SubnetMask : IPv4Address();
}

const IPv4Address QelIp::getIpv4BroadcastAddress(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->ipv4BroadcastAddress : IPv4Address();
}

bool QelIp::supportsIpv6(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->ipV6 : false;
}

unsigned int QelIp::getNumberOfIpv6Addresses(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? static_cast<unsigned int>(e->ipv6AddressInfos.size()) : 0;
}

const QelIpv6AddressInfo QelIp::getIpv6AddressInfo(unsigned int index, unsigned int n) const {
    const QelIfParameter* e = find(index);
    if (!e || n >= e->ipv6AddressInfos.size()) return QelIpv6AddressInfo();
    return e->ipv6AddressInfos[n];
}

const MacAddress QelIp::getMacAddress(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->macAddress : MacAddress();
}

int QelIp::getMtu(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? e->mtu : 0;
}

bool QelIp::isUp(unsigned int index) {
    if (index == 0) return false;
    QelIfParam_iterator it = ifParameters.find(index);
    if (it == ifParameters.end()) return false;
    updateFlags(it);
    return (it->second.ifFlags & iff_up) != 0;
}

bool QelIp::isRunning(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? (e->ifFlags & iff_running) != 0 : false;
}

bool QelIp::isLoopback(unsigned int index) const {
    const QelIfParameter* e = find(index);
    return e ? (e->ifFlags & iff_loopback) != 0 : false;
}

bool QelIp::operator==(const QelIp& cmp) const {
    if (&cmp == this) return true;
    if (ifNumber != cmp.ifNumber) return false;
    std::map<unsigned int, QelIfParameter> rest(cmp.ifParameters);
    for (const auto& mine : ifParameters) {
        auto it = rest.begin();
        while (it != rest.end() && !(it->second == mine.second)) ++it;
        if (it == rest.end()) return false;
        rest.erase(it);
    }
    return true;
}

bool QelIp::operator!=(const QelIp& cmp) const { return !(*this == cmp); }

void QelIp::getIPv6AddrData() {
    try {
        QelFdGuard netlink(socket(PF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (netlink.get() < 0)
            throw QelIpError(
                std::string("Could not create socket for PF_NETLINK: ") + std::strerror(errno),
                QEL_FILE, __LINE__);

        struct {
            nlmsghdr n;
            ifaddrmsg r;
        } request;
        static_assert(sizeof request == 24, "the dump request is 24 bytes, no attributes");
        std::memset(&request, 0, sizeof request);
        request.n.nlmsg_len = sizeof request;
        request.n.nlmsg_type = RTM_GETADDR;
        request.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
        request.n.nlmsg_seq = 0;
        request.n.nlmsg_pid = static_cast<__u32>(getpid());
        request.r.ifa_family = AF_INET6;
        if (send(netlink.get(), &request, sizeof request, 0) < 0)
            throw QelIpError(std::string("send call returned with error: ") + std::strerror(errno),
                             QEL_FILE, __LINE__);

        // One step before the first peek, so that a later call starts one step above this one;
        // after that the buffer grows only when a peek fills it. The whole dump is read: a dump
        // left unread on a socket makes the next one fail.
        growRecvBuffer(recv_buffer, recv_buffer_size);
        for (bool ended = false; !ended;) {
            const ssize_t count = receiveFromKernel(netlink.get(), recv_buffer, recv_buffer_size);
            if (count <= 0) break;  // a failed receive holds nothing, and nothing more follows
            ended = parseAddressDump(ByteCursor(static_cast<const unsigned char*>(recv_buffer),
                                                static_cast<size_t>(count)),
                                     ifParameters, ifNumber);
        }

        if (netlink.close() < 0)
            throw QelIpError(std::string("Could not close socket: ") + std::strerror(errno),
                             QEL_FILE, __LINE__);
    } catch (const QelIpError& e) {
        // The message is data: it may hold a '%' of its own.
        syslog(LOG_ERR, "%s", e.what());
    }
}

}  // namespace qelIp
