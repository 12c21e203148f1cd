// Host detection. `os` is process-wide and never reset, so the whole sequence
// runs as one scenario in a program of its own, before anything else in the
// process has constructed a reader.
#include <gtest/gtest.h>

#include <cerrno>

#include "expect_throw.h"
#include "fake_host.h"
#include "qelSmbios.h"
#include "smbios_image.h"

using namespace qelSmbios;
using namespace smbios_image;

namespace {

bool holdsTable() {
    QelSmbios s;
    return s.getFirstEntry(smbios_type_SystemInformation) != nullptr;
}

TEST(SmbiosHostDetection, OsIsRememberedAcrossConstructions) {
    FixtureFile linuxMem;
    FixtureFile esxiDev;
    Bytes table = systemInformation({"Prod"}, 1, 0);
    EntryPointLayout e = describing(table, 0x1000, 1);
    linuxMem.write(0x20, entryPoint(e));
    linuxMem.write(0x1000, table);
    esxiDev.write(0x40, entryPoint(e));
    esxiDev.write(0x40 + 31, table);
    fake_host::redirect("/dev/mem", linuxMem.path());
    fake_host::redirect("/vmfs/devices/char/mem/smbios", esxiDev.path());

    // Nothing recognised yet: both an unknown name and a failing uname refuse.
    const char* const unsupported = "unsupported Operating System";
    fake_host::unameSysname("linux");  // the comparison is exact
    EXPECT_THROW_MSG(QelSmbios s, std::logic_error, unsupported);
    fake_host::unameSysname("Darwin");
    EXPECT_THROW_MSG(QelSmbios s, std::logic_error, unsupported);
    fake_host::failNext("uname", EFAULT, fake_host::always);
    EXPECT_THROW_MSG(QelSmbios s, std::logic_error, unsupported);

    fake_host::stopFailing("uname");
    fake_host::unameSysname("Linux");
    EXPECT_TRUE(holdsTable());
    EXPECT_EQ(1, fake_host::redirectedOpens("/dev/mem"));

    // Once a host was recognised, later unrecognised constructions succeed
    // without a table and without opening any device.
    fake_host::unameSysname("SunOS");
    EXPECT_NO_THROW(QelSmbios s);
    EXPECT_FALSE(holdsTable());
    fake_host::failNext("uname", EFAULT, fake_host::always);
    EXPECT_FALSE(holdsTable());
    EXPECT_EQ(1, fake_host::redirectedOpens("/dev/mem"));
    EXPECT_EQ(0, fake_host::redirectedOpens("/vmfs/devices/char/mem/smbios"));

    fake_host::stopFailing("uname");
    fake_host::unameSysname("VMkernel");
    EXPECT_TRUE(holdsTable());
    EXPECT_EQ(1, fake_host::redirectedOpens("/vmfs/devices/char/mem/smbios"));
    fake_host::reset();
}

}  // namespace
