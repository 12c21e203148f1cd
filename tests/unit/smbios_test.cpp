// SMBIOS reader: table walks and string lookups over built tables, and the
// acquisition from "/dev/mem" and the hypervisor host's device file, both
// redirected to fixture files by the host stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "expect_throw.h"
#include "fake_host.h"
#include "qelSmbios.h"
#include "smbios_image.h"

using namespace qelSmbios;
using namespace smbios_image;

namespace {

const char* const dev_mem = "/dev/mem";
const char* const esxi_dev = "/vmfs/devices/char/mem/smbios";

// Never the real firmware's copy: a test that wants one redirects it.
void hideKernelCopy() {
    fake_host::redirect(sysfs_entry_point, "/nonexistent/qel-dmi");
    fake_host::redirect(sysfs_table, "/nonexistent/qel-dmi");
}

class SmbiosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_host::reset();
        fake_host::unameSysname("Linux");
        hideKernelCopy();
    }
    void TearDown() override {
        EXPECT_EQ(0, fake_host::openDescriptors()) << "descriptor left open";
        fake_host::reset();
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
    const Case cases[] = {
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
        fake_host::reset();
        fake_host::unameSysname("Linux");
        hideKernelCopy();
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
    image.write(0xFFFE0, entryPoint(e));  // last candidate inside it
    QelSmbios s;
    EXPECT_NE(nullptr, s.getFirstEntry(smbios_type_MemoryDevice));
    // Not a byte beyond it is read, not even by a stream's read-ahead: the
    // kernel refuses such a read as a whole.
    EXPECT_EQ(0x100000, fake_host::readExtent(dev_mem));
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
         [] { fake_host::failReadsFrom(dev_mem, 0x2000, EIO); }, "no data available"},
        {"table past the end of the device", 0x70000, 0x60000, [] {}, "no data available"},
        {"hard read error in the table", 0x8000, 0x60000,
         [] { fake_host::failReadsFrom(dev_mem, 0x8000, EIO); }, "no data available"},
        {"mapping's open fails", 0x100000, 0x101000,
         [] { fake_host::failRawOpen(dev_mem, EACCES); }, "QelMmap::QelMmap: open failed"},
        {"mmap fails", 0x100000, 0x101000, [] { fake_host::failNext("mmap", EPERM); },
         "QelMmap::QelMmap: mmap failed"},
        {"munmap fails", 0x100000, 0x101000, [] { fake_host::failNext("munmap", EINVAL); },
         "QelMmap::QelMmap: munmap failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host::reset();
        fake_host::unameSysname("Linux");
        hideKernelCopy();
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
        {"3.0: wrong anchor", entryPoint3(sm3BadAnchor), t4, {0, 0}},
        {"3.0: major version 2", entryPoint3(sm3V2), t4, {0, 0}},
        {"2.x: short entry point file", cut(entryPoint(sm), 30), t4, {0, 0}},
        {"3.0: short entry point file", cut(entryPoint3(sm3), 23), t4, {0, 0}},
        {"empty entry point file", Bytes(), t4, {0, 0}},
        {"2.x: table file shorter than tableLength", entryPoint(sm), t3, {3, 3}},
        {"2.x: table file longer than tableLength", entryPoint(describing(t2, 0, 9)), t4, {2, 2}},
        {"3.0: table file longer than maxTableSize", entryPoint3(sm3Small), t4, {2, 2}},
        {"3.0: empty table file", entryPoint3(sm3), Bytes(), {0, 0}},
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
         [] { fake_host::failReadsFrom(sysfs_entry_point, 0, EACCES); }},
        {"read error in the table", [] { fake_host::failReadsFrom(sysfs_table, 40, EIO); }},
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
    fake_host::failReadsFrom(esxi_dev, 8192, EIO);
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
