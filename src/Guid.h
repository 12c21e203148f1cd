// Guid, the 16-byte identifier value type of the IPMI library (header-only,
// global namespace), as QelIpmiDeviceIdData::getGuidInfo() returns it.
// Threads: a Guid is a plain value; distinct objects may be used from any
// threads, one object from several only while none of them changes it.
#ifndef QEL_GUID_H
#define QEL_GUID_H

#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

// A 16-byte globally unique identifier that keeps its text form ready:
// the bytes in storage order as upper-case hexadecimal pairs, grouped
// 8-4-4-4-12 with no byte swapping, e.g. 00112233-4455-6677-8899-AABBCCDDEEFF.
// Print it with <<; the conversions to std::string and to const char* are
// both implicit, so std::string(guid) is ambiguous before C++17.
class Guid {
  public:
    // The all-zero identifier.
    Guid() {
        std::memset(ch, 0, sizeof ch);
        buildString();
    }
    // Parses the 36-character form written by the text conversions (hex digits of
    // either case). Throws std::invalid_argument for any other text.
    explicit Guid(const std::string& text) {
        parse(text, ch);
        buildString();
    }
    // Copies 16 bytes; a null pointer gives the all-zero identifier.
    explicit Guid(const unsigned char* bytes) {
        setBytes(bytes);
        buildString();
    }
    Guid(const Guid& src) : retstr(src.retstr) { std::memcpy(ch, src.ch, sizeof ch); }
    ~Guid() {}

    operator std::string() const { return retstr; }
    operator const char*() const { return retstr.c_str(); }
    // False only for the all-zero identifier.
    operator bool() const {
        for (unsigned char c : ch) {
            if (c != 0) return true;
        }
        return false;
    }

    bool operator==(const Guid& other) const { return std::memcmp(ch, other.ch, sizeof ch) == 0; }
    bool operator!=(const Guid& other) const { return !(*this == other); }

    // Running out of memory, throws std::bad_alloc and keeps the old value.
    Guid& operator=(const Guid& src) {
        if (&src != this) {
            std::string text = textOf(src.ch);
            std::memcpy(ch, src.ch, sizeof ch);
            retstr.swap(text);
        }
        return *this;
    }
    // Throws std::invalid_argument for malformed text and then keeps the old value.
    Guid& operator=(const std::string& text) {
        unsigned char parsed[16];
        parse(text, parsed);
        std::string built = textOf(parsed);
        std::memcpy(ch, parsed, sizeof ch);
        retstr.swap(built);
        return *this;
    }
    Guid& operator=(const unsigned char* bytes) {
        setBytes(bytes);
        buildString();
        return *this;
    }

    // The text form, as the conversions give it.
    friend std::ostream& operator<<(std::ostream& os, const Guid& g) { return os << g.retstr; }

  private:
    unsigned char ch[16];
    std::string retstr;

    void buildString() { retstr = textOf(ch); }

    static std::string textOf(const unsigned char* bytes) {
        std::ostringstream os;
        os << std::hex << std::uppercase << std::setfill('0');
        for (int i = 0; i < 16; ++i) {
            os << std::setw(2) << static_cast<unsigned int>(bytes[i]);
            if (i == 3 || i == 5 || i == 7 || i == 9) os << '-';
        }
        return os.str();
    }

    void setBytes(const unsigned char* bytes) {
        if (bytes == nullptr) {
            std::memset(ch, 0, sizeof ch);
        } else {
            std::memcpy(ch, bytes, sizeof ch);
        }
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    // Parses into out only as a whole, so a failed assignment changes nothing.
    static void parse(const std::string& text, unsigned char* out) {
        if (text.size() != 36) throw std::invalid_argument("Guid: malformed text");
        size_t pos = 0;
        for (int i = 0; i < 16; ++i) {
            int hi = hexValue(text[pos]);
            int lo = hexValue(text[pos + 1]);
            if (hi < 0 || lo < 0) throw std::invalid_argument("Guid: malformed text");
            out[i] = static_cast<unsigned char>(hi * 16 + lo);
            pos += 2;
            if (i == 3 || i == 5 || i == 7 || i == 9) {
                if (text[pos] != '-') throw std::invalid_argument("Guid: malformed text");
                ++pos;
            }
        }
    }
};

#endif  // QEL_GUID_H
