// SMBIOS reader: table walks and string lookups over built tables, and the
// acquisition from "/dev/mem" and the hypervisor host's device file, both
// redirected to fixture files by the host stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "expect_throw.h"
#include "fake_host.h"
#include "kernel_copy.h"
#include "qelSmbios.h"
#include "smbios_image.h"

using namespace qelSmbios;
using namespace smbios_image;

namespace {

const char* const dev_mem = "/dev/mem";
const char* const esxi_dev = "/vmfs/devices/char/mem/smbios";

class SmbiosTest : public ::testing::Test {
  protected:
    void SetUp() override { linuxHost(); }
    void TearDown() override {
        EXPECT_EQ(0, fake_host::openDescriptors()) << "descriptor left open";
        fake_host::reset();
    }

    // A Linux host without the kernel's copy, as each case of a table starts.
    static void linuxHost() {
        fake_host::reset();
        fake_host::unameSysname("Linux");
        hideKernelCopy();
    }

    // A Linux memory image: entry point at epOffset, table at tableAddress.
    std::unique_ptr<QelSmbios> loadLinux(const Bytes& table, uint16_t count,
                                         uint64_t epOffset = 0xF0000,
                                         uint32_t tableAddress = 0xE0000) {
        EntryPointLayout e = describing(table, tableAddress, count);
        image.write(epOffset, entryPoint(e));
        image.write(tableAddress, table);
        fake_host::redirect(dev_mem, image.path());
        return std::unique_ptr<QelSmbios>(new QelSmbios);
    }

    void expectThrows(const std::string& message) {
        EXPECT_THROW_MSG(QelSmbios s, std::logic_error, message);
        EXPECT_EQ(0, fake_host::openDescriptors()) << "descriptor left open: " << message;
    }

    FixtureFile image;
};

std::string str(const char* s) { return s; }

Bytes memoryDevice(uint16_t handle, const std::vector<std::string>& strings) {
    return structure(smbios_type_MemoryDevice, handle, Bytes(8, 0x11), strings);
}

Bytes manyDevices(int n) {
    Bytes t;
    for (int i = 0; i < n; ++i) {
        append(t, memoryDevice(static_cast<uint16_t>(i), {"DIMM " + std::to_string(i)}));
    }
    return t;
}

// ------------------------------------------------------------ walks

// A table as the reader holds it: the bytes and the two zero bytes after them,
// in a block of its own so that the sanitizer build sees any read outside.
class TableCopy {
  public:
    explicit TableCopy(const Bytes& b)
        : len_(b.size()), data_(static_cast<char*>(std::malloc(len_ + 2))) {
        if (len_ > 0) std::memcpy(data_, b.data(), len_);
        data_[len_] = data_[len_ + 1] = 0;
    }
    ~TableCopy() { std::free(data_); }
    TableCopy(const TableCopy&) = delete;
    TableCopy& operator=(const TableCopy&) = delete;

    SmbiosStructHeader* at(size_t offset) {
        return reinterpret_cast<SmbiosStructHeader*>(data_ + offset);
    }
    SmbiosStructHeader* first(int type) { return findStructure(data_, len_, 0, type); }
    SmbiosStructHeader* next(SmbiosStructHeader* hd) { return findNextStructure(data_, len_, hd); }
    unsigned int count(int type, unsigned int limit = 1000) {
        return countStructures(data_, len_, limit, type);
    }
    int walked(int type) {
        int n = 0;
        for (SmbiosStructHeader* hd = first(type); hd != nullptr; hd = next(hd)) ++n;
        return n;
    }

  private:
    size_t len_;
    char* data_;
};

// The object walks its own copy with the same functions.
TEST_F(SmbiosTest, TwoMemoryDevicesAreWalkedInOrderAndCounted) {
    Bytes t;
    append(t, structure(smbios_type_BIOSInformation, 0, Bytes(14, 0), {"vendor"}));
    append(t, memoryDevice(0x11, {"DIMM A"}));
    append(t, structure(smbios_type_SystemInformation, 1, Bytes(23, 0), {}));
    append(t, memoryDevice(0x12, {"DIMM B"}));
    append(t, structure(smbios_type_EndOfTable, 0xFFFF, Bytes(), {}));
    auto s = loadLinux(t, 5);

    SmbiosStructHeader* first = s->getFirstEntry(smbios_type_MemoryDevice);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0x11, int(first->handle));
    SmbiosStructHeader* second = s->getNextEntry(first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0x12, int(second->handle));
    EXPECT_EQ("DIMM B", str(QelSmbios::getSmbiosString(second, 1)));
    EXPECT_EQ(nullptr, s->getNextEntry(second));
    EXPECT_EQ(nullptr, s->getNextEntry(nullptr));
    EXPECT_EQ(2u, s->getEntryNumber(smbios_type_MemoryDevice));
    EXPECT_EQ(1u, s->getEntryNumber(smbios_type_EndOfTable));
    EXPECT_EQ(nullptr, s->getFirstEntry(smbios_type_ProcessorInformation));
}

TEST(SmbiosWalk, EndOfTableDoesNotEndTheWalk) {
    Bytes t;
    append(t, structure(smbios_type_EndOfTable, 0xFFFE, Bytes(), {}));
    append(t, memoryDevice(0x21, {}));
    TableCopy c(t);
    SmbiosStructHeader* hd = c.first(smbios_type_MemoryDevice);
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ(0x21, int(hd->handle));
    EXPECT_EQ(1u, c.count(smbios_type_MemoryDevice));
}

