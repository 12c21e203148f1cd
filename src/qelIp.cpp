#include "qelIp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qelIp {

// ---- QelIpError ----------------------------------------------------------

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

// ---- QelIpv6AddressInfo --------------------------------------------------

QelIpv6AddressInfo::QelIpv6AddressInfo()
    : address(),
      prefixLength(0),
      type(ipv6_addresstype_unknown),
      source(ipv6_address_source_unknown) {}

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

// ---- QelIfParameter ------------------------------------------------------

QelIfParameter::QelIfParameter() : QelIfParameter(-1, std::string(), IPv4Address()) {}

QelIfParameter::QelIfParameter(int ii, const std::string& n, IPv4Address ipaddr)
    : i(ii),
      ifName(n),
      ipv4Address(ipaddr),
      ipv4SubnetMask(),
      ipv4BroadcastAddress(),
      macAddress(),
      mtu(0),
      ifFlags(0),
      ipV6(false),
      ipv6AddressInfos() {}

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

// ---- QelIp ---------------------------------------------------------------

namespace {

// Frees a getifaddrs list on every way out.
struct IfAddrsGuard {
    ifaddrs* list = nullptr;
    ~IfAddrsGuard() {
        if (list) freeifaddrs(list);
    }
};

std::string errnoText() { return std::strerror(errno); }

}  // namespace

QelIp::QelIp()
    : sock(-1), ifNumber(0), recv_buffer(nullptr), recv_buffer_size(0), ifconf(), ifParameters() {
    ifconf.ifc_len = 0;
    ifconf.ifc_buf = nullptr;
    try {
        sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (sock < 0)
            throw QelIpError("Could not create socket: " + errnoText(), __FILE__, __LINE__);

        // Grow one record past each full answer up to the cap, as the kernel
        // gives no hint about the size in an ordinary answer.
        int n = init_interface_number;
        int requested = 0;
        for (;;) {
            requested = (n + 1) * static_cast<int>(sizeof(struct ifreq));
            if (!resizeIfconf(requested)) throw QelIpError("realloc failed. ", __FILE__, __LINE__);
            if (::ioctl(sock, SIOCGIFCONF, &ifconf) < 0)
                throw QelIpError("SIOCGIFCONF failed: " + errnoText(), __FILE__, __LINE__);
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
                throw QelIpError("SIOCGIFCONF failed: " + errnoText(), __FILE__, __LINE__);
            // One record of slack for an interface that appears meanwhile.
            requested = probe.ifc_len + static_cast<int>(sizeof(struct ifreq));
            if (!resizeIfconf(requested)) throw QelIpError("realloc failed. ", __FILE__, __LINE__);
            if (::ioctl(sock, SIOCGIFCONF, &ifconf) < 0)
                throw QelIpError("SIOCGIFCONF failed: " + errnoText(), __FILE__, __LINE__);
            n = ifconf.ifc_len / static_cast<int>(sizeof(struct ifreq));
        }

        for (int p = 0; p < n; ++p) addRecord(p);

        IfAddrsGuard addrs;
        if (::getifaddrs(&addrs.list) == -1)
            throw QelIpError("call of getifaddrs failed: " + errnoText(), __FILE__, __LINE__);
        for (ifaddrs* item = addrs.list; item; item = item->ifa_next) addIpv6Item(item);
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
    if (sock >= 0) ::close(sock);  // a failing close has nothing left to undo
    sock = -1;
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

void QelIp::addIpv6Item(const ifaddrs* item) {
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET6 || !item->ifa_name) return;
    QelIfParam_iterator it = ifParameters.begin();
    while (it != ifParameters.end() && it->second.ifName != item->ifa_name) ++it;
    if (it == ifParameters.end()) return;
    it->second.ipV6 = true;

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
    it->second.ipv6AddressInfos.push_back(info);
}

void QelIp::updateFlags(QelIfParam_iterator it) {
    if (it->second.i < 0) return;
    struct ifreq* rec = ifconf.ifc_req + it->second.i;
    it->second.ifFlags = ::ioctl(sock, SIOCGIFFLAGS, rec) < 0 ? 0 : rec->ifr_flags;
}

int QelIp::getIfNumber() const { return ifNumber; }

const QelIfParameter* QelIp::find(unsigned int index) const {
    if (index == 0) return nullptr;
    QelIfParamConst_iterator it = ifParameters.find(index);
    return it == ifParameters.end() ? nullptr : &it->second;
}

int QelIp::getIndex(unsigned int index) const { return find(index) ? static_cast<int>(index) : -1; }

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

}  // namespace qelIp

// ---- netlink IPv6 discovery (getIPv6AddrData) appended below -------------
