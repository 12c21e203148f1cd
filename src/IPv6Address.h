// IPv6Address, the IPv6 address value type of the inventory library
// (header-only, global namespace), as QelIp's IPv6 records hold it.
// Threads: a plain value; distinct objects may be used from any threads, one
// object from several only while none of them changes it.
#ifndef QEL_IPV6_ADDRESS_H
#define QEL_IPV6_ADDRESS_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

// An IPv6 address kept in two byte orders that every setter fills together:
// v8 reversed (v8[15] is the first byte on the wire, so on a little-endian host
// the union reads as one 128-bit number) and inv in network order, as in in6_addr.
struct IPv6Address {
    union {
        unsigned char v8[16];
        uint16_t v16[8];
        uint32_t v32[4];
    };
    unsigned char inv[16];

    IPv6Address() : v32{0, 0, 0, 0} { std::memset(inv, 0, sizeof inv); }
    IPv6Address(const in6_addr& a) : IPv6Address(a.s6_addr) {}
    // Sixteen bytes in network order.
    explicit IPv6Address(const unsigned char* p) : v32{0, 0, 0, 0} { setNetworkOrder(p); }
    // Text as inet_pton reads it; anything else gives the unspecified address.
    explicit IPv6Address(const std::string& t) : IPv6Address() {
        in6_addr a;
        if (inet_pton(AF_INET6, t.c_str(), &a) == 1) setNetworkOrder(a.s6_addr);
    }
    IPv6Address(const IPv6Address& o) : v32{o.v32[0], o.v32[1], o.v32[2], o.v32[3]} {
        for (int i = 0; i < 16; ++i) inv[i] = v8[15 - i];
    }

    IPv6Address& operator=(const IPv6Address& o) {
        if (&o != this) {
            for (int i = 0; i < 4; ++i) v32[i] = o.v32[i];
            std::memcpy(inv, o.inv, sizeof inv);
        }
        return *this;
    }
    IPv6Address& operator=(const std::string& t) { return *this = IPv6Address(t); }

    bool operator==(const IPv6Address& o) const {
        return v32[0] == o.v32[0] && v32[1] == o.v32[1] && v32[2] == o.v32[2] && v32[3] == o.v32[3];
    }
    bool operator!=(const IPv6Address& o) const { return !(*this == o); }

    explicit operator const unsigned char*() const { return inv; }
    // True for any address but the unspecified one.
    explicit operator bool() const { return (v32[0] | v32[1] | v32[2] | v32[3]) != 0; }

    // Prefix length of this address read as a netmask. The walk runs from the
    // last byte to the first: zero bytes reset the count, a partial byte sets it,
    // full bytes add 8, so a contiguous mask of n ones yields n.
    unsigned int getNumberOfLeadingOnes() const {
        unsigned int count = 0;
        for (int i = 0; i < 16; ++i) {
            switch (v8[i]) {
                case 0xFF:
                    count += 8;
                    break;
                case 0xFE:
                    count = 7;
                    break;
                case 0xFC:
                    count = 6;
                    break;
                case 0xF8:
                    count = 5;
                    break;
                case 0xF0:
                    count = 4;
                    break;
                case 0xE0:
                    count = 3;
                    break;
                case 0xC0:
                    count = 2;
                    break;
                case 0x80:
                    count = 1;
                    break;
                case 0x00:
                    count = 0;
                    break;
                default:
                    break;
            }
        }
        return count;
    }

    // Address classes, tested on the network-order bytes.
    bool isLoopback() const { return zeroUpTo(15) && inv[15] == 1; }
    bool isMulticast() const { return inv[0] == 0xFF; }
    bool isLinklocal() const { return inv[0] == 0xFE && (inv[1] & 0xC0) == 0x80; }
    bool isSitelocal() const { return inv[0] == 0xFE && (inv[1] & 0xC0) == 0xC0; }
    bool isV4Mapped() const { return zeroUpTo(10) && inv[10] == 0xFF && inv[11] == 0xFF; }
    bool isV4Compatible() const {
        uint32_t tail = (uint32_t(inv[12]) << 24) | (uint32_t(inv[13]) << 16) |
                        (uint32_t(inv[14]) << 8) | uint32_t(inv[15]);
        return zeroUpTo(12) && tail > 1;
    }

    // The RFC 5952 text form: lower-case hexadecimal groups without leading
    // zeros, the first longest run of two or more zero groups written "::",
    // and an IPv4-mapped address as ::ffff: with the dotted form.
    friend std::ostream& operator<<(std::ostream& os, const IPv6Address& a) {
        return os << a.text();
    }

  private:
    std::string text() const {
        static const char hex[] = "0123456789abcdef";
        unsigned int group[8];
        for (size_t i = 0; i < 8; ++i)
            group[i] = static_cast<unsigned int>(inv[2 * i] << 8 | inv[2 * i + 1]);
        const int groups = isV4Mapped() ? 6 : 8;
        int runAt = -1, runLen = 1;  // a single zero group is not shortened
        for (int i = 0; i < groups;) {
            int n = 0;
            while (i + n < groups && group[i + n] == 0) ++n;
            if (n > runLen) {
                runAt = i;
                runLen = n;
            }
            i += n > 0 ? n : 1;
        }
        std::string out;
        for (int i = 0; i < groups; ++i) {
            if (i == runAt) {
                out += "::";
                i += runLen - 1;
                continue;
            }
            if (!out.empty() && out[out.size() - 1] != ':') out += ':';
            bool digits = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const unsigned int d = (group[i] >> shift) & 0xF;
                if (d != 0 || digits || shift == 0) {
                    out += hex[d];
                    digits = true;
                }
            }
        }
        if (groups == 6) {
            out += ':';
            for (int k = 12; k < 16; ++k) {
                if (k > 12) out += '.';
                out += std::to_string(static_cast<unsigned int>(inv[k]));
            }
        }
        return out;
    }

    void setNetworkOrder(const unsigned char* p) {
        for (int i = 0; i < 16; ++i) {
            inv[i] = p[i];
            v8[15 - i] = p[i];
        }
    }
    bool zeroUpTo(int n) const {
        for (int i = 0; i < n; ++i)
            if (inv[i] != 0) return false;
        return true;
    }
};

static_assert(sizeof(IPv6Address) == 32, "IPv6Address holds both byte orders");

#endif  // QEL_IPV6_ADDRESS_H
