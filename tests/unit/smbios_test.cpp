// SMBIOS reader: table walks and string lookups over built tables, and the
// acquisition from "/dev/mem" and the hypervisor host's device file, both
// redirected to fixture files by the host stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "fake_host.h"
#include "qelSmbios.h"
#include "smbios_image.h"

using namespace qelSmbios;
using namespace smbios_image;

namespace {

const char* const dev_mem = "/dev/mem";
const char* const esxi_dev = "/vmfs/devices/char/mem/smbios";

class SmbiosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_host::reset();
        fake_host::uname_sysname("Linux");
    }
    void TearDown() override { fake_host::reset(); }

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
        try {
            QelSmbios s;
            ADD_FAILURE() << "no exception, expected " << message;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(message, e.what());
        }
    }

    FixtureFile image;
};

std::string str(const char* s) { return s; }

Bytes memoryDevice(uint16_t handle, const std::vector<std::string>& strings) {
    return structure(smbios_type_MemoryDevice, handle, Bytes(8, 0x11), strings);
}

// ------------------------------------------------------------ walks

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
    EXPECT_EQ(2u, s->getEntryNumber(smbios_type_MemoryDevice));
    EXPECT_EQ(1u, s->getEntryNumber(smbios_type_EndOfTable));
    EXPECT_EQ(nullptr, s->getFirstEntry(smbios_type_ProcessorInformation));
}

TEST_F(SmbiosTest, EndOfTableDoesNotEndTheWalk) {
    Bytes t;
    append(t, structure(smbios_type_EndOfTable, 0xFFFE, Bytes(), {}));
    append(t, memoryDevice(0x21, {}));
    auto s = loadLinux(t, 2);
    SmbiosStructHeader* hd = s->getFirstEntry(smbios_type_MemoryDevice);
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ(0x21, int(hd->handle));
    EXPECT_EQ(1u, s->getEntryNumber(smbios_type_MemoryDevice));
}

TEST_F(SmbiosTest, CountStopsAtStructureCount) {
    Bytes t;
    for (uint16_t h = 1; h <= 4; ++h) append(t, memoryDevice(h, {"x"}));
    auto s = loadLinux(t, 3);
    EXPECT_EQ(3u, s->getEntryNumber(smbios_type_MemoryDevice));
    // The walks themselves are bound only by the table.
    SmbiosStructHeader* hd = s->getFirstEntry(smbios_type_MemoryDevice);
    int found = 0;
    for (; hd != nullptr; hd = s->getNextEntry(hd)) ++found;
    EXPECT_EQ(4, found);
}

TEST_F(SmbiosTest, StringSetRunningPastTheEndIsFoundButNotCounted) {
    Bytes t = memoryDevice(1, {"ok"});
    Bytes last = memoryDevice(2, {"cut"});
    last.resize(last.size() - 2);  // "cut" remains, unterminated
    append(t, last);
    auto s = loadLinux(t, 2);
    EXPECT_EQ(1u, s->getEntryNumber(smbios_type_MemoryDevice));
    SmbiosStructHeader* hd = s->getNextEntry(s->getFirstEntry(smbios_type_MemoryDevice));
    ASSERT_NE(nullptr, hd);
    EXPECT_EQ("cut", str(QelSmbios::getSmbiosString(hd, 1)));
    EXPECT_EQ("", str(QelSmbios::getSmbiosString(hd, 2)));
    EXPECT_EQ(" ", str(QelSmbios::getSmbiosString(hd, 3)));
    EXPECT_EQ(nullptr, s->getNextEntry(hd));
}

