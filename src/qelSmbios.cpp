#include "qelSmbios.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace qelSmbios {

OSType QelSmbios::os = ostype_unknown;
char QelSmbios::empty_string[2] = {' ', '\0'};

namespace {

// An SMBIOS 2.x entry point lives in the first MiB of physical memory; reading
// further could touch device memory with side effects.
const uint64_t linux_search_end = 0x100000;
// Tables at or below this address are read through the stream; above it, mapped.
const uint64_t linux_stream_limit = 0xFFFFF;
const size_t sentinel_len = 2;

// Caller guarantees the 31 bytes and the checksummed bytes are readable.
bool validEntryPoint(const unsigned char* p) {
    const size_t epl = p[5];
    return std::memcmp(p, "_SM_", 4) == 0 && checksumOk(p, epl) && checksumOk(p + 16, 15) &&
           std::memcmp(p + 16, "_DMI_", 5) == 0;
}

// Owns the table copy until the constructor hands it to the object.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> TableBlock;

struct FdGuard {
    int fd;
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard() {
        if (fd >= 0) ::close(fd);  // not retried on EINTR: the descriptor is gone either way
    }
};

}  // namespace

bool checksumOk(const unsigned char* buf, size_t len) {
    unsigned char sum = 0;
    for (size_t i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + buf[i]);
    return sum == 0;
}

long findEntryPoint(const unsigned char* buf, size_t len) {
    const size_t ep_len = sizeof(SmbiosTableEntryPoint);
    for (size_t s = 0; s + ep_len <= len; s += 16) {
        if (s + buf[s + 5] > len) continue;
        if (validEntryPoint(buf + s)) return static_cast<long>(s);
    }
    return -1;
}

// With the sentinel after the table the scan for two zero bytes always stops at
// the latest at the sentinel, for any structure whose formatted area fits.
size_t nextStructureOffset(const char* table, size_t len, size_t p) {
    const size_t length = static_cast<unsigned char>(table[p + 1]);
    if (length == 0) return p + len;  // out of the table: no successor
    size_t q = p + length;
    while (table[q] != 0 || table[q + 1] != 0) ++q;
    return q + 2;
}

bool structureFits(const char* table, size_t len, size_t p) {
    if (p >= len || len - p < sizeof(SmbiosStructHeader)) return false;
    return static_cast<unsigned char>(table[p + 1]) <= len - p;
}

SmbiosStructHeader* findStructure(char* table, size_t len, size_t from, int type) {
    size_t p = from;
    while (structureFits(table, len, p)) {
        SmbiosStructHeader* hd = reinterpret_cast<SmbiosStructHeader*>(table + p);
        if (hd->type == type) return hd;
        p = nextStructureOffset(table, len, p);
    }
    return nullptr;
}

unsigned int countStructures(const char* table, size_t len, unsigned int maxCount, int type) {
    unsigned int count = 0;
    size_t p = 0;
    for (unsigned int i = 0; i < maxCount && structureFits(table, len, p); ++i) {
        const size_t n = nextStructureOffset(table, len, p);
        if (n > len) break;
        if (static_cast<unsigned char>(table[p]) == type) ++count;
        p = n;
    }
    return count;
}

QelSmbios::QelSmbios() : data(nullptr), data_len(0), entryPoint() {
    OSType host = ostype_unknown;
    std::ifstream in;
    // Unbuffered, so that every read asks the device for exactly the bytes
    // wanted: the stream's own read-ahead past the last block of the first
    // MiB would reach memory that /dev/mem refuses (EPERM), failing the whole
    // read.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    struct utsname un;
    if (uname(&un) == 0) {
        if (std::strcmp(un.sysname, "Linux") == 0) {
            host = ostype_linux;
            in.open("/dev/mem", std::ios::in | std::ios::binary);
        } else if (std::strcmp(un.sysname, "VMkernel") == 0) {
            host = ostype_esxi;
            in.open("/vmfs/devices/char/mem/smbios", std::ios::in | std::ios::binary);
        }
    }
    // Several threads may construct readers at once (the device-identity cache
    // does); every one stores the same value, but the accesses must not race.
    if (host != ostype_unknown) __atomic_store_n(&os, host, __ATOMIC_RELAXED);
    if (__atomic_load_n(&os, __ATOMIC_RELAXED) == ostype_unknown) {
        throw std::logic_error("unsupported Operating System");
    }
    if (!in.is_open()) return;

    char buf[page_size];
    uint64_t searched = 0;
    long s = -1;
    size_t got = 0;
    for (;;) {
        in.read(buf, page_size);
        got = static_cast<size_t>(in.gcount());
        const std::streamoff pos = in.tellg();
        if (in.bad()) throw std::logic_error("no data available");
        if (host == ostype_linux && searched + got > linux_search_end) {
            got = static_cast<size_t>(linux_search_end - searched);
        }
        s = findEntryPoint(reinterpret_cast<unsigned char*>(buf), got);
        searched += got;
        if (s >= 0 || pos == -1) break;
        if (host == ostype_linux && searched >= linux_search_end) break;
    }
    if (s < 0) return;

    std::memcpy(&entryPoint, buf + s, sizeof entryPoint);
    const size_t len = entryPoint.tableLength;
    TableBlock table(static_cast<char*>(std::malloc(len + sentinel_len)));
    if (!table) throw std::logic_error("no memory available");
    std::memset(table.get() + len, 0, sentinel_len);
    data_len = len;

    try {
        if (host == ostype_linux) {
            const uint64_t p = entryPoint.tableAddress;
            if (p > linux_stream_limit) {
                in.close();
                data = table.get();
                mmapData("/dev/mem", p);
            } else {
                in.clear();
                in.seekg(static_cast<std::streamoff>(p), std::ios::beg);
                in.read(table.get(), static_cast<std::streamsize>(len));
                if (in.fail() || in.bad()) throw std::logic_error("no data available");
            }
        } else {
            // The table follows the entry point directly; the address is not used.
            const size_t ep_end = static_cast<size_t>(s) + sizeof(SmbiosTableEntryPoint);
            const size_t rlen = got - ep_end;
            if (len < rlen) {
                std::memcpy(table.get(), buf + ep_end, len);
            } else {
                std::memcpy(table.get(), buf + ep_end, rlen);
                size_t done = rlen;
                while (done < len) {
                    const size_t block = page_size;
                    const size_t want = len - done < block ? len - done : block;
                    in.read(buf, static_cast<std::streamsize>(want));
                    if (in.bad()) throw std::logic_error("no data available");
                    const size_t n = static_cast<size_t>(in.gcount());
                    // A device that ends early leaves no table rather than a torn one.
                    if (n < want) throw std::logic_error("no data available");
                    std::memcpy(table.get() + done, buf, n);
                    done += n;
                }
            }
        }
    } catch (...) {
        data = nullptr;
        data_len = 0;
        throw;
    }
    data = table.release();
}

