// Network interface inventory library (namespace qelIp): its error type
// QelIpError, the snapshot QelIp of the host's interfaces taken at
// construction with its per-interface records QelIfParameter and
// QelIpv6AddressInfo, and the netlink IPv6 discovery. The address value types
// are in IPv4Address.h, IPv6Address.h and MacAddress.h.
// Threads: a QelIp is for one thread at a time (isUp() re-reads an
// interface's flags into the table, and getIPv6AddrData() adds to it);
// separate objects are independent and may be used from different threads.
#ifndef QEL_IP_H
#define QEL_IP_H

#include <net/if.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "IPv4Address.h"
#include "IPv6Address.h"
#include "MacAddress.h"
#include "qelAbi.h"

struct ifaddrs;

namespace qelIp {

// The inventory library's only exception. The message is shown exactly as the
// thrower built it; file and line are kept for a debugger, never printed.
class QEL_API QelIpError : public std::logic_error {
  public:
    explicit QelIpError(const std::string& errm, const std::string& fn,
                        const unsigned int& l) noexcept;
    // errm immediately followed by the decimal digits of errcode.
    explicit QelIpError(const std::string& errm, const std::string& fn, const unsigned int& l,
                        const int& errcode) noexcept;
    QelIpError(const QelIpError& src) noexcept;
    virtual ~QelIpError();
    const char* what() const noexcept override;

  private:
    std::string fi;
    unsigned int li;
    std::string errmsg;
};

// One IPv6 address of an interface. Equality looks at the address only.
struct QEL_API QelIpv6AddressInfo {
    enum IPv6AddressType {
        ipv6_addresstype_unknown = 0,
        ipv6_addresstype_loopback = 1,
        ipv6_addresstype_multicast = 2,
        ipv6_addresstype_broadcast = 3,
        ipv6_addresstype_anycast = 4,
        ipv6_addresstype_link_local_unicast = 5,
        ipv6_addresstype_global_unicast = 6,
        ipv6_addresstype_site_local_unicast = 8,
        ipv6_addresstype_v4_mapped = 10,
        ipv6_addresstype_v4_compatible = 11
    };
    enum IPv6AddressSource {
        ipv6_address_source_unknown = 0,
        ipv6_address_source_static = 1,
        ipv6_address_source_autoconfiguration = 2,
        ipv6_address_source_system = 3,
        ipv6_address_source_other = 4
    };

    IPv6Address address;
    unsigned int prefixLength;
    IPv6AddressType type;
    IPv6AddressSource source;

    QelIpv6AddressInfo();
    QelIpv6AddressInfo(const QelIpv6AddressInfo& o);
    QelIpv6AddressInfo& operator=(const QelIpv6AddressInfo& o);
    bool operator==(const QelIpv6AddressInfo& o);
    bool operator!=(const QelIpv6AddressInfo& o);
    // True unless the address is the unspecified one.
    explicit operator bool() const;

    // The class of an address by its leading bytes; never broadcast, anycast or unknown.
    static IPv6AddressType classify(const IPv6Address& a);
};

// Linux interface flag bits.
enum IfFlags {
    iff_up = 1,
    iff_broadcast = 2,
    iff_debug = 4,
    iff_loopback = 8,
    iff_pointopoint = 16,
    iff_notrailers = 32,
    iff_running = 64,
    iff_noarp = 128,
    iff_promisc = 256,
    iff_allmulti = 512,
    iff_master = 1024,
    iff_slave = 2048,
    iff_multicast = 4096,
    iff_portsel = 8192,
    iff_automedia = 16384,
    iff_dynamic = 32768
};

// One interface of the table. i is the position of its record in the
// interface-configuration buffer, -1 for an entry that has none.
struct QEL_API QelIfParameter {
    int i;
    std::string ifName;
    IPv4Address ipv4Address;
    IPv4Address ipv4SubnetMask;
    IPv4Address ipv4BroadcastAddress;
    MacAddress macAddress;
    int mtu;
    short ifFlags;
    bool ipV6;
    std::vector<QelIpv6AddressInfo> ipv6AddressInfos;

    QelIfParameter();
    QelIfParameter(int ii, const std::string& n, IPv4Address ipaddr);
    QelIfParameter(const QelIfParameter& o) = default;
    QelIfParameter& operator=(const QelIfParameter& o) = default;

    // Name, IPv4 data, MAC and the IPv6 addresses of this entry (each found in
    // cmp); i, mtu, flags and ipV6 do not count. Not symmetric: addresses that
    // only cmp holds are ignored.
    bool operator==(const QelIfParameter& cmp) const;
    bool operator!=(const QelIfParameter& cmp) const;
};

// A snapshot of the host's interfaces, keyed by kernel interface index, taken
// by the constructor. Accessors give a neutral default for index 0 or an
// index without entry.
class QEL_API QelIp {
  public:
    enum constants {
        init_interface_number = 10,
        max_interface_number = 512,
        init_recv_buffer_size = 256
    };
    typedef std::map<unsigned int, QelIfParameter>::iterator QelIfParam_iterator;
    typedef std::map<unsigned int, QelIfParameter>::const_iterator QelIfParamConst_iterator;

    // Takes the snapshot; throws QelIpError and then leaves nothing behind.
    QelIp();
    virtual ~QelIp();

    int getIfNumber() const;
    int getIndex(unsigned int index) const;
    // The smallest index above `index` that has an entry; 0 when none has, so
    // a walk from 0 visits the table in ascending order and no index beyond it.
    unsigned int nextIndex(unsigned int index) const;
    const std::string getName(unsigned int index) const;
    const IPv4Address getIpv4Address(unsigned int index) const;
    const IPv4Address getIpv4SubnetMask(unsigned int index) const;
    const IPv4Address getIpv4BroadcastAddress(unsigned int index) const;
    bool supportsIpv6(unsigned int index) const;
    unsigned int getNumberOfIpv6Addresses(unsigned int index) const;
    // The n-th IPv6 record (from 0); a default record when there is none.
    const QelIpv6AddressInfo getIpv6AddressInfo(unsigned int index, unsigned int n) const;
    const MacAddress getMacAddress(unsigned int index) const;
    int getMtu(unsigned int index) const;
    // Re-reads the flags from the kernel first.
    bool isUp(unsigned int index);
    bool isRunning(unsigned int index) const;
    // The flags of the snapshot (or of the last isUp), no kernel request.
    bool isLoopback(unsigned int index) const;

    // Entries are paired regardless of index; see QelIfParameter::operator==.
    bool operator==(const QelIp& cmp) const;
    bool operator!=(const QelIp& cmp) const;

  private:
    QelIp(const QelIp&);
    QelIp& operator=(const QelIp&);

    void updateFlags(QelIfParam_iterator it);
    // Construction steps; release() also serves the destructor.
    bool resizeIfconf(int length);
    void addRecord(int position);
    void addIpv6Item(QelIfParameter& entry, const ifaddrs* item);
    void release();
    const QelIfParameter* find(unsigned int index) const;
    // Adds the IPv6 addresses of a route netlink dump; logs its errors.
    void getIPv6AddrData();

    friend struct QelIpTestAccess;

    int sock;
    int ifNumber;
    void* recv_buffer;
    unsigned int recv_buffer_size;
    struct ifconf ifconf;
    std::map<unsigned int, QelIfParameter> ifParameters;
};

}  // namespace qelIp

#endif  // QEL_IP_H
