// Device identity cache and EEPROM versions against a scripted BMC (the IPMI
// driver stand-in), with the clock and SMBIOS served by the host stand-in.
// The tables of answers run on the decoding alone (qelIpmiDecode.h), with one
// case of each the whole way through the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "expect_throw.h"
#include "fake_alloc.h"
#include "fake_host.h"
#include "fake_ipmi.h"
#include "filled_storage.h"
#include "held_descriptors.h"
#include "kernel_copy.h"
#include "qelIpmi.h"
#include "qelIpmiDecode.h"
#include "smbios_image.h"
#include "throw_sites.h"

using namespace qelIpmi;
using fake_ipmi::Bytes;
using fake_ipmi::Replies;
using fake_ipmi::Reply;
using fake_ipmi::Request;

namespace {

const time_t t0 = 1700000000;

// The system interface, LUN 0, as the driver's address record holds it.
const Bytes sysi_lun0 = {0x0C, 0, 0, 0, 0x0F, 0, 0x00, 0};

// The worked example: IPMI 2, firmware 7.25, maker AB CD 00, product 34 12,
// aux 01 02 03 'G'.
Bytes deviceId(unsigned char aux3 = 0x47) {
    return {0x00, 0x20, 0x01, 0x07, 0x25, 0x02, 0xBF, 0xAB,
            0xCD, 0x00, 0x34, 0x12, 0x01, 0x02, 0x03, aux3};
}

// A BMC answering Get Device ID, the slot-number query and Get Device GUID
// (by default refused, as a BMC without one does); anything else gets
// "invalid command".
struct Bmc {
    std::mutex mu;
    Bytes device_id = deviceId();
    Replies slot = {Reply::response({0x00, 0x03})};
    Replies guid = {Reply::response({0xC1})};

    void install() {
        fake_ipmi::setResponder([this](const Request& r) -> Replies {
            std::lock_guard<std::mutex> lock(mu);
            if (r.netfn == 0x06 && r.cmd == 0x01) return {Reply::response(device_id)};
            if (r.netfn == 0x30 && r.cmd == 0x18) return slot;
            if (r.netfn == 0x06 && r.cmd == 0x08) return guid;
            return {Reply::response({0xC1})};
        });
    }
    void answer(Bytes b) {
        std::lock_guard<std::mutex> lock(mu);
        device_id = std::move(b);
    }
};

int countRequests(unsigned char netfn, unsigned char cmd) {
    int n = 0;
    for (const Request& r : fake_ipmi::requests()) n += r.netfn == netfn && r.cmd == cmd;
    return n;
}

Bytes eepromAnswer(unsigned char fill, size_t len = 20) {
    Bytes b(len, fill);
    b[0] = 0x00;
    b[1] = 0x80;
    b[2] = 0x28;
    b[3] = 0x00;
    return b;
}

// Answers EEPROM n with answers[n] (empty: no response).
void eepromBmc(const std::vector<Bytes>& answers) {
    fake_ipmi::setResponder([answers](const Request& r) -> Replies {
        if (r.netfn != 0x2E || r.cmd != 0xF5 || r.data.size() != 5 || r.data[4] > 1) {
            return {Reply::response({0xC1})};
        }
        const Bytes& a = answers[r.data[4]];
        if (a.empty()) return {Reply::timeout()};
        return {Reply::response(a)};
    });
}

Bytes record(const QelIpmiEEPROMVersionInfo& v, unsigned int n) {
    QelGetEEPROMVersionInfoData d = v.getVersionInfo(n);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&d);
    return Bytes(p, p + sizeof d);
}

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ipmi::reset();
        fake_host::reset();
        fake_host::unameSysname("Linux");
        fake_host::timeSet(t0);
        // Never the real firmware: an empty memory image unless a test writes one.
        smbios.resize(0x10000);
        fake_host::redirect("/dev/mem", smbios.path());
        hideKernelCopy();
        bmc.install();
    }
    void TearDown() override {
        fake_ipmi::reset();
        fake_host::reset();
    }

    void systemInformation(const std::vector<std::string>& strings, uint8_t productName,
                           uint8_t family, size_t length = 27) {
        using namespace smbios_image;
        Bytes t = smbios_image::systemInformation(strings, productName, family, length);
        smbios.write(0x100, entryPoint(describing(t, 0x1000, 1)));
        smbios.write(0x1000, t);
    }

    smbios_image::FixtureFile smbios;
    Bmc bmc;
};

void expectDefaults(const QelIpmiDeviceIdData& d) {
    EXPECT_EQ("", d.getManufacturerId());
    EXPECT_EQ("", d.getProductId());
    EXPECT_EQ("", d.getVersionInfo());
    EXPECT_EQ("0.0.0000", d.getVersion());
    EXPECT_EQ(0, d.getRevisionNumber());
    EXPECT_FALSE(d.isBlade());
}

// What the worked example's answer gives.
void expectWorkedExample(const QelIpmiDeviceIdData& d) {
    EXPECT_EQ("abcd00", d.getManufacturerId());
    EXPECT_EQ("3412", d.getProductId());
    EXPECT_EQ("IPMIv2 - fw v7.25.01.02.03.47", d.getVersionInfo());
    EXPECT_EQ("7.25.01020347", d.getVersion());
    EXPECT_EQ(0x0725, d.getRevisionNumber());
    EXPECT_TRUE(d.isBlade());
}

