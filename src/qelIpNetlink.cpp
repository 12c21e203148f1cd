/*
 * Turns one datagram of netlink messages into IPv6 records in a caller-owned interface table. The
 * outer loop cuts off each message as a cursor of its own, and the inner one walks the attributes
 * of an address message, so a bad attribute length cannot reach into the next message. Table and
 * count carry over between calls, so a dump may span several datagrams.
 */
#include "qelIpNetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

// Messages name this source. The tree's build defines the name for every
// source; any other build gets the same one here.
#ifndef QEL_FILE
#define QEL_FILE "qelIpNetlink.cpp"
#endif

namespace qelIp {

namespace {

// Goes by the attribute kind alone, not by the address bytes as classify() does; unknown tells the
// caller to store no address.
QelIpv6AddressInfo::IPv6AddressType typeOfAttribute(unsigned short rtaType) {
    switch (rtaType) {
        case IFA_ADDRESS:
            return QelIpv6AddressInfo::ipv6_addresstype_global_unicast;
        case IFA_LOCAL:
            return QelIpv6AddressInfo::ipv6_addresstype_link_local_unicast;
        case IFA_BROADCAST:
            return QelIpv6AddressInfo::ipv6_addresstype_broadcast;
        case IFA_ANYCAST:
            return QelIpv6AddressInfo::ipv6_addresstype_anycast;
        default:
            return QelIpv6AddressInfo::ipv6_addresstype_unknown;
    }
}

// One RTM_NEWADDR message, its header included.
void addAddressMessage(ByteCursor msg, std::map<unsigned int, QelIfParameter>& table,
                       int& ifNumber) {
    msg.skip(NLMSG_HDRLEN);
    // A message too short for its ifaddrmsg has no interface index to read.
    const std::optional<ifaddrmsg> ifa = msg.take<ifaddrmsg>();
    if (!ifa) return;

    auto it = table.find(ifa->ifa_index);
    if (it == table.end()) {
        const auto made = table.insert(
            std::make_pair(ifa->ifa_index, QelIfParameter(-1, "noname", IPv4Address())));
        if (!made.second)
            throw QelIpError("Unable to create new entry in ifParameters list. ", QEL_FILE,
                             __LINE__);
        ++ifNumber;
        it = made.first;
    }
    QelIfParameter& entry = it->second;

    for (;;) {
        // Reads the header through a copy: rta_len includes the header, so msg must stay at the
        // attribute's start.
        ByteCursor at = msg;
        const std::optional<rtattr> attr = at.take<rtattr>();
        // A length below the header would wrap the subtraction below, and zero would never advance
        // the loop.
        if (!attr || attr->rta_len < sizeof(rtattr) || attr->rta_len > msg.left()) break;
        ByteCursor payload = *at.split(attr->rta_len - sizeof(rtattr));
        const auto type = typeOfAttribute(attr->rta_type);
        if (type != QelIpv6AddressInfo::ipv6_addresstype_unknown) {
            // An address attribute too short for an address carries none.
            if (const std::optional<in6_addr> a = payload.take<in6_addr>()) {
                QelIpv6AddressInfo info;
                info.address = IPv6Address(*a);
                info.type = type;
                entry.ipv6AddressInfos.push_back(info);
            }
        } else if (attr->rta_type == IFA_LABEL && entry.ifName.empty()) {
            // A placeholder keeps "noname", as only an empty name is filled. The label may lack
            // its terminating NUL, hence the bound.
            const char* name = reinterpret_cast<const char*>(payload.data());
            entry.ifName.assign(name, strnlen(name, payload.left()));
        }
        // With rta_len 9 this moves 12 bytes; a last attribute without its padding ends the walk.
        if (!msg.skip(RTA_ALIGN(attr->rta_len))) break;
    }
}

}  // namespace

bool parseAddressDump(ByteCursor datagram, std::map<unsigned int, QelIfParameter>& table,
                      int& ifNumber) {
    while (datagram.left() > NLMSG_HDRLEN) {
        const nlmsghdr head = *ByteCursor(datagram).take<nlmsghdr>();
        // These bounds guarantee that the split below succeeds and that each pass advances.
        if (head.nlmsg_len < NLMSG_HDRLEN || head.nlmsg_len > datagram.left())
            throw QelIpError(std::string("buffer length error: ") + std::strerror(errno), QEL_FILE,
                             __LINE__);
        if (head.nlmsg_type == NLMSG_DONE || head.nlmsg_type == NLMSG_ERROR) return true;
        const ByteCursor message = *datagram.split(head.nlmsg_len);
        if (head.nlmsg_type == RTM_NEWADDR) addAddressMessage(message, table, ifNumber);
        // split() already passed the message, so only padding remains: 3 bytes for a length of 73.
        if (!datagram.skip(NLMSG_ALIGN(head.nlmsg_len) - head.nlmsg_len)) break;
    }
    return false;
}

}  // namespace qelIp