QelSmbios::~QelSmbios() {
    if (data != nullptr) std::free(data);
    data = nullptr;
    data_len = 0;
}

unsigned int QelSmbios::getEntryNumber(SmbiosEntryTypes s_type) {
    return countStructures(data, data_len, entryPoint.structureCount, s_type);
}

SmbiosStructHeader* QelSmbios::getFirstEntry(SmbiosEntryTypes s_type) {
    return findStructure(data, data_len, 0, s_type);
}

SmbiosStructHeader* QelSmbios::getNextEntry(SmbiosStructHeader* hd) {
    if (hd == nullptr || data == nullptr) return nullptr;
    const char* p = reinterpret_cast<const char*>(hd);
    if (p < data || p >= data + data_len) return nullptr;
    const size_t off = static_cast<size_t>(p - data);
    if (!structureFits(data, data_len, off)) return nullptr;
    return findStructure(data, data_len, nextStructureOffset(data, data_len, off), hd->type);
}

size_t QelSmbios::dataLength(SmbiosStructHeader* hd) {
    if (hd->length == 0) return 0;
    const char* base = reinterpret_cast<const char*>(hd);
    size_t q = hd->length;
    while (base[q] != 0 || base[q + 1] != 0) ++q;
    return q + 2;
}

char* QelSmbios::getSmbiosString(SmbiosStructHeader* hd, stringIndex si) {
    if (hd == nullptr || si == 0) return empty_string;
    char* q = reinterpret_cast<char*>(hd) + hd->length;
    for (unsigned int i = 1; i < si; ++i) {
        if (*q == 0) return empty_string;
        q += std::strlen(q) + 1;
    }
    return q;
}

std::string QelSmbios::getSmbiosStringS(SmbiosStructHeader* hd, stringIndex si) {
    const char* s = getSmbiosString(hd, si);
    if (s == empty_string) return std::string();
    std::string r(s);
    const size_t last = r.find_last_not_of(' ');
    r.erase(last == std::string::npos ? 0 : last + 1);
    return r;
}

bool QelSmbios::checksum(const unsigned char* buf, size_t len) { return checksumOk(buf, len); }

bool QelSmbios::isSmbiosHeader(const char* addr) {
    return validEntryPoint(reinterpret_cast<const unsigned char*>(addr));
}

void QelSmbios::mmapData(const char* path, uint64_t offset) {
    // open64: a 32-bit build must still reach addresses beyond 2 GiB.
    FdGuard fd(::open64(path, O_RDONLY));
    if (fd.fd < 0) throw std::logic_error("QelMmap::QelMmap: open failed");
    if (data_len == 0) return;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t mmoffset = offset % page;
    const size_t maplen = static_cast<size_t>(mmoffset) + data_len;
    void* map = ::mmap64(nullptr, maplen, PROT_READ, MAP_SHARED, fd.fd,
                         static_cast<off64_t>(offset - mmoffset));
    if (map == MAP_FAILED) throw std::logic_error("QelMmap::QelMmap: mmap failed");
    std::memcpy(data, static_cast<char*>(map) + mmoffset, data_len);
    if (::munmap(map, maplen) != 0) throw std::logic_error("QelMmap::QelMmap: munmap failed");
}

}  // namespace qelSmbios