// ------------------------------------------------------------ answers

TEST_F(IdentityTest, WorkedExample) {
    QelIpmiDeviceIdData d;
    expectWorkedExample(d);
    EXPECT_TRUE(d.hasBmc());
    EXPECT_EQ(0x20, d.getDeviceId());
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", std::string(d.getGuidInfo()));

    auto log = fake_ipmi::requests();
    ASSERT_EQ(2u, log.size());  // 'G': no slot-number query; the GUID of the new answer
    EXPECT_EQ(0x06, log[0].netfn);
    EXPECT_EQ(0x01, log[0].cmd);
    EXPECT_EQ(0x06, log[1].netfn);
    EXPECT_EQ(0x08, log[1].cmd);
    for (const Request& r : log) {
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(sysi_lun0, r.addr);
    }
}

// The slot-number query goes out on the channel of the Get Device ID request,
// and both EEPROM requests share one: every request to the system interface
// with LUN 0.
TEST_F(IdentityTest, QueriesShareOneChannelToTheSystemInterface) {
    struct Case {
        const char* what;
        std::function<void()> query;
        size_t requests;
    };
    const Case cases[] = {
        {"device identity, slot number and GUID",
         [this] {
             bmc.answer(deviceId(0x00));
             QelIpmiDeviceIdData d;
         },
         3},
        {"EEPROMs",
         [] {
             eepromBmc({eepromAnswer(0x11), eepromAnswer(0x22)});
             QelIpmiEEPROMVersionInfo v;
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.install();
        c.query();
        const auto log = fake_ipmi::requests();
        ASSERT_EQ(c.requests, log.size());
        EXPECT_EQ(1u, fake_ipmi::openedPaths().size());
        for (const Request& r : log) {
            EXPECT_EQ(sysi_lun0, r.addr);
            EXPECT_EQ(log[0].fd, r.fd);
        }
    }
}

// The decoding on the answer's bytes; the first case also goes the whole way,
// through the channel and the cache.
TEST_F(IdentityTest, TextFormsOfOtherAnswers) {
    struct Case {
        Bytes answer;
        const char* manufacturer;
        const char* product;
        const char* info;
        const char* version;
        unsigned short revision;
    };
    const Case cases[] = {
        // Device available bit set, major 0x45: the bit is not part of the number.
        {{0, 1, 0, 0xC5, 0x03, 0x51, 0, 0x80, 0x28, 0, 0, 0, 0x0A, 0xB0, 0, 'A'},
         "802800",
         "0000",
         "IPMIv51 - fw v45.03.0a.b0.00.41",
         "45.03.0ab00041",
         0x4503},
        // 12 bytes, no auxiliary bytes: they read as 0.
        {{0, 0x20, 0, 0x02, 0x00, 0x02, 0, 0, 0, 0, 0, 0},
         "000000",
         "0000",
         "IPMIv2 - fw v2.00.00.00.00.00",
         "2.00.00000000",
         0x0200},
        {deviceId(), "abcd00", "3412", "IPMIv2 - fw v7.25.01.02.03.47", "7.25.01020347", 0x0725},
        // The widest values: major 127 (hex, as every number), minor and aux bytes 0xFF.
        {{0, 0x20, 0, 0x7F, 0xFF, 0x02, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xF0, 0x00, 0xFF},
         "ffffff",
         "ffff",
         "IPMIv2 - fw v7f.ff.0f.f0.00.ff",
         "7f.ff.0ff000ff",
         0x7FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        GetDeviceIdRespData answer;
        ASSERT_TRUE(deviceIdAnswer(c.answer.data(), c.answer.size(), answer));
        const DeviceIdText text = deviceIdText(answer);
        EXPECT_EQ(c.manufacturer, text.manufacturerId);
        EXPECT_EQ(c.product, text.productId);
        EXPECT_EQ(c.info, text.versionInfo);
        EXPECT_EQ(c.version, text.version);
        EXPECT_EQ(c.revision, text.revision);
    }

    const Case& whole = cases[0];
    bmc.answer(whole.answer);
    QelIpmiDeviceIdData d;
    EXPECT_TRUE(d.hasBmc());
    EXPECT_EQ(whole.manufacturer, d.getManufacturerId());
    EXPECT_EQ(whole.product, d.getProductId());
    EXPECT_EQ(whole.info, d.getVersionInfo());
    EXPECT_EQ(whole.version, d.getVersion());
    EXPECT_EQ(whole.revision, d.getRevisionNumber());
}

TEST_F(IdentityTest, BladeDecision) {
    struct Case {
        const char* what;
        Bytes answer;
        Replies slot;
        int slotQueries;
        bool blade;
    };
    const Bytes full = deviceId();
    const Bytes noAux(full.begin(), full.begin() + 12);
    const Case cases[] = {
        {"G", deviceId('G'), {}, 0, true},
        {"A", deviceId('A'), {}, 0, false},
        {"other, slot query answers", deviceId(0x00), {Reply::response({0x00, 0x02})}, 1, true},
        {"other, slot query refused", deviceId(0x00), {Reply::response({0xC1})}, 1, false},
        {"other, slot query unanswered", deviceId('g'), {Reply::timeout()}, 1, false},
        {"12 bytes, slot query answers", noAux, {Reply::response({0x00})}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.answer(c.answer);
        bmc.slot = c.slot;
        bmc.install();
        QelIpmiDeviceIdData d;
        EXPECT_TRUE(d.hasBmc());
        EXPECT_EQ(c.blade, d.isBlade());
        EXPECT_EQ(1, countRequests(0x06, 0x01));
        EXPECT_EQ(c.slotQueries, countRequests(0x30, 0x18));
        for (const Request& r : fake_ipmi::requests()) EXPECT_TRUE(r.data.empty());
    }
}

// Answers the decoding refuses, on their bytes: the record is left as it was.
// Then the refusal and every failure of the exchange through the channel.
TEST_F(IdentityTest, RejectedAnswersLeaveNoBmc) {
    Bytes cc = deviceId();
    cc[0] = 0xC1;
    const Bytes full = deviceId();
    const Bytes eleven(full.begin(), full.begin() + 11);
    Bytes seventeen = deviceId();
    seventeen.push_back(0);
    const struct {
        const char* what;
        Bytes answer;
    } refused[] = {{"completion code C1", cc}, {"11 bytes", eleven}, {"17 bytes", seventeen}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        GetDeviceIdRespData answer;
        std::memset(&answer, 0x5A, sizeof answer);
        EXPECT_FALSE(deviceIdAnswer(r.answer.data(), r.answer.size(), answer));
        EXPECT_EQ(Bytes(sizeof answer, 0x5A), Bytes(reinterpret_cast<unsigned char*>(&answer),
                                                    reinterpret_cast<unsigned char*>(&answer + 1)));
    }
    GetDeviceIdRespData untouched;
    EXPECT_FALSE(deviceIdAnswer(nullptr, 0, untouched)) << "no response";

    struct Case {
        const char* what;
        std::function<void(Bmc&)> arrange;
    };
    const Case cases[] = {
        {"completion code C1", [&](Bmc& b) { b.answer(cc); }},
        {"no response", [](Bmc&) { fake_ipmi::setResponder(nullptr); }},
        {"no driver device", [](Bmc&) { fake_ipmi::failNext("open", ENOENT, fake_ipmi::always); }},
        {"send fails", [](Bmc&) { fake_ipmi::failNext("send", EIO); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.answer(deviceId());
        bmc.install();
        c.arrange(bmc);
        QelIpmiDeviceIdData d;
        EXPECT_FALSE(d.hasBmc());
        EXPECT_EQ(0, d.getDeviceId());
        expectDefaults(d);
        EXPECT_EQ(0, countRequests(0x30, 0x18));
    }
}

// ------------------------------------------------------------ refresh period

TEST_F(IdentityTest, OneQueryPerPeriod) {
    QelIpmiDeviceIdData first;
    ASSERT_EQ("7.25.01020347", first.getVersion());

    fake_host::timeAdvance(10);
    QelIpmiDeviceIdData second;  // not due: takes the shared answer
    expectWorkedExample(second);
    EXPECT_TRUE(second.hasBmc());
    EXPECT_EQ(0x20, second.getDeviceId());
    EXPECT_EQ(1, countRequests(0x06, 0x01));

    fake_host::timeAdvance(290);  // exactly 300 since the refresh started
    EXPECT_FALSE(first.update());
    EXPECT_FALSE(second.update());
    EXPECT_EQ(1, countRequests(0x06, 0x01));

    fake_host::timeAdvance(1);  // 301: due, but the answer is unchanged
    EXPECT_FALSE(second.update());
    EXPECT_EQ(2, countRequests(0x06, 0x01));
    EXPECT_EQ(1, countRequests(0x06, 0x08));  // the GUID only with a new answer
    expectWorkedExample(second);

    fake_host::timeAdvance(301);
    Bytes changed = deviceId('A');
    changed[4] = 0x26;
    bmc.answer(changed);
    EXPECT_TRUE(second.update());
    EXPECT_EQ("7.26.01020341", second.getVersion());
    EXPECT_FALSE(second.isBlade());
    EXPECT_EQ("7.25.01020347", first.getVersion());  // only the updating object changes
    EXPECT_TRUE(first.isBlade());
}

// A failed refresh takes nothing from the last successful one.
TEST_F(IdentityTest, FailedRefreshKeepsWhatWasStored) {
    struct Case {
        const char* what;
        std::function<void(Bmc&)> fail;
    };
    Bytes refused = deviceId();
    refused[0] = 0xC1;
    const Case cases[] = {
        {"completion code C1", [&](Bmc& b) { b.answer(refused); }},
        {"no driver device", [](Bmc&) { fake_ipmi::failNext("open", ENOENT, fake_ipmi::always); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.answer(deviceId('G'));
        bmc.install();
        QelIpmiDeviceIdData d;
        ASSERT_TRUE(d.isBlade());
        c.fail(bmc);
        fake_host::timeAdvance(301);
        EXPECT_FALSE(d.update());
        EXPECT_FALSE(d.hasBmc());
        expectWorkedExample(d);
    }
}

// A clock set back a day must not stop the refreshes until it catches up.
TEST_F(IdentityTest, ClockSetBackMakesBothCachesDue) {
    QelIpmiDeviceIdData d;
    Bytes changed = deviceId();
    changed[4] = 0x26;
    bmc.answer(changed);
    fake_host::timeSet(t0 - 86400);
    EXPECT_TRUE(d.update());
    EXPECT_EQ(2, countRequests(0x06, 0x01));
    EXPECT_EQ("7.26.01020347", d.getVersion());
    fake_host::timeAdvance(300);  // counted from the new stamp again
    EXPECT_FALSE(d.update());
    EXPECT_EQ(2, countRequests(0x06, 0x01));

    fake_host::timeSet(t0);
    eepromBmc({eepromAnswer(0x11), eepromAnswer(0x22)});
    QelIpmiEEPROMVersionInfo v;
    eepromBmc({eepromAnswer(0x33), eepromAnswer(0x44)});
    fake_host::timeSet(t0 - 86400);
    EXPECT_TRUE(v.isUpToDate());
    EXPECT_EQ(eepromAnswer(0x33), record(v, 0));
    fake_host::timeAdvance(120);
    EXPECT_FALSE(v.isUpToDate());
    EXPECT_EQ(4, countRequests(0x2E, 0xF5));
}

// The 32-bit deployment target too keeps its clock past January 2038, when
// a 32-bit time() fails for good and no refresh would be due again. C
// libraries before 2.34 have no 64-bit time_t on a 32-bit target at all.
TEST_F(IdentityTest, RefreshesPastJanuary2038) {
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 34) && __TIMESIZE == 32
    GTEST_SKIP() << "this C library has no 64-bit time_t on this target";
#else
    static_assert(sizeof(time_t) == 8, "a 32-bit time_t ends in January 2038");
    const time_t t2039 = static_cast<time_t>(2200000000LL);
    fake_host::timeSet(t2039);
    QelIpmiDeviceIdData d;
    fake_host::timeAdvance(301);
    bmc.answer(deviceId('A'));
    EXPECT_TRUE(d.update());
    EXPECT_EQ(2, countRequests(0x06, 0x01));
#endif
}

// Running out of memory anywhere after the answer arrived: the object holds
// either the whole answer's strings or its defaults, nothing but
// std::logic_error leaves the constructor, and once every object is gone the
// next one asks the BMC again.
TEST_F(IdentityTest, OutOfMemoryAfterTheAnswerTearsNothing) {
    if (!fake_alloc::available())
        GTEST_SKIP() << "needs a build without sanitizers: they own operator new";
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        fake_ipmi::onReceive([n] { fake_alloc::failNext("new", ENOMEM, 1, std::to_string(n)); });
        std::unique_ptr<QelIpmiDeviceIdData> d;
        try {
            d.reset(new QelIpmiDeviceIdData);
        } catch (const std::logic_error&) {
        }
        fake_ipmi::onReceive(nullptr);
        const bool failed = fake_alloc::newFailed();
        fake_alloc::stopFailing("new");
        if (d != nullptr) {
            EXPECT_TRUE(d->hasBmc());
            if (d->getVersionInfo().empty()) {
                expectDefaults(*d);
            } else {
                expectWorkedExample(*d);
            }
        }
        d.reset();
        const int asked = countRequests(0x06, 0x01);
        {
            QelIpmiDeviceIdData fresh;
            EXPECT_EQ(asked + 1, countRequests(0x06, 0x01));
            EXPECT_EQ(0x20, fresh.getDeviceId());
            EXPECT_EQ("7.25.01020347", fresh.getVersion());
        }
        if (!failed) break;  // past the last allocation
    }
    EXPECT_GT(n, 1) << "no allocation failed";
}

TEST_F(IdentityTest, FailedAttemptCountsForThePeriod) {
    fake_ipmi::failNext("open", ENOENT, fake_ipmi::always);
    QelIpmiDeviceIdData d;
    EXPECT_FALSE(d.hasBmc());
    fake_ipmi::reset();
    bmc.install();
    fake_host::timeAdvance(300);
    EXPECT_FALSE(d.update());
    EXPECT_EQ(0u, fake_ipmi::requests().size());
    fake_host::timeAdvance(1);
    EXPECT_TRUE(d.update());
    EXPECT_TRUE(d.hasBmc());
    EXPECT_EQ("7.25.01020347", d.getVersion());
}

TEST_F(IdentityTest, LastObjectReleasesTheSharedAnswer) {
    {
        QelIpmiDeviceIdData a;
        fake_host::timeAdvance(5);
        QelIpmiDeviceIdData b;  // shares a's answer
    }
    EXPECT_EQ(1, countRequests(0x06, 0x01));
    fake_host::timeAdvance(5);
    QelIpmiDeviceIdData c;  // the pair was emptied: queries at once
    EXPECT_EQ(2, countRequests(0x06, 0x01));
    EXPECT_EQ("7.25.01020347", c.getVersion());
    {
        // While c lives a newcomer does not query, and its going keeps c's answer.
        QelIpmiDeviceIdData d;
        EXPECT_EQ(2, countRequests(0x06, 0x01));
    }
    EXPECT_EQ(0x20, c.getDeviceId());
}

TEST_F(IdentityTest, FreshStartAfterAFailedLastObject) {
    fake_ipmi::failNext("open", ENOENT, fake_ipmi::always);
    {
        QelIpmiDeviceIdData failed;
    }
    fake_ipmi::reset();
    bmc.install();
    fake_host::timeAdvance(10);
    QelIpmiDeviceIdData d;
    EXPECT_TRUE(d.hasBmc());
    EXPECT_EQ(1, countRequests(0x06, 0x01));
}

TEST_F(IdentityTest, CopiesAndAssignment) {
    QelIpmiDeviceIdData a;
    QelIpmiDeviceIdData copy(a);  // NOLINT(performance-unnecessary-copy-initialization): under test
    EXPECT_EQ(a.getVersionInfo(), copy.getVersionInfo());
    EXPECT_EQ(a.getManufacturerId(), copy.getManufacturerId());
    EXPECT_EQ(a.getRevisionNumber(), copy.getRevisionNumber());
    EXPECT_TRUE(copy.isBlade());
    EXPECT_EQ(1, countRequests(0x06, 0x01));

    fake_host::timeAdvance(301);
    Bytes changed = deviceId();
    changed[4] = 0x26;
    bmc.answer(changed);
    QelIpmiDeviceIdData late;  // due: stores the changed answer
    ASSERT_EQ("7.26.01020347", late.getVersion());
    late = a;
    EXPECT_EQ("7.25.01020347", late.getVersion());
    EXPECT_EQ("3412", late.getProductId());
    // Self-assignment, through a second name: spelled `x = x` it reads as a slip.
    const QelIpmiDeviceIdData& same = late;
    late = same;
    EXPECT_EQ("7.25.01020347", late.getVersion());

    // The product-line flag goes with the copies: they never query either.
    systemInformation({"Server", "KESTRALINE"}, 1, 2);
    QelIpmiDeviceIdData line;
    QelIpmiDeviceIdData lineCopy(line);
    late = line;
    fake_host::timeAdvance(1000);
    const int asked = countRequests(0x06, 0x01);
    EXPECT_FALSE(lineCopy.update());
    EXPECT_FALSE(late.update());
    EXPECT_EQ(asked, countRequests(0x06, 0x01));

    // A copy is counted: the original's going does not release the answer.
    std::unique_ptr<QelIpmiDeviceIdData> held(new QelIpmiDeviceIdData(a));
    {
        QelIpmiDeviceIdData gone(*held);  // NOLINT(performance-unnecessary-copy-initialization)
    }
    EXPECT_EQ(0x20, held->getDeviceId());
}

// ------------------------------------------------------------ every object

// An object that makes no attempt, because none is due, holds the outcome of
// the process's last attempt and, while the record holds an answer, that
// answer's strings, revision, blade flag and GUID.
TEST_F(IdentityTest, AnObjectThatMakesNoAttemptTakesTheLastOutcome) {
    using Object = std::unique_ptr<QelIpmiDeviceIdData>;
    struct Case {
        const char* what;
        std::function<void(Object&)> history;  // builds the first object, and more
        bool bmc;
        bool filled;  // the worked example's strings, else the defaults
    };
    const Case cases[] = {
        {"no device",
         [](Object& first) {
             fake_ipmi::failNext("open", ENOENT, fake_ipmi::always);
             first.reset(new QelIpmiDeviceIdData);
             EXPECT_FALSE(first->hasBmc());
         },
         false, false},
        {"an answer stored", [](Object& first) { first.reset(new QelIpmiDeviceIdData); }, true,
         true},
        {"a refresh that fails after a success",
         [this](Object& first) {
             first.reset(new QelIpmiDeviceIdData);
             Bytes refused = deviceId();
             refused[0] = 0xC1;
             bmc.answer(refused);
             fake_host::timeAdvance(301);
             EXPECT_FALSE(first->update());
             EXPECT_FALSE(first->hasBmc());
         },
         false, true},
        {"a refresh that succeeds after a failure",
         [this](Object& first) {
             fake_ipmi::failNext("open", ENOENT, fake_ipmi::always);
             first.reset(new QelIpmiDeviceIdData);
             fake_ipmi::reset();
             bmc.install();
             fake_host::timeAdvance(301);
             EXPECT_TRUE(first->update());
         },
         true, true},
        {"the product line",
         [this](Object& first) {
             systemInformation({"Server", "KESTRALINE"}, 1, 2);
             first.reset(new QelIpmiDeviceIdData);
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.answer(deviceId());
        bmc.guid = {Reply::response({0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})};
        bmc.install();
        systemInformation({"Server", "Rackline"}, 1, 2);
        Object first;
        c.history(first);
        const auto asked = fake_ipmi::requests().size();
        fake_host::timeAdvance(10);
        for (int k = 0; k < 2; ++k) {  // built, then updated while still not due
            QelIpmiDeviceIdData second;
            if (k == 1) {
                EXPECT_FALSE(second.update());
            }
            EXPECT_EQ(c.bmc, second.hasBmc());
            if (c.filled) {
                expectWorkedExample(second);
                EXPECT_EQ(0x20, second.getDeviceId());
                EXPECT_EQ("100F0E0D-0C0B-0A09-0807-060504030201",
                          std::string(second.getGuidInfo()));
            } else {
                expectDefaults(second);
                EXPECT_FALSE(second.getGuidInfo());
            }
        }
        EXPECT_EQ(asked, fake_ipmi::requests().size());
        first.reset();
    }
}

// ------------------------------------------------------------ GUID

// Get Device GUID goes out when a refresh stores a new or changed answer, on
// the same channel; the BMC sends the bytes least significant first.
TEST_F(IdentityTest, GuidComesWithANewAnswer) {
    bmc.guid = {Reply::response({0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66,
                                 0x55, 0x44, 0x33, 0x22, 0x11, 0x00})};
    QelIpmiDeviceIdData d;
    EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", std::string(d.getGuidInfo()));
    EXPECT_EQ(1, countRequests(0x06, 0x08));

    fake_host::timeAdvance(301);  // unchanged: not asked again, kept
    EXPECT_FALSE(d.update());
    EXPECT_EQ(1, countRequests(0x06, 0x08));
    EXPECT_EQ("00112233-4455-6677-8899-AABBCCDDEEFF", std::string(d.getGuidInfo()));

    fake_host::timeAdvance(301);
    Bytes changed = deviceId();
    changed[4] = 0x26;
    bmc.answer(changed);
    bmc.guid = {Reply::response({0x00, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06,
                                 0x05, 0x04, 0x03, 0x02, 0x01, 0x00})};
    EXPECT_TRUE(d.update());
    EXPECT_EQ(2, countRequests(0x06, 0x08));
    EXPECT_EQ("00010203-0405-0607-0809-0A0B0C0D0E0F", std::string(d.getGuidInfo()));
    const auto log = fake_ipmi::requests();
    EXPECT_EQ(log[log.size() - 2].fd, log.back().fd) << "the answer's channel";
}

// A GUID request that fails leaves the all-zero GUID and the identity whole.
TEST_F(IdentityTest, RefusedGuidLeavesZeros) {
    // A completion code and `len` GUID bytes.
    auto answer = [](unsigned char cc, size_t len) {
        Bytes b(1 + len, 0x5A);
        b[0] = cc;
        return b;
    };
    const struct {
        const char* what;
        Replies reply;
    } cases[] = {
        {"completion code C1", {Reply::response(answer(0xC1, 16))}},
        {"15 bytes", {Reply::response(answer(0x00, 15))}},
        {"17 bytes", {Reply::response(answer(0x00, 17))}},
        {"no answer", {Reply::timeout()}},
        {"receive type 4: the channel throws", {Reply::ofType(4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.guid = c.reply;
        bmc.install();
        std::unique_ptr<QelIpmiDeviceIdData> d(new QelIpmiDeviceIdData);
        EXPECT_EQ(1, countRequests(0x06, 0x08));
        EXPECT_TRUE(d->hasBmc());
        expectWorkedExample(*d);
        EXPECT_EQ("00000000-0000-0000-0000-000000000000", std::string(d->getGuidInfo()));
        d.reset();  // the next case starts afresh
    }
}

// ------------------------------------------------------------ descriptors

// A daemon with 1,100 files open: the device gets a descriptor above select's
// limit, and the identity is found all the same.
TEST_F(IdentityTest, ManyDescriptorsOpen) {
    HeldDescriptors held(1100, 4096);
    if (held.highest() < 1099)
        GTEST_SKIP() << "needs a descriptor limit of 4096, hard limit is " << held.hardLimit();
    QelIpmiDeviceIdData d;
    EXPECT_TRUE(d.hasBmc());
    expectWorkedExample(d);
    const auto log = fake_ipmi::requests();
    ASSERT_FALSE(log.empty());
    EXPECT_GE(log[0].fd, 1100);
}

// ------------------------------------------------------------ product line

TEST_F(IdentityTest, ProductLineIsNeverQueried) {
    struct Case {
        const char* what;
        std::vector<std::string> strings;
        uint8_t productName;
        uint8_t family;
        uint8_t length;  // the structure's length byte
        bool productLine;
    };
    const Case cases[] = {
        {"family", {"Server", "KESTRALINE"}, 1, 2, 27, true},
        {"family with a trailing blank", {"Server", "KESTRALINE "}, 1, 2, 27, false},
        {"family in lower case", {"Server", "kestraline"}, 1, 2, 27, false},
        {"product name containing it", {"Big KESTRALINE 9", "Other"}, 1, 2, 27, true},
        {"product name in lower case", {"big kestraline 9", "Other"}, 1, 2, 27, false},
        // Offset 26 then holds the first string's first byte, 2: it must not be read.
        {"structure too short for a family", {"\x02x", "KESTRALINE"}, 1, 0, 26, false},
        {"short structure, product name", {"KESTRALINE"}, 1, 0, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ipmi::reset();
        bmc.install();
        systemInformation(c.strings, c.productName, c.family, c.length);
        QelIpmiDeviceIdData d;
        fake_host::timeAdvance(1000);
        if (c.productLine) {
            EXPECT_FALSE(d.update());
            EXPECT_TRUE(fake_ipmi::openedPaths().empty());
            EXPECT_TRUE(d.hasBmc());
            expectDefaults(d);
        } else {
            EXPECT_EQ(1, countRequests(0x06, 0x01));
        }
    }
}

// A UEFI host: "/dev/mem" holds no entry point, the family comes from the
// kernel's copy, here with only a 3.0 entry point.
TEST_F(IdentityTest, ProductLineReadFromTheKernelCopy) {
    using namespace smbios_image;
    for (const char* family : {"KESTRALINE", "Rackline"}) {
        SCOPED_TRACE(family);
        fake_ipmi::reset();
        bmc.install();
        FixtureFile ep;
        FixtureFile table;
        EntryPoint3Layout e;
        e.maxTableSize = 0x10000;
        ep.write(0, entryPoint3(e));
        table.write(0, smbios_image::systemInformation({"Server", family}, 1, 2));
        fake_host::redirect(sysfs_entry_point, ep.path());
        fake_host::redirect(sysfs_table, table.path());
        QelIpmiDeviceIdData d;
        EXPECT_EQ(family == std::string("KESTRALINE") ? 0 : 1, countRequests(0x06, 0x01));
    }
}

TEST_F(IdentityTest, SmbiosErrorsLeaveTheConstructor) {
    fake_host::failNext("read", EIO, fake_host::always, fake_host::position("/dev/mem", 0));
    EXPECT_THROW_MSG(QelIpmiDeviceIdData d, std::logic_error, "no data available");
    fake_host::reset();
    fake_host::timeSet(t0 + 10);
    fake_host::redirect("/dev/mem", smbios.path());
    hideKernelCopy();
    QelIpmiDeviceIdData d;
    EXPECT_EQ(1, countRequests(0x06, 0x01));
}

// ------------------------------------------------------------ threads

class Barrier {
  public:
    explicit Barrier(int n) : n_(n) {}
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        const int gen = gen_;
        if (++count_ == n_) {
            count_ = 0;
            ++gen_;
            cv_.notify_all();
        } else {
            cv_.wait(lock, [&] { return gen != gen_; });
        }
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_;
    int count_ = 0;
    int gen_ = 0;
};

TEST_F(IdentityTest, ManyThreadsShareOneQueryPerPeriod) {
    bmc.answer(deviceId(0x00));  // each refresh also asks for the slot number
    const int threads = 12;
    Barrier barrier(threads + 1);
    std::atomic<int> stored{0};
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            barrier.wait();
            QelIpmiDeviceIdData mine;
            QelIpmiDeviceIdData copy(mine);
            for (int k = 0; k < 20; ++k) {
                stored += mine.update();
                copy = mine;
                (void)copy.getVersion();
            }
            barrier.wait();  // all objects alive: the main thread moves the clock
            barrier.wait();
            for (int k = 0; k < 20; ++k) stored += mine.update();
            EXPECT_TRUE(mine.hasBmc());
            barrier.wait();
        });
    }
    barrier.wait();
    barrier.wait();
    EXPECT_EQ(1, countRequests(0x06, 0x01));
    EXPECT_EQ(1, countRequests(0x30, 0x18));
    Bytes changed = deviceId(0x00);
    changed[1] = 0x21;
    bmc.answer(changed);
    fake_host::timeAdvance(301);
    barrier.wait();
    barrier.wait();
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(2, countRequests(0x06, 0x01));
    EXPECT_EQ(2, countRequests(0x30, 0x18));
    EXPECT_EQ(1, stored.load());  // only the second period's query stored by update
}

// Objects made in a loop by 8 threads, none alive before: each read agrees
// with the BMC, also while the first attempt is still under way, and one
// request goes out for the period.
TEST_F(IdentityTest, EightThreadsAgreeWithTheBmc) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "a BMC" : "no device");
        fake_ipmi::reset();
        bmc.install();
        if (!present) fake_ipmi::failNext("open", ENOENT, fake_ipmi::always);
        // A slow BMC keeps the first attempt under way while the others build.
        fake_ipmi::setResponder([this](const Request& r) -> Replies {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(bmc.mu);
            if (r.netfn == 0x06 && r.cmd == 0x01) return {Reply::response(bmc.device_id)};
            return {Reply::response({0xC1})};
        });
        const int threads = 8, objects = 25;
        Barrier barrier(threads);
        std::atomic<int> reads{0}, wrong{0};
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&] {
                barrier.wait();
                QelIpmiDeviceIdData keeper;  // keeps the record for the period
                for (int k = 0; k < objects; ++k) {
                    QelIpmiDeviceIdData d;
                    const bool right = d.hasBmc() == present &&
                                       d.getVersion() == (present ? "7.25.01020347" : "0.0.0000") &&
                                       d.isBlade() == present && keeper.hasBmc() == present;
                    ++reads;
                    if (!right) ++wrong;
                }
                barrier.wait();
            });
        }
        for (std::thread& t : pool) t.join();
        EXPECT_EQ(threads * objects, reads.load());
        EXPECT_EQ(0, wrong.load());
        EXPECT_EQ(present ? 1 : 0, countRequests(0x06, 0x01));
    }
}

// The thread sanitizer build catches a field that update reads without the lock.
TEST_F(IdentityTest, OneObjectUpdatedWhileAssignedFromAnotherThread) {
    QelIpmiDeviceIdData shared;
    QelIpmiDeviceIdData other(shared);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            shared = other;
            // Under memcheck's one-thread-at-a-time scheduling a tight loop
            // could keep the lock from the updating thread for minutes.
            std::this_thread::yield();
        }
    });
    for (int k = 0; k < 50; ++k) {
        fake_host::timeAdvance(301);
        (void)shared.update();
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(shared.hasBmc());
}

// ------------------------------------------------------------ EEPROM versions

TEST_F(IdentityTest, EepromRequestsAndRecords) {
    eepromBmc({eepromAnswer(0x11), eepromAnswer(0x22)});
    QelIpmiEEPROMVersionInfo v;
    auto log = fake_ipmi::requests();
    ASSERT_EQ(2u, log.size());
    for (unsigned char n = 0; n < 2; ++n) {
        EXPECT_EQ(0x2E, log[n].netfn);
        EXPECT_EQ(0xF5, log[n].cmd);
        EXPECT_EQ((Bytes{0x80, 0x28, 0x00, 0x12, n}), log[n].data);
        EXPECT_EQ(0x0C, log[n].addr.at(0));
    }
    EXPECT_EQ(eepromAnswer(0x11), record(v, 0));
    EXPECT_EQ(eepromAnswer(0x22), record(v, 1));
    EXPECT_EQ(Bytes(20, 0), record(v, 2));

    fake_host::timeAdvance(60);
    EXPECT_FALSE(v.isUpToDate());
    fake_host::timeAdvance(60);  // exactly 120
    EXPECT_FALSE(v.isUpToDate());
    EXPECT_EQ(2u, fake_ipmi::requests().size());
    fake_host::timeAdvance(1);
    EXPECT_FALSE(v.isUpToDate());  // same answers
    EXPECT_EQ(4u, fake_ipmi::requests().size());

    eepromBmc({eepromAnswer(0x33), eepromAnswer(0x44)});
    fake_host::timeAdvance(121);
    EXPECT_TRUE(v.isUpToDate());
    EXPECT_EQ(eepromAnswer(0x33), record(v, 0));
    EXPECT_EQ(eepromAnswer(0x44), record(v, 1));
}

TEST_F(IdentityTest, EepromAnswersThatAreNotStored) {
    struct Case {
        const char* what;
        Bytes zero;  // answer for EEPROM 0 at the refresh
        Bytes kept;  // record 0 afterwards
    };
    Bytes refused = eepromAnswer(0x55);
    refused[0] = 0xC1;
    Bytes longer = eepromAnswer(0x66, 23);
    const Case cases[] = {
        {"completion code C1", refused, eepromAnswer(0x11)},
        {"19 bytes", eepromAnswer(0x77, 19), eepromAnswer(0x11)},
        {"no response", Bytes(), eepromAnswer(0x11)},
        {"longer: the first 20 bytes", longer, eepromAnswer(0x66)},
    };
    // On the answer's bytes, over a record that holds EEPROM 0's last answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QelGetEEPROMVersionInfoData d;
        const Bytes last = eepromAnswer(0x11);
        std::memcpy(&d, last.data(), sizeof d);
        EXPECT_EQ(c.kept != last,
                  eepromRecord(c.zero.empty() ? nullptr : c.zero.data(), c.zero.size(), d));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&d);
        EXPECT_EQ(c.kept, Bytes(p, p + sizeof d));
    }
    // A refused or missing first answer: the record stays all zero until one
    // is stored, whatever the object's memory held before.
    for (const Case& c : {cases[0], cases[2]}) {
        SCOPED_TRACE(c.what);
        eepromBmc({c.zero, eepromAnswer(0x22)});
        const OverFilledMemory<QelIpmiEEPROMVersionInfo> v{};
        EXPECT_EQ(Bytes(20, 0), record(*v, 0));
        EXPECT_EQ(eepromAnswer(0x22), record(*v, 1));
    }
    // A refused answer and a missing one the whole way, through the channel.
    for (const Case& c : {cases[0], cases[2]}) {
        SCOPED_TRACE(c.what);
        eepromBmc({eepromAnswer(0x11), eepromAnswer(0x22)});
        QelIpmiEEPROMVersionInfo v;
        eepromBmc({c.zero, eepromAnswer(0x99)});
        fake_host::timeAdvance(121);
        EXPECT_TRUE(v.isUpToDate());  // EEPROM 1 changed in any case
        EXPECT_EQ(c.kept, record(v, 0));
        EXPECT_EQ(eepromAnswer(0x99), record(v, 1));
    }
}

TEST_F(IdentityTest, EepromChannelErrorsReachTheCaller) {
    fake_ipmi::failNext("open", ENOENT, fake_ipmi::always);
    EXPECT_THROW_MSG(QelIpmiEEPROMVersionInfo v, QelIpmiError,
                     throw_sites::openFailed("No such file or directory"));

    fake_ipmi::reset();
    eepromBmc({eepromAnswer(0x11), eepromAnswer(0x22)});
    QelIpmiEEPROMVersionInfo v;
    fake_ipmi::failNext("send", EIO);
    fake_host::timeAdvance(121);
    EXPECT_THROW_MSG(v.isUpToDate(), QelIpmiError,
                     throw_sites::plain("ioctl IPMICTL_SEND_COMMAND failed: Input/output error",
                                        "ioctl IPMICTL_SEND_COMMAND failed: "));
    fake_ipmi::stopFailing("send");
    fake_host::timeAdvance(100);  // the failed fetch moved the time stamp
    EXPECT_FALSE(v.isUpToDate());
    EXPECT_EQ(eepromAnswer(0x11), record(v, 0));
}

}  // namespace
