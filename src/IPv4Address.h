// IPv4Address, the IPv4 address value type of the inventory library
// (header-only, global namespace), as QelIp's address and mask accessors
// return it. Threads: a plain value; distinct objects may be used from any
// threads, one object from several only while none of them changes it.
#ifndef QEL_IPV4_ADDRESS_H
#define QEL_IPV4_ADDRESS_H

#include <netinet/in.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

// An IPv4 address held exactly as in_addr::s_addr holds it: v[0] is the first
// number of the dotted form whatever the host's byte order.
union IPv4Address {
    uint32_t l;
    unsigned char v[4];

    IPv4Address() : l(0) {}
    IPv4Address(const in_addr& a) : l(a.s_addr) {}
    // Four bytes in network order, v[0] first.
    explicit IPv4Address(const unsigned char* p) : l(0) {
        for (int k = 0; k < 4; ++k) v[k] = p[k];
    }
    IPv4Address(const IPv4Address& o) : l(o.l) {}
    // Dotted text; never fails: an unreadable field and all after it are 0, a
    // field above 255 keeps its low 8 bits, separators are not checked.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the text is taken by value by design
    IPv4Address(std::string s) : l(0) {
        std::istringstream in(s);
        in >> std::dec;
        unsigned int f[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            if (k > 0) {
                char sep;
                if (!(in >> sep)) break;
            }
            unsigned int x = 0;
            if (!(in >> x)) break;
            f[k] = x;
        }
        for (int k = 0; k < 4; ++k) v[k] = static_cast<unsigned char>(f[k] & 0xFF);
    }

    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): copying one word onto itself is safe
    IPv4Address& operator=(const IPv4Address& o) {
        l = o.l;
        return *this;
    }
    // Takes the text that inet_ntoa produces.
    IPv4Address& operator=(const char* s) {
        l = IPv4Address(std::string(s ? s : "")).l;
        return *this;
    }
    IPv4Address& operator=(const std::string& s) {
        l = IPv4Address(s).l;
        return *this;
    }
    IPv4Address& operator=(const unsigned char* p) {
        l = IPv4Address(p).l;
        return *this;
    }

    // 255.255.255.255: the all-ones mask or limited broadcast.
    void setOne() { l = 0xFFFFFFFFu; }

    // Without a stream: ifshow writes two of these per interface.
    operator std::string() const {
        std::string out;
        out.reserve(15);
        for (int k = 0; k < 4; ++k) {
            if (k > 0) out += '.';
            out += std::to_string(v[k]);
        }
        return out;
    }
    explicit operator const unsigned char*() const { return v; }
    // True for any address but 0.0.0.0.
    explicit operator bool() const { return l != 0; }

    bool operator==(const IPv4Address& o) const { return l == o.l; }
    bool operator!=(const IPv4Address& o) const { return l != o.l; }

    // The dotted form, as the conversion to std::string gives it.
    friend std::ostream& operator<<(std::ostream& os, const IPv4Address& a) {
        return os << static_cast<std::string>(a);
    }
};

static_assert(sizeof(IPv4Address) == 4, "IPv4Address must overlay in_addr");

#endif  // QEL_IPV4_ADDRESS_H
