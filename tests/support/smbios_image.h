// Builds SMBIOS images for the tests: structures with and without strings,
// 2.x and 3.0 entry points with right or wrong checksums, and sparse fixture files
// holding them at chosen offsets.
#ifndef QEL_SMBIOS_IMAGE_H
#define QEL_SMBIOS_IMAGE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace smbios_image {

using Bytes = std::vector<unsigned char>;

// The kernel's copy of the firmware tables.
const char* const sysfs_entry_point = "/sys/firmware/dmi/tables/smbios_entry_point";
const char* const sysfs_table = "/sys/firmware/dmi/tables/DMI";

inline void append(Bytes& to, const Bytes& from) {
    for (unsigned char c : from) to.push_back(c);
}

// A structure: header (type, length = 4 + formatted.size(), handle), the
// formatted bytes, then the strings and the closing zero (two zero bytes when
// there are no strings).
inline Bytes structure(uint8_t type, uint16_t handle, const Bytes& formatted,
                       const std::vector<std::string>& strings) {
    Bytes b;
    b.push_back(type);
    b.push_back(static_cast<unsigned char>(4 + formatted.size()));
    b.push_back(static_cast<unsigned char>(handle & 0xFF));
    b.push_back(static_cast<unsigned char>(handle >> 8));
    append(b, formatted);
    for (const std::string& s : strings) {
        for (char c : s) b.push_back(static_cast<unsigned char>(c));
        b.push_back(0);
    }
    if (strings.empty()) b.push_back(0);
    b.push_back(0);
    return b;
}

// A System Information structure of `length` bytes (27 for SMBIOS 2.4 on)
// whose productName and family fields name the given string numbers.
inline Bytes systemInformation(const std::vector<std::string>& strings, uint8_t productName,
                               uint8_t family, size_t length = 27) {
    Bytes formatted(length - 4, 0);
    if (length > 5) formatted[5 - 4] = productName;
    if (length > 26) formatted[26 - 4] = family;
    return structure(1, 0x0100, formatted, strings);
}

struct EntryPointLayout {
    uint16_t tableLength = 0;
    uint32_t tableAddress = 0;
    uint16_t structureCount = 0;
    uint8_t entryPointLength = 0x1F;
    bool goodChecksum = true;
    bool goodIntermediateChecksum = true;
    const char* anchor = "_SM_";
    const char* intermediateAnchor = "_DMI_";
};

// An entry point describing `table` at `address`.
inline EntryPointLayout describing(const Bytes& table, uint32_t address, uint16_t count) {
    EntryPointLayout e;
    e.tableLength = static_cast<uint16_t>(table.size());
    e.tableAddress = address;
    e.structureCount = count;
    return e;
}

// The byte that makes `len` bytes of b from `from` on sum to 0, or to 1 when
// the checksum is to be wrong; bytes beyond b count as missing.
inline unsigned char checksumFor(const Bytes& b, size_t from, size_t len, bool good) {
    unsigned char sum = 0;
    for (size_t i = from; i < from + len && i < b.size(); ++i) {
        sum = static_cast<unsigned char>(sum + b[i]);
    }
    return static_cast<unsigned char>(-sum + (good ? 0 : 1));
}

inline Bytes entryPoint(const EntryPointLayout& e) {
    Bytes b(31, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(e.anchor[i]);
    b[5] = e.entryPointLength;
    b[6] = 2;
    b[7] = 8;
    for (int i = 0; i < 5; ++i) b[16 + i] = static_cast<unsigned char>(e.intermediateAnchor[i]);
    b[22] = static_cast<unsigned char>(e.tableLength);
    b[23] = static_cast<unsigned char>(e.tableLength >> 8);
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<unsigned char>(e.tableAddress >> (8 * i));
    b[28] = static_cast<unsigned char>(e.structureCount);
    b[29] = static_cast<unsigned char>(e.structureCount >> 8);
    b[30] = 0x28;
    b[21] = checksumFor(b, 16, 15, e.goodIntermediateChecksum);
    b[4] = checksumFor(b, 0, e.entryPointLength, e.goodChecksum);
    return b;
}

struct EntryPoint3Layout {
    uint32_t maxTableSize = 0;
    uint64_t tableAddress = 0x7F000000;
    uint8_t entryPointLength = 0x18;
    uint8_t majorVersion = 3;
    bool goodChecksum = true;
    const char* anchor = "_SM3_";
};

// The 24-byte SMBIOS 3.0 entry point.
inline Bytes entryPoint3(const EntryPoint3Layout& e) {
    Bytes b(24, 0);
    for (int i = 0; i < 5; ++i) b[i] = static_cast<unsigned char>(e.anchor[i]);
    b[6] = e.entryPointLength;
    b[7] = e.majorVersion;
    b[10] = 1;
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(e.maxTableSize >> (8 * i));
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<unsigned char>(e.tableAddress >> (8 * i));
    b[5] = checksumFor(b, 0, e.entryPointLength, e.goodChecksum);
    return b;
}

// A temporary file that pieces are written into at chosen offsets; unwritten
// ranges are holes that read as zeros.
class FixtureFile {
  public:
    FixtureFile() {
        char name[] = "/tmp/qel-smbios-XXXXXX";
        fd_ = mkstemp64(name);
        if (fd_ < 0) throw std::runtime_error("mkstemp failed");
        path_ = name;
    }
    ~FixtureFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    FixtureFile(const FixtureFile&) = delete;
    FixtureFile& operator=(const FixtureFile&) = delete;

    void write(uint64_t offset, const Bytes& b) {
        if (pwrite64(fd_, b.data(), b.size(), static_cast<off64_t>(offset)) !=
            static_cast<ssize_t>(b.size())) {
            throw std::runtime_error("pwrite failed");
        }
    }
    void resize(uint64_t size) {
        if (ftruncate64(fd_, static_cast<off64_t>(size)) != 0) {
            throw std::runtime_error("ftruncate failed");
        }
    }
    const std::string& path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

}  // namespace smbios_image

#endif  // QEL_SMBIOS_IMAGE_H