TEST_F(SmbiosTest, MalformedLengthsEndTheWalk) {
    struct Case {
        const char* what;
        Bytes table;
        unsigned int count;  // memory devices counted
        int walked;          // memory devices reached by the walks
    };
    Bytes zeroLength = memoryDevice(1, {});
    zeroLength[1] = 0;
    Bytes tooLong = memoryDevice(1, {});
    tooLong[1] = 200;
    Bytes headerCut = memoryDevice(1, {});
    Bytes tail = memoryDevice(2, {});
    const Case cases[] = {
        {"length 0 has no successor",
         [&] {
             Bytes t = zeroLength;
             append(t, tail);
             return t;
         }(),
         1, 1},
        {"length beyond the table",
         [&] {
             Bytes t = memoryDevice(3, {});
             append(t, tooLong);
             return t;
         }(),
         1, 1},
        {"header cut by the table's end",
         [&] {
             Bytes t = headerCut;
             t.push_back(smbios_type_MemoryDevice);
             t.push_back(4);
             return t;
         }(),
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFile f;
        EntryPointLayout e;
        e.tableLength = static_cast<uint16_t>(c.table.size());
        e.tableAddress = 0x1000;
        e.structureCount = 10;
        f.write(0, entryPoint(e));
        f.write(0x1000, c.table);
        fake_host::redirect(dev_mem, f.path());
        QelSmbios s;
        EXPECT_EQ(c.count, s.getEntryNumber(smbios_type_MemoryDevice));
        int walked = 0;
        for (SmbiosStructHeader* hd = s.getFirstEntry(smbios_type_MemoryDevice); hd != nullptr;
             hd = s.getNextEntry(hd)) {
            ++walked;
        }
        EXPECT_EQ(c.walked, walked);
    }
}

TEST_F(SmbiosTest, EmptyTableHasNoStructures) {
    auto s = loadLinux(Bytes(), 0);
    EXPECT_EQ(nullptr, s->getFirstEntry(smbios_type_BIOSInformation));
    EXPECT_EQ(0u, s->getEntryNumber(smbios_type_BIOSInformation));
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
    EXPECT_EQ(0, fake_host::mmap_calls());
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
        fake_host::uname_sysname("Linux");
        FixtureFile f;
        Bytes t = memoryDevice(9, {"high"});
        EntryPointLayout e = describing(t, c.address, 1);
        f.write(0xF0000, entryPoint(e));
        f.write(c.address, t);
        f.resize(c.address + 0x2000ull);
        fake_host::redirect(dev_mem, f.path());
        QelSmbios s;
        EXPECT_EQ(1, fake_host::mmap_calls());
        EXPECT_EQ(c.mappedAt, fake_host::last_mmap_offset());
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
    EXPECT_EQ(0x100000, fake_host::read_extent(dev_mem));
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
         [] { fake_host::fail_reads_from(dev_mem, 0x2000, EIO); }, "no data available"},
        {"table past the end of the device", 0x70000, 0x60000, [] {}, "no data available"},
        {"hard read error in the table", 0x8000, 0x60000,
         [] { fake_host::fail_reads_from(dev_mem, 0x8000, EIO); }, "no data available"},
        {"mapping's open fails", 0x100000, 0x101000,
         [] { fake_host::fail_raw_open(dev_mem, EACCES); }, "QelMmap::QelMmap: open failed"},
        {"mmap fails", 0x100000, 0x101000, [] { fake_host::fail_mmap(EPERM); },
         "QelMmap::QelMmap: mmap failed"},
        {"munmap fails", 0x100000, 0x101000, [] { fake_host::fail_munmap(EINVAL); },
         "QelMmap::QelMmap: munmap failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host::reset();
        fake_host::uname_sysname("Linux");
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

// ------------------------------------------------------------ hypervisor host

class EsxiTest : public SmbiosTest {
  protected:
    void SetUp() override {
        fake_host::reset();
        fake_host::uname_sysname("VMkernel");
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

Bytes manyDevices(int n) {
    Bytes t;
    for (int i = 0; i < n; ++i) {
        append(t, memoryDevice(static_cast<uint16_t>(i), {"DIMM " + std::to_string(i)}));
    }
    return t;
}

TEST_F(EsxiTest, TableInsideTheBlock) {
    writeDevice(manyDevices(3), 3, 0x2000);
    QelSmbios s;
    EXPECT_EQ(3u, s.getEntryNumber(smbios_type_MemoryDevice));
    EXPECT_EQ(0, fake_host::mmap_calls());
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
    fake_host::fail_reads_from(esxi_dev, 8192, EIO);
    expectThrows("no data available");

    // A device that ends before the table does leaves no torn table either.
    fake_host::reset();
    fake_host::uname_sysname("VMkernel");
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
