// Builds route netlink reply datagrams byte by byte, so that tests can hand the address dump
// parser well-formed, cut and malformed messages alike.
#ifndef QEL_NETLINK_MESSAGES_H
#define QEL_NETLINK_MESSAGES_H

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace nlmsg {

using Bytes = std::vector<unsigned char>;

inline void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

inline void pad4(Bytes& b) { b.resize((b.size() + 3) & ~size_t{3}, 0); }

inline Bytes addr6(const char* text) {
    Bytes b(16);
    if (inet_pton(AF_INET6, text, b.data()) != 1) throw std::invalid_argument(text);
    return b;
}

struct Attr {
    uint16_t type;
    Bytes payload;
    int rtaLen = -1;  // the rta_len written; -1 = 4 + payload size
};

inline Attr address(uint16_t type, const char* text) { return Attr{type, addr6(text)}; }

inline Attr label(const std::string& name) {
    Bytes p(name.begin(), name.end());
    p.push_back(0);
    return Attr{IFA_LABEL, p};
}

// A netlink message of this type whose body follows the 16-byte header; nlmsg_len counts the
// whole unless told otherwise. The result is padded to a multiple of 4.
inline Bytes message(uint16_t type, const Bytes& body, int nlmsgLen = -1, uint32_t port = 4242) {
    Bytes b(NLMSG_HDRLEN + body.size(), 0);
    std::copy(body.begin(), body.end(), b.begin() + NLMSG_HDRLEN);
    put32(b, 0, nlmsgLen < 0 ? static_cast<uint32_t>(b.size()) : static_cast<uint32_t>(nlmsgLen));
    put16(b, 4, type);
    put16(b, 6, NLM_F_MULTI);
    put32(b, 12, port);
    pad4(b);
    return b;
}

// RTM_NEWADDR for an IPv6 address of interface `index` with these attributes, in order.
inline Bytes newaddr(uint32_t index, std::initializer_list<Attr> attrs, int nlmsgLen = -1) {
    Bytes body(sizeof(ifaddrmsg), 0);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET6;
    ifa.ifa_prefixlen = 64;
    ifa.ifa_index = index;
    std::memcpy(body.data(), &ifa, sizeof ifa);
    for (const Attr& a : attrs) {
        const size_t at = body.size();
        body.resize(at + 4, 0);
        put16(body, at, static_cast<uint16_t>(a.rtaLen < 0 ? 4 + a.payload.size() : a.rtaLen));
        put16(body, at + 2, a.type);
        body.insert(body.end(), a.payload.begin(), a.payload.end());
        pad4(body);
    }
    return message(RTM_NEWADDR, body, nlmsgLen);
}

inline Bytes done() { return message(NLMSG_DONE, Bytes(4, 0)); }

inline Bytes error(int err) {
    Bytes body(sizeof(nlmsgerr), 0);
    const int32_t e = -err;
    std::memcpy(body.data(), &e, 4);
    return message(NLMSG_ERROR, body);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace nlmsg

#endif  // QEL_NETLINK_MESSAGES_H
