#include "qelSmbios.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <streambuf>

#include "qelFdGuard.h"

using qelInternal::QelFdGuard;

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

const char* const linux_device = "/dev/mem";
const char* const esxi_device = "/vmfs/devices/char/mem/smbios";
// The kernel's copy of what firmware published, wherever that lay and
// whether or not "/dev/mem" may be read.
const char* const sysfs_entry_point = "/sys/firmware/dmi/tables/smbios_entry_point";
const char* const sysfs_table = "/sys/firmware/dmi/tables/DMI";

// Owns the table copy until the constructor hands it to the object.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> TableBlock;

// A table of len bytes and the zero sentinel after it.
TableBlock allocTable(size_t len) {
    TableBlock table(static_cast<char*>(std::malloc(len + sentinel_len)));
    if (!table) throw std::logic_error("no memory available");
    std::memset(table.get() + len, 0, sentinel_len);
    return table;
}

// What one source yielded: a table copy, the 2.x entry point it came with
// (zero for a 3.0 one) and the bound on the structures counted.
struct TableCopy {
    TableBlock block;
    size_t len = 0;
    SmbiosTableEntryPoint ep = SmbiosTableEntryPoint();
    unsigned int structureLimit = 0;
    // On Linux, a table above the first MiB still to be mapped into block.
    bool toMap = false;
};

// The host this construction recognises, and the device it reads there.
OSType detectHost() {
    struct utsname un;
    if (uname(&un) != 0) return ostype_unknown;
    if (std::strcmp(un.sysname, "Linux") == 0) return ostype_linux;
    if (std::strcmp(un.sysname, "VMkernel") == 0) return ostype_esxi;
    return ostype_unknown;
}

const char* devicePath(OSType host) { return host == ostype_linux ? linux_device : esxi_device; }

// Reads until n bytes or the end of the file into buf, the count in got;
// false on a read error.
bool readUpTo(int fd, char* buf, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The device file as an unbuffered stream: every read asks the device for
// exactly the bytes wanted, as a buffer's read-ahead past the last block of
// the first MiB would reach memory that "/dev/mem" refuses (EPERM), failing
// the whole read. Opened close-on-exec, which std::ifstream cannot ask for.
class DeviceStreamBuf : public std::streambuf {
  public:
    explicit DeviceStreamBuf(const char* path) : fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    bool isOpen() const { return fd.get() >= 0; }

  protected:
    // Reads until n bytes or the end of the device. A read error is thrown,
    // which the stream turns into its bad state.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        size_t got = 0;
        if (n > 0 && !readUpTo(fd.get(), s, static_cast<size_t>(n), got))
            throw std::ios_base::failure("read failed");
        return static_cast<std::streamsize>(got);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode /*which*/) override {
        const int whence = dir == std::ios_base::beg   ? SEEK_SET
                           : dir == std::ios_base::cur ? SEEK_CUR
                                                       : SEEK_END;
        return pos_type(static_cast<off_type>(::lseek64(fd.get(), off, whence)));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

  private:
    QelFdGuard fd;
};

// Room for what one block of the search leaves undecided for the next: the
// bytes of a candidate whose 31 bytes, or the entryPointLength bytes that
// its checksum covers, run past the block.
const size_t carry_max = 256;
const size_t search_buffer = QelSmbios::page_size + carry_max;

// Searches the device stream block by block. The bytes of a candidate that
// runs past a block are carried over and the next block appended to them,
// so that an entry point across a block edge is found and every 16-byte
// boundary is examined once. Returns the entry point's offset in buf, which
// then holds got bytes (what was carried, then the last block), or -1.
long searchEntryPoint(std::istream& in, OSType host, char* buf, size_t& got) {
    uint64_t searched = 0;
    size_t kept = 0;
    for (;;) {
        in.read(buf + kept, QelSmbios::page_size);
        size_t n = static_cast<size_t>(in.gcount());
        const std::streamoff pos = in.tellg();
        if (in.bad()) throw std::logic_error("no data available");
        if (host == ostype_linux && searched + n > linux_search_end) {
            n = static_cast<size_t>(linux_search_end - searched);
        }
        searched += n;
        got = kept + n;
        size_t undecided = 0;
        const long s = findEntryPoint(reinterpret_cast<unsigned char*>(buf), got, undecided);
        if (s >= 0) return s;
        if (pos == -1 || (host == ostype_linux && searched >= linux_search_end)) {
            // No more bytes will come. A candidate that waited for them lacks
            // some and is no entry point; those after it are examined now.
            if (undecided >= got) return -1;
            const long t =
                findEntryPoint(reinterpret_cast<unsigned char*>(buf) + undecided, got - undecided);
            return t < 0 ? -1 : static_cast<long>(undecided) + t;
        }
        kept = undecided < got ? got - undecided : 0;
        if (kept > 0) std::memmove(buf, buf + undecided, kept);
    }
}

// The Linux table below the first MiB, read through the stream at its address.
void readAt(std::istream& in, uint64_t address, char* dest, size_t len) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(address), std::ios::beg);
    in.read(dest, static_cast<std::streamsize>(len));
    if (in.fail() || in.bad()) throw std::logic_error("no data available");
}