TEST(SmbiosWalk, CountStopsAtStructureCount) {
    Bytes t;
    for (uint16_t h = 1; h <= 4; ++h) append(t, memoryDevice(h, {"x"}));
    TableCopy c(t);
    EXPECT_EQ(3u, c.count(smbios_type_MemoryDevice, 3));
    // The walks themselves are bound only by the table.
    EXPECT_EQ(4, c.walked(smbios_type_MemoryDevice));
}

TEST(SmbiosWalk, StringSetRunningPastTheEndIsFoundButNotCounted) {
    Bytes t = memoryDevice(1, {"ok"});
    Bytes last = memoryDevice(2, {"cut"});
    last.resize(last.size() - 2);  // "cut" remains, unterminated
    append(t, last);
    TableCopy c(t);
    EXPECT_EQ(1u, c.count(smbios_type_MemoryDevice));
    SmbiosStructHeader* hd = c.next(c.first(smbios_type_MemoryDevice));
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ("cut", str(QelSmbios::getSmbiosString(hd, 1)));
    EXPECT_EQ("", str(QelSmbios::getSmbiosString(hd, 2)));
    EXPECT_EQ(" ", str(QelSmbios::getSmbiosString(hd, 3)));
    EXPECT_EQ(nullptr, c.next(hd));
}

