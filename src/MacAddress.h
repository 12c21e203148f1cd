// MacAddress, the hardware-address value type of the inventory library
// (header-only, global namespace), as QelIp's getMacAddress() returns it.
// Threads: a plain value; distinct objects may be used from any threads, one
// object from several only while none of them changes it.
#ifndef QEL_MAC_ADDRESS_H
#define QEL_MAC_ADDRESS_H

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

// A 6-byte hardware address. Copies and comparisons go through the two words
// l and s, which overlay v[0..3] and v[4..5]; the trailing padding carries nothing.
union MacAddress {
    unsigned char v[6];
    // An unnamed structure is a GNU extension that both compilers take;
    // marked, so that -Wpedantic in a program that includes this says nothing.
    __extension__ struct {
        uint32_t l;
        uint16_t s;
    };

    MacAddress() : l(0) { s = 0; }
    MacAddress(const unsigned char* p) : l(0) {
        for (int k = 0; k < 6; ++k) v[k] = p[k];
    }
    MacAddress(const MacAddress& o) : l(o.l) { s = o.s; }
    // Six hexadecimal bytes separated by any one character ("00:1a:2b:3c:4d:5e");
    // what cannot be read stays 0.
    explicit MacAddress(const std::string& t) : l(0) {
        s = 0;
        unsigned int b[6] = {0, 0, 0, 0, 0, 0};
        std::sscanf(t.c_str(), "%2x%*c%2x%*c%2x%*c%2x%*c%2x%*c%2x", &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5]);
        for (int k = 0; k < 6; ++k) v[k] = static_cast<unsigned char>(b[k]);
    }

    MacAddress& operator=(const MacAddress& o) {
        if (&o != this) {
            l = o.l;
            s = o.s;
        }
        return *this;
    }
    MacAddress& operator=(const unsigned char* p) { return *this = MacAddress(p); }
    MacAddress& operator=(const std::string& t) { return *this = MacAddress(t); }
    MacAddress& operator=(const char* t) { return *this = MacAddress(std::string(t ? t : "")); }

    unsigned char& operator[](int k) { return v[k]; }
    const unsigned char& operator[](int k) const { return v[k]; }

    operator std::string() const {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(17);
        for (int k = 0; k < 6; ++k) {
            if (k > 0) out += ':';
            out += hex[v[k] >> 4];
            out += hex[v[k] & 0x0F];
        }
        return out;
    }
    explicit operator const unsigned char*() const { return v; }
    // True for any address but 00:00:00:00:00:00.
    explicit operator bool() const { return l != 0 || s != 0; }

    bool operator==(const MacAddress& o) const { return l == o.l && s == o.s; }
    bool operator!=(const MacAddress& o) const { return !(*this == o); }

    // The text form, as the conversion to std::string gives it.
    friend std::ostream& operator<<(std::ostream& os, const MacAddress& a) {
        return os << static_cast<std::string>(a);
    }
};

static_assert(sizeof(MacAddress().v) == 6, "MacAddress holds six bytes");

#endif  // QEL_MAC_ADDRESS_H