// The hypervisor host's table, which follows the entry point at s in the
// block (got bytes in buf) and goes on in the stream.
void readFollowing(std::istream& in, char* buf, size_t got, size_t s, char* dest, size_t len) {
    const size_t ep_end = s + sizeof(SmbiosTableEntryPoint);
    const size_t rlen = got - ep_end;
    if (len < rlen) {
        std::memcpy(dest, buf + ep_end, len);
        return;
    }
    std::memcpy(dest, buf + ep_end, rlen);
    size_t done = rlen;
    while (done < len) {
        const size_t block = QelSmbios::page_size;
        const size_t want = std::min(len - done, block);
        in.read(buf, static_cast<std::streamsize>(want));
        if (in.bad()) throw std::logic_error("no data available");
        const size_t n = static_cast<size_t>(in.gcount());
        // A device that ends early leaves no table rather than a torn one.
        if (n < want) throw std::logic_error("no data available");
        std::memcpy(dest + done, buf, n);
        done += n;
    }
}

// The table as the device file presents it; no block when it holds no entry
// point. A Linux table above the first MiB is left to be mapped (toMap).
TableCopy copyFromDevice(std::istream& in, OSType host) {
    TableCopy c;
    char buf[search_buffer];
    size_t got = 0;
    const long s = searchEntryPoint(in, host, buf, got);
    if (s < 0) return c;
    std::memcpy(&c.ep, buf + s, sizeof c.ep);
    c.len = c.ep.tableLength;
    c.structureLimit = c.ep.structureCount;
    c.block = allocTable(c.len);
    if (host == ostype_esxi) {
        // The table follows the entry point directly; the address is not used.
        readFollowing(in, buf, got, static_cast<size_t>(s), c.block.get(), c.len);
    } else if (c.ep.tableAddress > linux_stream_limit) {
        c.toMap = true;
    } else {
        readAt(in, c.ep.tableAddress, c.block.get(), c.len);
    }
    return c;
}

// Opens one of the kernel's files if it is a regular file. Without blocking:
// a FIFO bound over it would wait for a writer for good; a device or a FIFO
// delivers bytes without end and is not taken either.
QelFdGuard openRegular(const char* path, uint64_t& size) {
    QelFdGuard fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return QelFdGuard();
    size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return fd;
}

// At most `max` bytes of the file, and no more than its size says, in one
// block with the sentinel after them; no block when it cannot be opened or
// read, or is no regular file.
TableBlock readFile(const char* path, uint64_t max, size_t& len) {
    len = 0;
    uint64_t size = 0;
    const QelFdGuard fd = openRegular(path, size);
    if (fd.get() < 0) return TableBlock();
    const uint64_t want = std::min(max, size);
    // In a 32-bit process the widest bound does not fit beside the sentinel.
    if (want > SIZE_MAX - sentinel_len) throw std::logic_error("no memory available");
    TableBlock block = allocTable(static_cast<size_t>(want));
    if (!readUpTo(fd.get(), block.get(), static_cast<size_t>(want), len)) return TableBlock();
    // A short file: the sentinel follows what it delivered.
    std::memset(block.get() + len, 0, sentinel_len);
    return block;
}