TEST(SmbiosWalk, MalformedLengthsEndTheWalk) {
    struct Case {
        const char* what;
        Bytes table;
        unsigned int count;  // memory devices counted
        int walked;          // memory devices reached by the walks
    };
    auto join = [](Bytes a, const Bytes& b) {
        append(a, b);
        return a;
    };
    Bytes zeroLength = memoryDevice(1, {});
    zeroLength[1] = 0;
    Bytes tooLong = memoryDevice(1, {});
    tooLong[1] = 200;
    Bytes formattedOnly = memoryDevice(4, {});
    formattedOnly.resize(formattedOnly.size() - 2);  // no string set left
    Bytes headerOnly = {smbios_type_MemoryDevice, 4};
    // Shorter than its own header: its "strings" would be its own handle bytes.
    auto shorter = [](uint8_t length) {
        return Bytes{smbios_type_MemoryDevice, length, 'x', 'y', 0, 0};
    };
    const Case cases[] = {
        {"length 1 ends the walk before it", join(memoryDevice(1, {}), shorter(1)), 1, 1},
        {"length 2 ends the walk before it",
         join(join(memoryDevice(1, {}), shorter(2)), memoryDevice(3, {})), 1, 1},
        {"length 3 ends the walk before it", join(shorter(3), memoryDevice(3, {})), 0, 0},
        {"length 2 as the first structure", join(shorter(2), memoryDevice(3, {"z"})), 0, 0},
        {"length 0 has no successor", join(zeroLength, memoryDevice(2, {})), 1, 1},
        {"length beyond the table", join(memoryDevice(3, {}), tooLong), 1, 1},
        {"header cut by the table's end", join(memoryDevice(1, {}), headerOnly), 1, 1},
        // Found, but its string set lies past the end, so it is not counted.
        {"formatted area ending at the table's end", join(memoryDevice(3, {}), formattedOnly), 1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableCopy t(c.table);
        EXPECT_EQ(c.count, t.count(smbios_type_MemoryDevice));
        EXPECT_EQ(c.walked, t.walked(smbios_type_MemoryDevice));
    }
}

TEST(SmbiosWalk, EmptyTableHasNoStructures) {
    TableCopy c{Bytes()};
    EXPECT_EQ(nullptr, c.first(smbios_type_BIOSInformation));
    EXPECT_EQ(0u, c.count(smbios_type_BIOSInformation));
}

// Handed a structure of the table that does not fit it, the walk goes no
// further, although one of its type follows.
TEST(SmbiosWalk, NextOfAStructureThatDoesNotFitIsNull) {
    struct Case {
        const char* what;
        Bytes table;
        size_t offset;  // of the structure handed over
    };
    auto join = [](Bytes a, const Bytes& b) {
        append(a, b);
        return a;
    };
    const Bytes lengthTwo = {smbios_type_MemoryDevice, 2, 'x', 'y', 0, 0};
    Bytes pastTheEnd = memoryDevice(2, {});
    pastTheEnd[1] = 200;
    const Bytes device = memoryDevice(1, {"a"});
    const Case cases[] = {
        {"length 2, another memory device after it", join(lengthTwo, memoryDevice(3, {"z"})), 0},
        {"length 2 after one that fits", join(join(device, lengthTwo), memoryDevice(3, {})),
         device.size()},
        {"formatted area past the end", join(device, pastTheEnd), device.size()},
        {"header past the end", join(device, {smbios_type_MemoryDevice, 27}), device.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableCopy t(c.table);
        EXPECT_EQ(nullptr, t.next(t.at(c.offset)));
    }
}

TEST(SmbiosWalk, NextOfAForeignOrNullHeaderIsNull) {
    TableCopy c(memoryDevice(1, {}));
    Bytes other = memoryDevice(2, {});
    EXPECT_EQ(nullptr, c.next(reinterpret_cast<SmbiosStructHeader*>(other.data())));
    EXPECT_EQ(nullptr, c.next(nullptr));
    EXPECT_EQ(nullptr, findNextStructure(nullptr, 0, c.first(smbios_type_MemoryDevice)));
}

// ------------------------------------------------------------ strings

TEST(SmbiosStrings, LookupsOverOneStructure) {
    struct Case {
        std::vector<std::string> strings;
        stringIndex si;
        const char* raw;      // getSmbiosString
        const char* trimmed;  // getSmbiosStringS
    };
    const Case cases[] = {
        {{}, 1, "", ""},  // no strings: pointer to the closing zero
        {{}, 2, " ", ""},
        {{"abc", "def"}, 0, " ", ""},
        {{"abc", "def"}, 2, "def", "def"},
        {{"abc", "def"}, 3, "", ""},  // just past the last: the closing zero
        {{"abc", "def"}, 4, " ", ""},
        {{"abc   "}, 1, "abc   ", "abc"},
        {{"   "}, 1, "   ", ""},
        {{"a\tb\t "}, 1, "a\tb\t ", "a\tb\t"},
        {{" lead"}, 1, " lead", " lead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "si " << int(c.si) << " of " << c.strings.size());
        Bytes b = structure(9, 0, Bytes(4, 0xEE), c.strings);
        b.push_back(0);  // the sentinel a table copy carries
        b.push_back(0);
        auto* hd = reinterpret_cast<SmbiosStructHeader*>(b.data());
        EXPECT_EQ(str(c.raw), str(QelSmbios::getSmbiosString(hd, c.si)));
        EXPECT_EQ(str(c.trimmed), QelSmbios::getSmbiosStringS(hd, c.si));
    }
}

TEST(SmbiosStrings, NullHeaderAndDataLength) {
    EXPECT_EQ(" ", str(QelSmbios::getSmbiosString(nullptr, 1)));
    EXPECT_EQ("", QelSmbios::getSmbiosStringS(nullptr, 1));

    Bytes none = structure(9, 0, Bytes(4, 0xEE), {});
    EXPECT_EQ(10u, none.size());
    EXPECT_EQ(10u, QelSmbios::dataLength(reinterpret_cast<SmbiosStructHeader*>(none.data())));
    Bytes two = structure(9, 0, Bytes(4, 0xEE), {"ab", "c"});
    two.push_back(0x77);
    EXPECT_EQ(14u, QelSmbios::dataLength(reinterpret_cast<SmbiosStructHeader*>(two.data())));
    Bytes zero = none;
    zero[1] = 0;
    EXPECT_EQ(0u, QelSmbios::dataLength(reinterpret_cast<SmbiosStructHeader*>(zero.data())));
}

// ------------------------------------------------------------ entry point search

TEST(SmbiosEntryPoint, CandidatesInABlock) {
    struct Case {
        const char* what;
        EntryPointLayout layout;
        size_t offset;
        size_t bytesRead;
        long found;
    };
    EntryPointLayout good;
    EntryPointLayout badSum;
    badSum.goodChecksum = false;
    EntryPointLayout badInter;
    badInter.goodIntermediateChecksum = false;
    EntryPointLayout badAnchor;
    badAnchor.anchor = "_SN_";
    EntryPointLayout badLastOfAnchor;
    badLastOfAnchor.anchor = "_SMx";
    EntryPointLayout badDmi;
    badDmi.intermediateAnchor = "_DMJ_";
    EntryPointLayout longEpl;
    longEpl.entryPointLength = 0x40;
    EntryPointLayout shortEpl;
    shortEpl.entryPointLength = 0x1E;
    const Case cases[] = {
        {"at 0", good, 0, 4096, 0},
        {"at 16", good, 16, 4096, 16},
        {"last candidate", good, 4064, 4096, 4064},
        {"running past the bytes read", good, 4080, 4096, -1},
        {"cut by a short read", good, 48, 70, -1},
        {"exactly the bytes read", good, 48, 79, 48},
        {"unaligned", good, 8, 4096, -1},
        {"wrong checksum", badSum, 32, 4096, -1},
        {"wrong intermediate checksum", badInter, 32, 4096, -1},
        {"wrong anchor", badAnchor, 32, 4096, -1},
        {"wrong last byte of the anchor", badLastOfAnchor, 32, 4096, -1},
        {"wrong intermediate anchor", badDmi, 32, 4096, -1},
        {"checksum covering more than was read", longEpl, 4048, 4096, -1},
        {"checksum covering more, inside", longEpl, 16, 4096, 16},
        // The sum of 31 bytes would include bcdRevision: only 30 may count.
        {"checksum covering 30 bytes", shortEpl, 16, 4096, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block(4096, 0);
        Bytes ep = entryPoint(c.layout);
        for (size_t i = 0; i < ep.size() && c.offset + i < block.size(); ++i) {
            block[c.offset + i] = ep[i];
        }
        EXPECT_EQ(c.found, findEntryPoint(block.data(), c.bytesRead));
    }
}

// The kernel's entry point file: a checksum over more bytes than the file
// holds is not taken, whatever lies behind them in the buffer; a 3.0 one is
// summed over its own length, not a fixed 24 bytes.
TEST(SmbiosEntryPoint, KernelFileFormsCountTheirOwnLengthWithinTheBytesRead) {
    struct Case {
        const char* what;
        Bytes bytes;  // the buffer; what lies past `len` was not read
        size_t len;
        EntryPointForm form;
    };
    EntryPointLayout long2;
    long2.entryPointLength = 0x25;
    Bytes sm = entryPoint(long2);
    sm.resize(0x25, 0x11);  // bytes 31..36 make the sum right only if counted
    sm[4] = 0;
    sm[4] = checksumFor(sm, 0, 0x25, true);
    EntryPoint3Layout long3;
    long3.entryPointLength = 0x20;
    Bytes sm3 = entryPoint3(long3);
    Bytes sm3Good = sm3;
    sm3Good.resize(0x20, 0);
    sm3Good[28] = 0x5A;
    sm3Good[5] = 0;
    sm3Good[5] = checksumFor(sm3Good, 0, 0x20, true);
    Bytes sm3Bad = sm3;  // right over 24 bytes, wrong over its 0x20
    sm3Bad.resize(0x20, 0);
    sm3Bad[28] = 0x5A;
    const Case cases[] = {
        {"2.x: length 0x25, 31 bytes read", sm, 31, entrypoint_none},
        {"2.x: length 0x25, 0x24 bytes read", sm, 0x24, entrypoint_none},
        {"2.x: length 0x25, all read", sm, 0x25, entrypoint_smbios2},
        {"3.0: length 0x20, 24 bytes read", sm3Good, 24, entrypoint_none},
        {"3.0: length 0x20, all read", sm3Good, 0x20, entrypoint_smbios3},
        {"3.0: length 0x20, byte 28 spoils the sum", sm3Bad, 0x20, entrypoint_none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.form, entryPointForm(c.bytes.data(), c.len));
    }
}

TEST(SmbiosEntryPoint, WrongChecksumIsSkippedForALaterOne) {
    Bytes block(4096, 0);
    EntryPointLayout bad;
    bad.goodChecksum = false;
    Bytes b = entryPoint(bad);
    std::copy(b.begin(), b.end(), block.begin() + 64);
    Bytes g = entryPoint(EntryPointLayout());
    std::copy(g.begin(), g.end(), block.begin() + 128);
    EXPECT_EQ(128, findEntryPoint(block.data(), block.size()));
}

// ------------------------------------------------------------ Linux acquisition

TEST_F(SmbiosTest, LinuxStreamPathReadsTheTable) {
    Bytes t = memoryDevice(7, {"DIMM"});
    auto s = loadLinux(t, 1, 0x3010, 0xFFFFF);
    SmbiosStructHeader* hd = s->getFirstEntry(smbios_type_MemoryDevice);
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ(7, int(hd->handle));
    EXPECT_EQ("DIMM", QelSmbios::getSmbiosStringS(hd, 1));
    EXPECT_EQ(0, fake_host::mmapCalls());
}

TEST_F(SmbiosTest, LinuxTablesAboveTheFirstMiBAreMapped) {
    struct Case {
        uint32_t address;
        long long mappedAt;
    };
    const Case cases[] = {
        {0x100000, 0x100000},
        {0x123456, 0x123000},
        {0x80000010, 0x80000000},  // top bit set: an unsigned offset, not a negative one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address);
        linuxHost();
        FixtureFile f;
        Bytes t = memoryDevice(9, {"high"});
        EntryPointLayout e = describing(t, c.address, 1);
        f.write(0xF0000, entryPoint(e));
        f.write(c.address, t);
        f.resize(c.address + 0x2000ull);
        fake_host::redirect(dev_mem, f.path());
        QelSmbios s;
        EXPECT_EQ(1, fake_host::mmapCalls());
        EXPECT_EQ(c.mappedAt, fake_host::lastMmapOffset());
        EXPECT_EQ("high",
                  QelSmbios::getSmbiosStringS(s.getFirstEntry(smbios_type_MemoryDevice), 1));
    }
}

TEST_F(SmbiosTest, LinuxSearchEndsAtTheFirstMiB) {
    Bytes t = memoryDevice(1, {});
    EntryPointLayout e = describing(t, 0x1000, 1);
    image.write(0x1000, t);
    image.write(0x100000, entryPoint(e));  // first byte past the first MiB
    image.resize(0x200000);
    fake_host::redirect(dev_mem, image.path());
    {
        QelSmbios s;
        EXPECT_EQ(nullptr, s.getFirstEntry(smbios_type_MemoryDevice));
    }
    // Across the end of the first MiB: its last bytes are never read.
    image.write(0xFFFF0, entryPoint(e));
    {
        QelSmbios s;
        EXPECT_EQ(nullptr, s.getFirstEntry(smbios_type_MemoryDevice));
        EXPECT_EQ(0x100000, fake_host::readExtent(dev_mem));
    }
    // The last candidate inside it, after ROM filler and an anchor whose
    // length bytes promise more than the first MiB still holds.
    image.write(0xFFF00, Bytes(0xE0, 0xFF));
    image.write(0xFFFC0, Bytes{'_', 'S', 'M', '_', 0, 0xFF});
    image.write(0xFFFE0, entryPoint(e));
    QelSmbios s;
    EXPECT_NE(nullptr, s.getFirstEntry(smbios_type_MemoryDevice));
    // Not a byte beyond it is read, not even by a stream's read-ahead: the
    // kernel refuses such a read as a whole.
    EXPECT_EQ(0x100000, fake_host::readExtent(dev_mem));
}

// Once the device has no more bytes, the candidates after one that waited
// for them are examined by the last scan, which must check the anchor whole.
TEST_F(SmbiosTest, LastScanOfTheDeviceChecksTheWholeAnchor) {
    struct Case {
        const char* anchor;
        bool found;
    };
    const Case cases[] = {{"_SM_", true}, {"_SMx", false}, {"_SN_", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.anchor);
        linuxHost();
        FixtureFile f;
        Bytes t = memoryDevice(1, {"last"});
        EntryPointLayout e = describing(t, 0x1000, 1);
        e.anchor = c.anchor;
        f.write(0x1000, t);
        // An anchor whose length byte promises more than the device holds.
        f.write(0x1FFC0, Bytes{'_', 'S', 'M', '_', 0, 0xFF});
        f.write(0x1FFE0, entryPoint(e));
        f.resize(0x20000);
        fake_host::redirect(dev_mem, f.path());
        QelSmbios s;
        EXPECT_EQ(c.found, s.getFirstEntry(smbios_type_MemoryDevice) != nullptr);
    }
}

// Legacy firmware may put the entry point at any 16-byte boundary; one on the
// last 16 bytes of a block lies across two reads of the device.
TEST_F(SmbiosTest, EntryPointAcrossABlockEdgeIsFound) {
    struct Case {
        uint64_t offset;
        uint8_t entryPointLength;
    };
    const Case cases[] = {
        {0xFF0, 0x1F},
        {0xEFFF0, 0x1F},
        {0xFD0, 0x40},  // its 31 bytes in one block, its checksummed bytes in two
        {0xF0000 - 0x80, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.offset << " length " << int(c.entryPointLength));
        linuxHost();
        FixtureFile f;
        Bytes t = memoryDevice(0x42, {"edge"});
        EntryPointLayout e = describing(t, 0xE0000, 1);
        e.entryPointLength = c.entryPointLength;
        f.write(c.offset, entryPoint(e));
        f.write(0xE0000, t);
        f.resize(0x100000);
        fake_host::redirect(dev_mem, f.path());
        QelSmbios s;
        EXPECT_EQ("edge",
                  QelSmbios::getSmbiosStringS(s.getFirstEntry(smbios_type_MemoryDevice), 1));
    }
}

TEST_F(SmbiosTest, LinuxDeviceWithoutEntryPointOrUnopenableGivesNoTable) {
    image.resize(0x20000);
    fake_host::redirect(dev_mem, image.path());
    {
        QelSmbios s;
        EXPECT_EQ(nullptr, s.getFirstEntry(smbios_type_SystemInformation));
        EXPECT_EQ(0u, s.getEntryNumber(smbios_type_SystemInformation));
    }
    fake_host::redirect(dev_mem, "/nonexistent/qel-mem");
    QelSmbios s;
    EXPECT_EQ(nullptr, s.getFirstEntry(smbios_type_SystemInformation));
    EXPECT_EQ(0u, s.getEntryNumber(smbios_type_SystemInformation));
}

TEST_F(SmbiosTest, LinuxFailures) {
    struct Case {
        const char* what;
        uint32_t tableAddress;
        uint64_t deviceSize;
        std::function<void()> arrange;
        const char* message;
    };
    const Case cases[] = {
        {"hard read error in the search", 0x8000, 0x60000,
         [] {
             fake_host::failNext("read", EIO, fake_host::always,
                                 fake_host::position(dev_mem, 0x2000));
         },
         "no data available"},
        {"table past the end of the device", 0x70000, 0x60000, [] {}, "no data available"},
        {"hard read error in the table", 0x8000, 0x60000,
         [] {
             fake_host::failNext("read", EIO, fake_host::always,
                                 fake_host::position(dev_mem, 0x8000));
         },
         "no data available"},
        {"mapping's open fails", 0x100000, 0x101000,
         [] { fake_host::failNext("open", EACCES, fake_host::always, dev_mem); },
         "QelMmap::QelMmap: open failed"},
        {"mmap fails", 0x100000, 0x101000, [] { fake_host::failNext("mmap", EPERM); },
         "QelMmap::QelMmap: mmap failed"},
        {"munmap fails", 0x100000, 0x101000, [] { fake_host::failNext("munmap", EINVAL); },
         "QelMmap::QelMmap: munmap failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        linuxHost();
        FixtureFile f;
        Bytes t = memoryDevice(1, {"s"});
        EntryPointLayout e = describing(t, c.tableAddress, 1);
        f.write(0x4000, entryPoint(e));
        if (c.tableAddress < c.deviceSize) f.write(c.tableAddress, t);
        f.resize(c.deviceSize);
        fake_host::redirect(dev_mem, f.path());
        c.arrange();
        expectThrows(c.message);
    }
}

// ------------------------------------------------------------ the kernel's copy

// What an object built from the kernel's copy holds, as its lookups see it.
struct Held {
    unsigned int counted;  // getEntryNumber
    int walked;            // getFirstEntry, then getNextEntry
};

Held held(QelSmbios& s) {
    Held h{s.getEntryNumber(smbios_type_MemoryDevice), 0};
    for (SmbiosStructHeader* hd = s.getFirstEntry(smbios_type_MemoryDevice); hd != nullptr;
         hd = s.getNextEntry(hd)) {
        ++h.walked;
    }
    return h;
}

class SysfsTest : public SmbiosTest {
  protected:
    // "/dev/mem" as on a UEFI host: readable, no entry point in the first MiB.
    void SetUp() override {
        SmbiosTest::SetUp();
        image.resize(0x100000);
        fake_host::redirect(dev_mem, image.path());
    }
    void publish(const Bytes& ep, const Bytes& table) {
        epFile.write(0, ep);
        tableFile.write(0, table);
        fake_host::redirect(sysfs_entry_point, epFile.path());
        fake_host::redirect(sysfs_table, tableFile.path());
    }
    FixtureFile epFile;
    FixtureFile tableFile;
};

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

TEST_F(SmbiosTest, KernelCopyEntryPointsAndTableSizes) {
    const Bytes t2 = manyDevices(2), t3 = manyDevices(3), t4 = manyDevices(4);
    const Bytes big = manyDevices(600);  // about 12 KiB: read in growing steps
    EntryPointLayout sm = describing(t4, 0xDEAD0000, 3);
    EntryPointLayout smBadSum = sm;
    smBadSum.goodChecksum = false;
    EntryPointLayout smBadAnchor = sm;
    smBadAnchor.anchor = "_SN_";
    EntryPointLayout smBadLastOfAnchor = sm;
    smBadLastOfAnchor.anchor = "_SMx";
    EntryPoint3Layout sm3;
    sm3.maxTableSize = 0x100000;
    EntryPoint3Layout sm3BadSum = sm3;
    sm3BadSum.goodChecksum = false;
    EntryPoint3Layout sm3BadAnchor = sm3;
    sm3BadAnchor.anchor = "_SM4_";
    EntryPoint3Layout sm3V2 = sm3;
    sm3V2.majorVersion = 2;
    EntryPoint3Layout sm3Small = sm3;
    sm3Small.maxTableSize = static_cast<uint32_t>(t2.size());
    EntryPoint3Layout sm3Of5000 = sm3;
    sm3Of5000.maxTableSize = 5000;
    EntryPoint3Layout sm3Widest = sm3;
    sm3Widest.maxTableSize = 0xFFFFFFFF;
    // 3.0 entry points longer than their 24 bytes: the checksum covers them whole.
    EntryPoint3Layout sm3Long = sm3;
    sm3Long.entryPointLength = 0x20;
    Bytes sm3LongGood = entryPoint3(sm3Long);
    sm3LongGood.resize(0x20, 0);
    sm3LongGood[28] = 0x5A;
    sm3LongGood[5] = 0;
    sm3LongGood[5] = checksumFor(sm3LongGood, 0, 0x20, true);
    Bytes sm3LongBad = entryPoint3(sm3Long);  // right over 24 bytes only
    sm3LongBad.resize(0x20, 0);
    sm3LongBad[28] = 0x5A;
    // A 2.x file shorter than the length its checksum covers; the sum is
    // right if the missing bytes are taken as zeros.
    EntryPointLayout smLong = sm;
    smLong.entryPointLength = 0x25;
    // The copy ends inside a string set that the table does not close.
    Bytes open = memoryDevice(1, {"ok"});
    append(open, cut(memoryDevice(2, {"cut"}), memoryDevice(2, {"cut"}).size() - 2));
    EntryPointLayout smOpen = describing(open, 0, 2);
    smOpen.tableLength = static_cast<uint16_t>(open.size() + 40);
    struct Case {
        const char* what;
        Bytes ep;
        Bytes table;
        Held expected;
    };
    const Case cases[] = {
        // The table file starts the table, whatever address the entry point names.
        {"2.x: counted up to its structure count", entryPoint(sm), t4, {3, 4}},
        {"3.0: no structure count, the whole table", entryPoint3(sm3), t4, {4, 4}},
        {"3.0: a table of several pages", entryPoint3(sm3), big, {600, 600}},
        {"2.x: wrong checksum", entryPoint(smBadSum), t4, {0, 0}},
        {"3.0: wrong checksum", entryPoint3(sm3BadSum), t4, {0, 0}},
        {"2.x: wrong anchor", entryPoint(smBadAnchor), t4, {0, 0}},
        {"2.x: wrong last byte of the anchor", entryPoint(smBadLastOfAnchor), t4, {0, 0}},
        {"3.0: wrong anchor", entryPoint3(sm3BadAnchor), t4, {0, 0}},
        {"3.0: major version 2", entryPoint3(sm3V2), t4, {0, 0}},
        {"2.x: short entry point file", cut(entryPoint(sm), 30), t4, {0, 0}},
        {"3.0: short entry point file", cut(entryPoint3(sm3), 23), t4, {0, 0}},
        {"empty entry point file", Bytes(), t4, {0, 0}},
        {"2.x: table file shorter than tableLength", entryPoint(sm), t3, {3, 3}},
        {"2.x: table file longer than tableLength", entryPoint(describing(t2, 0, 9)), t4, {2, 2}},
        {"3.0: table file longer than maxTableSize", entryPoint3(sm3Small), t4, {2, 2}},
        {"3.0: empty table file", entryPoint3(sm3), Bytes(), {0, 0}},
        // Bounded by the entry point, however much more the file holds.
        {"2.x: 12 KiB table file, tableLength 5000",
         entryPoint(describing(cut(big, 5000), 0, 600)),
         big,
         {232, 232}},
        {"3.0: 12 KiB table file, maxTableSize 5000", entryPoint3(sm3Of5000), big, {232, 232}},
        // ... and by the file, however wide the entry point's bound.
        {"3.0: maxTableSize 0xFFFFFFFF", entryPoint3(sm3Widest), big, {600, 600}},
        {"3.0: length 0x20, checksum over all of it", sm3LongGood, t4, {4, 4}},
        {"3.0: length 0x20, byte 28 spoils the checksum", sm3LongBad, t4, {0, 0}},
        {"2.x: entry point file shorter than entryPointLength", entryPoint(smLong), t4, {0, 0}},
        {"2.x: copy shorter than tableLength, ends in an open string set",
         entryPoint(smOpen),
         open,
         {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host::reset();
        fake_host::unameSysname("Linux");
        fake_host::redirect(dev_mem, "/nonexistent/qel-mem");
        FixtureFile ep;
        FixtureFile table;
        ep.write(0, c.ep);
        table.write(0, c.table);
        fake_host::redirect(sysfs_entry_point, ep.path());
        fake_host::redirect(sysfs_table, table.path());
        QelSmbios s;
        const Held h = held(s);
        EXPECT_EQ(c.expected.counted, h.counted);
        EXPECT_EQ(c.expected.walked, h.walked);
        EXPECT_EQ(0, fake_host::openDescriptors());
    }
}

TEST_F(SysfsTest, ReadWhenDevMemHoldsNoEntryPoint) {
    publish(entryPoint3([] {
                EntryPoint3Layout e;
                e.maxTableSize = 0x10000;
                return e;
            }()),
            manyDevices(2));
    QelSmbios s;
    EXPECT_EQ(2, held(s).walked);
    EXPECT_EQ("DIMM 1", QelSmbios::getSmbiosStringS(
                            s.getNextEntry(s.getFirstEntry(smbios_type_MemoryDevice)), 1));
    // The whole first MiB was searched first.
    EXPECT_EQ(0x100000, fake_host::readExtent(dev_mem));
    EXPECT_EQ(1, fake_host::redirectedOpens(sysfs_table));
}

TEST_F(SysfsTest, NotReadWhenDevMemYieldsATable) {
    publish(entryPoint(describing(manyDevices(3), 0, 3)), manyDevices(3));
    Bytes t = memoryDevice(0x77, {"from memory"});
    image.write(0xF0000, entryPoint(describing(t, 0xE0000, 1)));
    image.write(0xE0000, t);
    QelSmbios s;
    EXPECT_EQ(1, held(s).walked);
    EXPECT_EQ(0, fake_host::redirectedOpens(sysfs_entry_point));
    EXPECT_EQ(0, fake_host::redirectedOpens(sysfs_table));
}

TEST_F(SysfsTest, UnreadableFilesGiveNoTableAndNoError) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no files at all",
         [] {
             fake_host::redirect(dev_mem, "/nonexistent/qel-mem");
             hideKernelCopy();
         }},
        {"no table file", [] { fake_host::redirect(sysfs_table, "/nonexistent/qel-dmi"); }},
        {"read error in the entry point",
         [] {
             fake_host::failNext("read", EACCES, fake_host::always,
                                 fake_host::position(sysfs_entry_point, 0));
         }},
        {"read error in the table",
         [] {
             fake_host::failNext("read", EIO, fake_host::always,
                                 fake_host::position(sysfs_table, 40));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFile ep;
        FixtureFile table;
        ep.write(0, entryPoint(describing(manyDevices(3), 0, 3)));
        table.write(0, manyDevices(3));
        fake_host::redirect(sysfs_entry_point, ep.path());
        fake_host::redirect(sysfs_table, table.path());
        c.arrange();
        QelSmbios s;
        EXPECT_EQ(0, held(s).walked);
        EXPECT_EQ(0u, held(s).counted);
        EXPECT_EQ(0, fake_host::openDescriptors());
    }
}

// Something else bound over the kernel's files: a FIFO would block the open
// for good (and with it every identity object), a device would deliver
// without end. Neither is read.
TEST_F(SysfsTest, OnlyRegularFilesAreRead) {
    struct Case {
        const char* what;
        bool fifoAsEntryPoint;
        const char* table;  // nullptr: a FIFO
        Bytes ep;
    };
    EntryPoint3Layout widest;
    widest.maxTableSize = 0xFFFFFFFF;
    const Bytes sm = entryPoint(describing(Bytes(0xFFFF, 0), 0, 0xFFFF));
    const Case cases[] = {
        {"FIFO as the entry point", true, nullptr, sm},
        {"FIFO as the table", false, nullptr, sm},
        {"directory as the table", false, "/tmp", sm},
        {"/dev/zero as the table, tableLength 0xFFFF", false, "/dev/zero", sm},
        {"/dev/zero as the table, maxTableSize 0xFFFFFFFF", false, "/dev/zero",
         entryPoint3(widest)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFile ep;
        FixtureFile table;
        ep.write(0, c.ep);
        table.write(0, manyDevices(3));
        const std::string fifo = table.path() + ".fifo";
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        fake_host::redirect(sysfs_entry_point, c.fifoAsEntryPoint ? fifo : ep.path());
        fake_host::redirect(sysfs_table, c.table != nullptr ? c.table : fifo);
        std::atomic<bool> done{false};
        Held h{99, 99};
        bool biosFound = true;
        std::thread reader([&] {
            QelSmbios s;
            h = held(s);
            biosFound = s.getFirstEntry(smbios_type_BIOSInformation) != nullptr;
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) {
            ADD_FAILURE() << "the reader blocks";
            // A writer that comes and goes lets the blocked open return.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        reader.join();
        unlink(fifo.c_str());
        EXPECT_EQ(0u, h.counted);
        EXPECT_EQ(0, h.walked);
        EXPECT_FALSE(biosFound);
        EXPECT_EQ(0, fake_host::openDescriptors());
    }
}

// The widest 3.0 bound with a file larger still: a 32-bit process cannot hold
// the copy, and its size plus the sentinel must not wrap to a small block.
// Refused before a byte is read, rather than after gigabytes.
TEST_F(SysfsTest, CopyBeyondTheAddressSpaceIsRefused) {
    if (sizeof(size_t) > 4) GTEST_SKIP() << "the size arithmetic can wrap only in a 32-bit build";
    EntryPoint3Layout widest;
    widest.maxTableSize = 0xFFFFFFFF;
    epFile.write(0, entryPoint3(widest));
    tableFile.write(0, manyDevices(3));
    tableFile.resize(0x100000000ull + 0x1000);
    fake_host::redirect(sysfs_entry_point, epFile.path());
    fake_host::redirect(sysfs_table, tableFile.path());
    expectThrows("no memory available");
    EXPECT_EQ(0, fake_host::readExtent(sysfs_table));
}

// The hypervisor host has its own device and no kernel copy to fall back on.
TEST_F(SysfsTest, NotReadOnTheHypervisorHost) {
    publish(entryPoint(describing(manyDevices(3), 0, 3)), manyDevices(3));
    fake_host::unameSysname("VMkernel");
    fake_host::redirect(esxi_dev, "/nonexistent/qel-esxi");
    QelSmbios s;
    EXPECT_EQ(0, held(s).walked);
    EXPECT_EQ(0, fake_host::redirectedOpens(sysfs_entry_point));
}

// ------------------------------------------------------------ hypervisor host

class EsxiTest : public SmbiosTest {
  protected:
    void SetUp() override {
        fake_host::reset();
        fake_host::unameSysname("VMkernel");
    }
    // The device presents the entry point at epOffset, the table right after.
    void writeDevice(const Bytes& table, uint16_t count, size_t epOffset) {
        EntryPointLayout e;
        e.tableLength = static_cast<uint16_t>(table.size());
        e.tableAddress = 0xDEADBEEF;  // not used on this host
        e.structureCount = count;
        image.write(epOffset, entryPoint(e));
        image.write(epOffset + 31, table);
        fake_host::redirect(esxi_dev, image.path());
    }
};

TEST_F(EsxiTest, TableInsideTheBlock) {
    writeDevice(manyDevices(3), 3, 0x2000);
    QelSmbios s;
    EXPECT_EQ(3u, s.getEntryNumber(smbios_type_MemoryDevice));
    EXPECT_EQ(0, fake_host::mmapCalls());
}

// A table shorter than the rest of the block that holds the entry point:
// only the table is copied, and the bytes after it stay out of its block
// (the memcheck and sanitizer runs see any write past it).
TEST_F(EsxiTest, BytesAfterTheTableStayOutOfTheCopy) {
    const Bytes t = manyDevices(3);
    writeDevice(t, 3, 0x40);
    image.write(0x40 + 31 + t.size(), Bytes(4000, 0xAB));
    QelSmbios s;
    EXPECT_EQ(3u, s.getEntryNumber(smbios_type_MemoryDevice));
    SmbiosStructHeader* hd = s.getFirstEntry(smbios_type_MemoryDevice);
    for (int i = 0; i < 2 && hd != nullptr; ++i) hd = s.getNextEntry(hd);
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ("DIMM 2", QelSmbios::getSmbiosStringS(hd, 1));
    EXPECT_EQ(nullptr, s.getNextEntry(hd));
    // The two zero bytes that follow the table in its block.
    const char* end = reinterpret_cast<const char*>(hd) + structureSize(hd);
    EXPECT_EQ(0, end[0]);
    EXPECT_EQ(0, end[1]);
}

// Every 16-byte boundary of the first blocks, block edges included, with
// the table straight after the entry point.
TEST_F(EsxiTest, EntryPointAtEveryBoundaryIsFound) {
    const Bytes t = manyDevices(3);
    const size_t blocks = 3;
    for (size_t s = 0; s < blocks * QelSmbios::page_size; s += 16) {
        SCOPED_TRACE(s);
        FixtureFile dev;
        EntryPointLayout e = describing(t, 0, 3);
        dev.write(s, entryPoint(e));
        dev.write(s + 31, t);
        fake_host::redirect(esxi_dev, dev.path());
        QelSmbios q;
        ASSERT_EQ(3u, q.getEntryNumber(smbios_type_MemoryDevice));
        ASSERT_EQ("DIMM 0",
                  QelSmbios::getSmbiosStringS(q.getFirstEntry(smbios_type_MemoryDevice), 1));
    }
}

TEST_F(EsxiTest, LongTableIsCompletedFromFurtherReads) {
    Bytes t = manyDevices(600);  // about 12 KiB, over three blocks past the entry point
    ASSERT_GT(t.size(), 3u * 4096);
    writeDevice(t, 600, 4000);
    QelSmbios s;
    EXPECT_EQ(600u, s.getEntryNumber(smbios_type_MemoryDevice));
    SmbiosStructHeader* hd = s.getFirstEntry(smbios_type_MemoryDevice);
    for (int i = 0; i < 599; ++i) hd = s.getNextEntry(hd);
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ("DIMM 599", QelSmbios::getSmbiosStringS(hd, 1));
}

TEST_F(EsxiTest, FailuresWhileReadingTheRest) {
    Bytes t = manyDevices(400);
    writeDevice(t, 400, 64);
    fake_host::failNext("read", EIO, fake_host::always, fake_host::position(esxi_dev, 8192));
    expectThrows("no data available");

    // A device that ends before the table does leaves no torn table either.
    fake_host::reset();
    fake_host::unameSysname("VMkernel");
    FixtureFile shortDev;
    Bytes ep = entryPoint([] {
        EntryPointLayout e;
        e.tableLength = 9000;
        return e;
    }());
    shortDev.write(0, ep);
    shortDev.write(31, Bytes(5000, 0));
    fake_host::redirect(esxi_dev, shortDev.path());
    expectThrows("no data available");
}

}  // namespace