// The kernel's copy: its entry point and its table file, whose offset 0 is
// the table's start whatever address the entry point names.
TableCopy copyFromSysfs() {
    TableCopy c;
    unsigned char ep[64] = {};
    size_t n = 0;
    {
        uint64_t size = 0;
        const QelFdGuard fd = openRegular(sysfs_entry_point, size);
        if (fd.get() < 0 || !readUpTo(fd.get(), reinterpret_cast<char*>(ep), sizeof ep, n)) {
            return c;
        }
    }
    uint64_t max = 0;
    switch (entryPointForm(ep, n)) {
        case entrypoint_none:
            return c;
        case entrypoint_smbios2:
            std::memcpy(&c.ep, ep, sizeof c.ep);
            max = c.ep.tableLength;
            c.structureLimit = c.ep.structureCount;
            break;
        case entrypoint_smbios3: {
            SmbiosTable3EntryPoint ep3;
            std::memcpy(&ep3, ep, sizeof ep3);
            max = ep3.maxTableSize;
            c.structureLimit = UINT_MAX;
            break;
        }
    }
    c.block = readFile(sysfs_table, max, c.len);
    return c;
}

// The mapping's part of mmapData, over any destination.
void mapCopy(const char* path, uint64_t offset, char* dest, size_t len) {
    // open64: a 32-bit build must still reach addresses beyond 2 GiB.
    QelFdGuard fd(::open64(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::logic_error("QelMmap::QelMmap: open failed");
    if (len == 0) return;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t mmoffset = offset % page;
    const size_t maplen = static_cast<size_t>(mmoffset) + len;
    void* map = ::mmap64(nullptr, maplen, PROT_READ, MAP_SHARED, fd.get(),
                         static_cast<off64_t>(offset - mmoffset));
    if (map == MAP_FAILED) throw std::logic_error("QelMmap::QelMmap: mmap failed");
    std::memcpy(dest, static_cast<char*>(map) + mmoffset, len);
    if (::munmap(map, maplen) != 0) throw std::logic_error("QelMmap::QelMmap: munmap failed");
}

}  // namespace

QelSmbios::QelSmbios() : data(nullptr), data_len(0), entryPoint(), structureLimit(0) {
    const OSType host = detectHost();
    // Several threads may construct readers at once (the device-identity cache
    // does); every one stores the same value, but the accesses must not race.
    if (host != ostype_unknown) __atomic_store_n(&os, host, __ATOMIC_RELAXED);
    if (__atomic_load_n(&os, __ATOMIC_RELAXED) == ostype_unknown) {
        throw std::logic_error("unsupported Operating System");
    }
    if (host == ostype_unknown) return;

    TableCopy c;
    {
        DeviceStreamBuf device(devicePath(host));
        std::istream in(&device);
        if (device.isOpen()) c = copyFromDevice(in, host);
    }
    // Only when the device gave nothing: UEFI firmware leaves its entry point
    // above the first MiB, lockdown closes "/dev/mem", and some firmware
    // publishes only a 3.0 entry point.
    if (!c.block && host == ostype_linux) c = copyFromSysfs();
    if (!c.block) return;

    entryPoint = c.ep;
    structureLimit = c.structureLimit;
    data_len = c.len;
    if (c.toMap) {
        data = c.block.get();
        try {
            mmapData(linux_device, c.ep.tableAddress);
        } catch (...) {
            data = nullptr;
            data_len = 0;
            throw;
        }
    }
    data = c.block.release();
}

QelSmbios::~QelSmbios() {
    if (data != nullptr) std::free(data);
    data = nullptr;
    data_len = 0;
}

unsigned int QelSmbios::getEntryNumber(SmbiosEntryTypes s_type) {
    return countStructures(data, data_len, structureLimit, s_type);
}

SmbiosStructHeader* QelSmbios::getFirstEntry(SmbiosEntryTypes s_type) {
    return findStructure(data, data_len, 0, s_type);
}

SmbiosStructHeader* QelSmbios::getNextEntry(SmbiosStructHeader* hd) {
    return findNextStructure(data, data_len, hd);
}

size_t QelSmbios::dataLength(SmbiosStructHeader* hd) { return structureSize(hd); }

char* QelSmbios::getSmbiosString(SmbiosStructHeader* hd, stringIndex si) {
    char* s = structureString(hd, si);
    return s != nullptr ? s : empty_string;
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
    mapCopy(path, offset, data, data_len);
}

}  // namespace qelSmbios
