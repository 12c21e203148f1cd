// The driver channel against the driver stand-in: exact request fields and
// address records, reply handling, and every failure with its whole text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "expect_throw.h"
#include "fake_alloc.h"
#include "fake_ipmi.h"
#include "filled_storage.h"
#include "held_descriptors.h"
#include "qelIpmi.h"
#include "throw_sites.h"

using fake_ipmi::Bytes;
using fake_ipmi::Reply;
using qelIpmi::QelIpmi;
using qelIpmi::QelIpmi_request_msg;
using qelIpmi::QelIpmiError;
using throw_sites::openFailed;
using throw_sites::plain;
using throw_sites::plainAt;

namespace {

// Expected bytes of the driver's system interface address for LUN 0, little-endian: type 12 as a
// four-byte int, channel 0x0f (the BMC channel) as a two-byte short, then the LUN and one padding
// byte. Whole records are compared, so the padding has to arrive as zero too.
const Bytes sysi_lun0 = {0x0c, 0, 0, 0, 0x0f, 0, 0x00, 0};

// The address types are the driver's own codes, which a caller may pass as numbers.
static_assert(QelIpmi::ipmiSystemInterface == 12 &&
                  QelIpmi::ipmiSystemInterface == IPMI_SYSTEM_INTERFACE_ADDR_TYPE,
              "system interface");
static_assert(QelIpmi::ipmiIpmb == 1 && QelIpmi::ipmiIpmb == IPMI_IPMB_ADDR_TYPE, "IPMB");
static_assert(QelIpmi::ipmiIpmbBroadcast == 65 &&
                  QelIpmi::ipmiIpmbBroadcast == IPMI_IPMB_BROADCAST_ADDR_TYPE,
              "IPMB broadcast");
// The LAN type has a name here, yet a channel does not accept it:
// UnsupportedAddressTypeClosesTheDevice passes the same 4 and expects a throw.
static_assert(QelIpmi::ipmiLanAddress == 4 && QelIpmi::ipmiLanAddress == IPMI_LAN_ADDR_TYPE, "LAN");

// Copies the stored response out so that it can be compared by value. A null rcv_data gives an
// empty Bytes, so silence and a response without data look alike here; the result of sendCmd tells
// them apart.
Bytes received(const QelIpmi_request_msg& r) {
    const unsigned char* p = static_cast<const unsigned char*>(r.rcv_data);
    return p == nullptr ? Bytes{} : Bytes(p, p + r.rcv_data_len);
}

class Channel : public ::testing::Test {
  protected:
    void SetUp() override { fake_ipmi::reset(); }
    // Channels are locals of the test body and are destroyed before this runs, so a descriptor
    // still open here was not closed by its channel.
    void TearDown() override {
        EXPECT_EQ(0, fake_ipmi::openDescriptors()) << "descriptor left open";
    }
};

// The numbers encode the size of the structure that is passed. 0x8028690D carries 0x28, the 40
// bytes of ipmi_req, and 0xC030690C carries 0x30, the 48 bytes of ipmi_recv; with the four-byte
// pointers and longs of i386 these shrink to 20 (0x14) and 24 (0x18).
TEST_F(Channel, RequestNumbersMatchTheDriverAbi) {
#if defined(__i386__)
    EXPECT_EQ(0x8014690Du, static_cast<unsigned long>(IPMICTL_SEND_COMMAND));
    EXPECT_EQ(0xC018690Cu, static_cast<unsigned long>(IPMICTL_RECEIVE_MSG));
#else
    EXPECT_EQ(0x8028690Du, static_cast<unsigned long>(IPMICTL_SEND_COMMAND));
    EXPECT_EQ(0xC030690Cu, static_cast<unsigned long>(IPMICTL_RECEIVE_MSG));
#endif
    fake_ipmi::pushReplies({Reply::response({0x00})});
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    ASSERT_TRUE(ch.sendCmd(req));
    ASSERT_EQ(1u, fake_ipmi::requests().size());
    EXPECT_EQ(static_cast<unsigned long>(IPMICTL_SEND_COMMAND),
              fake_ipmi::requests()[0].ioctlRequest);
    // One queued reply means one receive. The driver's truncating receive has a different number
    // and would fail here.
    EXPECT_EQ(std::vector<unsigned long>{static_cast<unsigned long>(IPMICTL_RECEIVE_MSG)},
              fake_ipmi::receiveRequests());
}

TEST_F(Channel, OpensTheFirstDevicePathThatExistsReadWriteCloseOnExec) {
    const struct Case {
        std::vector<std::string> absent;
        std::string opened;
    } cases[] = {
        {{}, "/dev/ipmi0"},
        {{"/dev/ipmi0"}, "/dev/ipmi/0"},
        {{"/dev/ipmi0", "/dev/ipmi/0"}, "/dev/ipmidev/0"},
    };
    for (const auto& c : cases) {
        fake_ipmi::reset();
        // An absent path keeps failing with ENOENT, so the constructor has to move on to the next.
        // Without the reset above, the failures of the previous case would still be armed.
        for (const auto& p : c.absent) fake_ipmi::failNext("open", ENOENT, fake_ipmi::always, p);
        QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
        EXPECT_EQ(std::vector<std::string>{c.opened}, fake_ipmi::openedPaths());
        // Compared for equality, not bit by bit: an extra flag fails as well as a missing one.
        EXPECT_EQ(O_RDWR | O_CLOEXEC, fake_ipmi::lastOpenFlags());
    }
}

// A path that is missing says nothing about the driver; the first one that
// exists but will not open (a non-root user, mode 0600) names what is wrong.
TEST_F(Channel, NoDeviceReportsTheErrorOfTheFirstPathThatExists) {
    const struct Case {
        int ipmi0, ipmi_0, ipmidev_0;
        const char* reason;
    } cases[] = {
        {ENOENT, ENOENT, ENOENT, "No such file or directory"},
        {EACCES, ENOENT, ENOENT, "Permission denied"},
        {ENOENT, EACCES, ENOENT, "Permission denied"},
        {ENOENT, ENOENT, EACCES, "Permission denied"},
        {ENOENT, ENXIO, EACCES, "No such device or address"},
        {EPERM, EACCES, ENXIO, "Operation not permitted"},
    };
    // ENOENT is injected like the other errors, so none of the three paths opens. In the fourth
    // case /dev/ipmi0 is missing and /dev/ipmi/0 gives ENXIO, which is reported; the EACCES of the
    // third path is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        fake_ipmi::reset();
        fake_ipmi::failNext("open", c.ipmi0, fake_ipmi::always, "/dev/ipmi0");
        fake_ipmi::failNext("open", c.ipmi_0, fake_ipmi::always, "/dev/ipmi/0");
        fake_ipmi::failNext("open", c.ipmidev_0, fake_ipmi::always, "/dev/ipmidev/0");
        const std::string expected = openFailed(c.reason);
        EXPECT_THROW_MSG(QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface), QelIpmiError, expected);
        // The device is looked for before the address type.
        EXPECT_THROW_MSG(QelIpmi ch(0, 0, QelIpmi::ipmiLanAddress), QelIpmiError, expected);
    }
}

TEST_F(Channel, UnsupportedAddressTypeClosesTheDevice) {
    const std::string expected = plain("Address Type not supported", "Address Type not supported");
    // 4 is the LAN type; 0 and 2 lie beside IPMB (1), 13 beside the system interface (12) and 66
    // beside the broadcast type (65), so a range check in place of exact matches would show.
    for (int type : {4, 0, 2, 13, 66}) {
        EXPECT_THROW_MSG(QelIpmi ch(0, 0, static_cast<QelIpmi::IpmiAddressType>(type)),
                         QelIpmiError, expected)
            << type;
        // When a constructor throws, the destructor of its class does not run, so the device
        // opened before the type was checked has to be released on the way out. Checking inside
        // the loop names the type that leaks.
        EXPECT_EQ(0, fake_ipmi::openDescriptors()) << type;
    }
}

// A daemon holds many files: the device may get a descriptor far above
// select's FD_SETSIZE (1,024), and the wait works there as anywhere.
TEST_F(Channel, DescriptorAboveTheSelectLimitWaitsAsAnyOther) {
    // Occupies the low descriptors: open returns the lowest free number, so with 0 to 1099 taken
    // the device gets 1100 or more. A hard limit that is too low skips the test.
    HeldDescriptors held(1100, 4096);
    if (held.highest() < 1099)
        GTEST_SKIP() << "needs a descriptor limit of 4096, hard limit is " << held.hardLimit();
    // The event makes the channel wait a second time for the response, hence the two waits
    // expected at the end.
    fake_ipmi::pushReplies({Reply::event(), Reply::response({0x00, 0x42})});
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    ASSERT_TRUE(ch.sendCmd(req));
    EXPECT_EQ((Bytes{0x00, 0x42}), received(req));
    const auto sent = fake_ipmi::requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_GE(sent[0].fd, 1100);
    EXPECT_EQ(2u, fake_ipmi::waitTimeouts().size());
}

TEST_F(Channel, AddressRecordsAndRequestFields) {
    // In the IPMB records byte 6 is the slave address and byte 7 the LUN; in the system interface
    // record byte 6 is the LUN. LUN 7 has to arrive unmasked, and 0x41 is the broadcast type 65.
    const struct Case {
        QelIpmi::IpmiAddressType type;
        unsigned char lun, slave;
        Bytes addr;
    } cases[] = {
        {QelIpmi::ipmiSystemInterface, 0, 0x20, sysi_lun0},  // slave ignored
        {QelIpmi::ipmiSystemInterface, 7, 0, {0x0c, 0, 0, 0, 0x0f, 0, 0x07, 0}},
        {QelIpmi::ipmiIpmb, 2, 0x20, {0x01, 0, 0, 0, 0, 0, 0x20, 0x02}},
        {QelIpmi::ipmiIpmbBroadcast, 0, 0x82, {0x41, 0, 0, 0, 0, 0, 0x82, 0x00}},
    };
    unsigned char data[] = {0xde, 0xad, 0xbe};
    for (const auto& c : cases) {
        fake_ipmi::reset();
        QelIpmi ch(c.lun, c.slave, c.type);
        QelIpmi_request_msg req(0x2e, 0xf5, sizeof data, data);
        // No reply is queued, so the call ends in false, but the request has been recorded by
        // then.
        EXPECT_FALSE(ch.sendCmd(req));
        auto sent = fake_ipmi::requests();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(c.addr, sent[0].addr);
        EXPECT_EQ(8u, sent[0].addrLen);
        EXPECT_EQ(0x2e, sent[0].netfn);
        EXPECT_EQ(0xf5, sent[0].cmd);
        EXPECT_EQ(Bytes(data, data + sizeof data), sent[0].data);
    }
}

// A request without data still starts its buffer with a zero byte, over
// whatever the memory held before.
TEST_F(Channel, DataLengthLimit) {
    std::vector<unsigned char> big(300);
    // Counting from 1 keeps big[0] nonzero, so the check of buffer[0] below can tell a copied byte
    // from the zero written for an empty request.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i + 1);
    // The second number is the length expected to go out: 271 bytes are sent whole, while 272 or
    // 300 are dropped to none rather than cut down to 271.
    const struct Case {
        unsigned short len;
        size_t sent;
    } cases[] = {{0, 0}, {1, 1}, {271, 271}, {272, 0}, {300, 0}};
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    for (const auto& c : cases) {
        OverFilledMemory<QelIpmi_request_msg> filled(0x06, 0x01, c.len, big.data());
        QelIpmi_request_msg& req = *filled;
        EXPECT_EQ(c.sent, req.snd_data_len) << c.len;
        // snd_data points at the message's own buffer, so what goes out is the copy held there and
        // not the caller's array.
        EXPECT_EQ(static_cast<void*>(req.buffer), req.snd_data);
        EXPECT_EQ(c.sent == 0 ? 0 : big[0], req.buffer[0]) << c.len;
        EXPECT_EQ(nullptr, req.rcv_data) << c.len;
        EXPECT_EQ(0u, req.rcv_data_len) << c.len;
        ch.sendCmd(req);
        EXPECT_EQ(Bytes(big.begin(), big.begin() + c.sent), fake_ipmi::requests().back().data)
            << c.len;
    }
}

TEST_F(Channel, ReplaceSendDataDropsTheResponseAndStaysInsideTheBuffer) {
    std::vector<unsigned char> big(1000, 0xaa);
    unsigned char five[] = {1, 2, 3, 4, 5};
    fake_ipmi::pushReplies({Reply::response({0x00, 0x11})});
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x30, 0xf5, 0, nullptr);
    ASSERT_TRUE(ch.sendCmd(req));
    ASSERT_EQ((Bytes{0x00, 0x11}), received(req));

    req.replaceSendData(five, sizeof five);
    // The old response is gone as soon as the data is replaced, before any new exchange; netfn and
    // cmd stay, so the same command can be repeated with other data.
    EXPECT_EQ(nullptr, req.rcv_data);
    EXPECT_EQ(0u, req.rcv_data_len);
    EXPECT_EQ(5u, req.snd_data_len);
    EXPECT_EQ(0x30, req.netfn);
    EXPECT_EQ(0xf5, req.cmd);
    ch.sendCmd(req);
    EXPECT_EQ(Bytes(five, five + 5), fake_ipmi::requests().back().data);

    // Past the limit (the sanitizer build would see an overrun): no data, as
    // from the constructor; 272 fills the buffer but is already too long.
    req.replaceSendData(big.data(), 1000);
    EXPECT_EQ(0u, req.snd_data_len);
    req.replaceSendData(big.data(), 271);
    EXPECT_EQ(271u, req.snd_data_len);
    req.replaceSendData(big.data(), 272);
    EXPECT_EQ(0u, req.snd_data_len);
    // The 271 bytes loaded before were replaced by a request that is too long. Had the refusal
    // kept the old length, 0xaa bytes would go out here.
    ch.sendCmd(req);
    EXPECT_EQ(Bytes{}, fake_ipmi::requests().back().data);
}

TEST_F(Channel, ReplyHandling) {
    const Bytes answer = {0x00, 0x20, 0x01};
    Bytes longest(IPMI_MAX_MSG_LENGTH);
    // Multiples of 7, wrapped to a byte, differ from one index to the next, so a shifted or
    // shortened copy does not compare equal.
    for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<unsigned char>(i * 7);
    // One sendCmd reads at most five messages, and events, commands and late answers each use one
    // up. After four events the fifth read still finds the response; five events or five late
    // answers leave no read for it, and the call returns false.
    const struct Case {
        const char* what;
        fake_ipmi::Replies replies;
        bool result;
        Bytes stored;
    } cases[] = {
        {"response", {Reply::response(answer)}, true, answer},
        {"completion code only", {Reply::response({0xc1})}, true, {0xc1}},
        {"as long as the driver allows", {Reply::response(longest)}, true, longest},
        {"response without data", {Reply::response({})}, true, {}},
        {"silence", {}, false, {}},
        {"two events then the response",
         {Reply::event(), Reply::event(), Reply::response(answer)},
         true,
         answer},
        {"command then the response", {Reply::command(), Reply::response(answer)}, true, answer},
        {"late answer to an earlier request is skipped",
         {Reply::otherMsgid({0x00, 0x99}), Reply::response(answer)},
         true,
         answer},
        {"only late answers", {5, Reply::otherMsgid({0x00})}, false, {}},
        {"five events", {5, Reply::event()}, false, {}},
        {"four events then the response",
         {Reply::event(), Reply::event(), Reply::event(), Reply::event(), Reply::response(answer)},
         true,
         answer},
        {"event then silence", {Reply::event(), Reply::timeout()}, false, {}},
    };
    // One message for every case, sent again without replaceSendData: each
    // exchange releases the response it held (a leak shows in the memcheck
    // and LeakSanitizer runs).
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    for (const auto& c : cases) {
        // Fills the message with 0xee data first, so that a case expected to store nothing cannot
        // pass merely because the message was empty already.
        fake_ipmi::pushReplies({Reply::response({0x00, 0xee})});
        ASSERT_TRUE(ch.sendCmd(req)) << c.what;
        fake_ipmi::pushReplies(c.replies);
        EXPECT_EQ(c.result, ch.sendCmd(req)) << c.what;
        EXPECT_EQ(c.stored, received(req)) << c.what;
        // A response without data returns true but leaves rcv_data null, so a true result alone
        // does not allow reading through the pointer.
        EXPECT_EQ(c.stored.empty(), req.rcv_data == nullptr) << c.what;
    }
}

TEST_F(Channel, SecondExchangeReplacesTheFirstResponse) {
    fake_ipmi::pushReplies({Reply::response({0x00, 0x01})});
    // Leaves the second request without an answer, so its wait ends in silence and only the
    // release of the first response can empty the message.
    fake_ipmi::pushReplies({});
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    ASSERT_TRUE(ch.sendCmd(req));
    ASSERT_EQ((Bytes{0x00, 0x01}), received(req));
    EXPECT_FALSE(ch.sendCmd(req));
    EXPECT_EQ(Bytes{}, received(req));
    auto sent = fake_ipmi::requests();
    ASSERT_EQ(2u, sent.size());
    // The ids have to differ even though the same message is sent twice: a late answer to the
    // first request is recognised by its id alone.
    EXPECT_NE(sent[0].msgid, sent[1].msgid);
}

TEST_F(Channel, ReplySourceAddressBecomesTheChannelsAddress) {
    const Bytes bridged = {0x01, 0, 0, 0, 0x00, 0, 0x72, 0x01};
    Reply r = Reply::response({0x00});
    // The answer comes from slave 0x72, LUN 1, while the channel was opened for slave 0x20, LUN 0.
    r.addr = bridged;
    fake_ipmi::pushReplies({r});
    QelIpmi ch(0, 0x20, QelIpmi::ipmiIpmb);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    ASSERT_TRUE(ch.sendCmd(req));
    // No reply is queued for this one and its result does not matter; it is sent to record which
    // address the channel now uses.
    ch.sendCmd(req);
    auto sent = fake_ipmi::requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ((Bytes{0x01, 0, 0, 0, 0, 0, 0x20, 0x00}), sent[0].addr);
    EXPECT_EQ(bridged, sent[1].addr);
}

// Each case makes a good exchange, a failing one and another good one on the same channel and
// message. The wording is pinned: a failing poll is reported as "select failed". The wrong-type
// errors have the coded form of QelIpmiError, without the "Error: " prefix or a source position.
TEST_F(Channel, FailuresCarryTheirWholeTextAndLeaveTheChannelUsable) {
    const struct Case {
        const char* what;
        // Called from the loop after the first good exchange. Failures armed while the table is
        // built would be wiped by the reset, or would hit that first exchange.
        void (*arrange)();
        std::string expected;
    } cases[] = {
        {"send", [] { fake_ipmi::failNext("send", EIO); },
         plain("ioctl IPMICTL_SEND_COMMAND failed: Input/output error",
               "ioctl IPMICTL_SEND_COMMAND failed: ")},
        {"select", [] { fake_ipmi::failNext("poll", ENOMEM); },
         plain("select failed: Cannot allocate memory", "select failed: ")},
        {"ready without the descriptor", [] { fake_ipmi::pushReplies({Reply::notReady()}); },
         plain("select after ioctl IPMICTL_SEND_COMMAND failed for unknown reasons",
               "select after ioctl IPMICTL_SEND_COMMAND failed for unknown reasons")},
        {"receive",
         [] {
             // The reply has to be queued for the wait to succeed; with silence sendCmd would
             // return false before it reached the failing receive.
             fake_ipmi::pushReplies({Reply::response({0x00})});
             fake_ipmi::failNext("receive", EFAULT);
         },
         plain("ioctl IPMICTL_RECEIVE_MSG failed: Bad address",
               "ioctl IPMICTL_RECEIVE_MSG failed: ")},
        {"length beyond the buffer",
         [] { fake_ipmi::pushReplies({Reply::claiming(IPMI_MAX_MSG_LENGTH + 1, {0x00})}); },
         plain("ioctl IPMICTL_RECEIVE_MSG reported more data than the buffer holds",
               "ioctl IPMICTL_RECEIVE_MSG reported more data than the buffer holds")},
        {"receive type 4", [] { fake_ipmi::pushReplies({Reply::ofType(4)}); },
         "reply message has wrong type: 4"},
        {"receive type 0 after an event",
         [] { fake_ipmi::pushReplies({Reply::event(), Reply::ofType(0)}); },
         "reply message has wrong type: 0"},
    };
    for (const auto& c : cases) {
        fake_ipmi::reset();
        QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
        QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
        fake_ipmi::pushReplies({Reply::response({0x00, 0x42})});
        ASSERT_TRUE(ch.sendCmd(req));  // holds data before the failing call
        c.arrange();
        EXPECT_THROW_MSG(ch.sendCmd(req), QelIpmiError, c.expected) << c.what;
        // The response of the previous exchange is dropped even when the send itself fails, so a
        // caller that catches the error does not take old data for the new answer.
        EXPECT_EQ(nullptr, req.rcv_data) << c.what;
        EXPECT_EQ(0u, req.rcv_data_len) << c.what;

        // Stops all three, whichever one the case armed, so that the loop need not know which call
        // was made to fail.
        fake_ipmi::stopFailing("send");
        fake_ipmi::stopFailing("poll");
        fake_ipmi::stopFailing("receive");
        // A reply that a failed receive left queued is a late answer now and
        // is skipped by its message id.
        fake_ipmi::pushReplies({Reply::response({0x00, 0x43})});
        EXPECT_TRUE(ch.sendCmd(req)) << c.what;
        EXPECT_EQ((Bytes{0x00, 0x43}), received(req)) << c.what;
    }
}

// The timeout is prepared once for the whole call: after a pass that timed
// out (Linux empties the set and uses the timeout up) the rest return at
// once, without the device in the set.
TEST_F(Channel, FiveSecondsBoundTheWholeWait) {
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    EXPECT_FALSE(ch.sendCmd(req));
    // With no reply queued there is one wait of 5 s and 0 us. A further wait after the timeout
    // would add a second entry and fail the comparison.
    EXPECT_EQ((std::vector<fake_ipmi::Timeout>{{5, 0}}), fake_ipmi::waitTimeouts());
}

// A caller's signal handler interrupts poll (SA_RESTART does not restart
// it): the wait goes on for what is left of the five seconds.
TEST_F(Channel, SignalDuringTheWaitWaitsOnForTheRest) {
    const int signalled_after_ms = 300;
    // Four entries, four waits: a signal after 300 ms, an event, a signal at once, then the
    // response. An event must not refill the time any more than a signal does.
    fake_ipmi::pushReplies({Reply::interrupted(signalled_after_ms), Reply::event(),
                            Reply::interrupted(0), Reply::response({0x00, 0x07})});
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    ASSERT_TRUE(ch.sendCmd(req));
    EXPECT_EQ((Bytes{0x00, 0x07}), received(req));
    const auto timeouts = fake_ipmi::waitTimeouts();
    ASSERT_EQ(4u, timeouts.size());
    EXPECT_EQ((fake_ipmi::Timeout{5, 0}), timeouts[0]);
    // The first wait had the full five seconds; the later ones may have at most 5,000,000 -
    // 300,000 = 4,700,000 us, for example {4, 700000}.
    for (size_t i = 1; i < timeouts.size(); ++i) {
        const long long us = timeouts[i].sec * 1000000 + timeouts[i].usec;
        EXPECT_LE(us, 5000000 - signalled_after_ms * 1000) << i;
        EXPECT_GT(us, 2000000) << i;  // a loaded machine, but not the whole wait gone
        // Microseconds have to stay within 0 to 999,999: subtracting the elapsed time must borrow
        // from the seconds instead of leaving a negative part.
        EXPECT_GE(timeouts[i].usec, 0) << i;
        EXPECT_LT(timeouts[i].usec, 1000000) << i;
    }
}

// A signal that arrives once the five seconds are over ends the wait: the
// silent BMC is not waited for again (with any time left, every further
// signal would start another wait).
TEST_F(Channel, SignalAfterTheDeadlineEndsTheWait) {
    const int past_the_deadline_ms = 5100;
    // The signal comes 100 ms after the deadline. The call then returns false, as for plain
    // silence, and does not report the interrupted poll as an error.
    fake_ipmi::pushReplies({Reply::interrupted(past_the_deadline_ms)});
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    EXPECT_FALSE(ch.sendCmd(req));
    EXPECT_EQ((std::vector<fake_ipmi::Timeout>{{5, 0}}), fake_ipmi::waitTimeouts());
}

TEST_F(Channel, NoMemoryForTheResponse) {
    if (!fake_alloc::available())
        GTEST_SKIP() << "needs a build without sanitizers: they own calloc";
    QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
    // Seven bytes, matching the "7" given to failNext below; change the two together.
    fake_ipmi::pushReplies({Reply::response({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06})});
    // The literal is also thrown where the SMBIOS strings cannot be held.
    const std::string expected =
        plainAt("memory request error",
                throw_sites::codeSite("qelIpmi.cpp", "if (block == nullptr) throw"));
    fake_alloc::failNext("calloc", ENOMEM, 1, "7");
    EXPECT_THROW_MSG(ch.sendCmd(req), QelIpmiError, expected);
    // Stopped before anything else is checked, so that later allocations, such as the one for the
    // next response, are not affected.
    fake_alloc::stopFailing("calloc");
    EXPECT_EQ(nullptr, req.rcv_data);
    EXPECT_EQ(0u, req.rcv_data_len);
    // The same channel and message have to work again once memory is available.
    fake_ipmi::pushReplies({Reply::response({0x00})});
    EXPECT_TRUE(ch.sendCmd(req));
    EXPECT_EQ(Bytes{0x00}, received(req));
}

// Channels drawing message ids from several threads advance the one seed in
// turn: the stand-in makes each rand_r linger and counts overlapping calls.
TEST_F(Channel, MessageIdsAreDrawnOneAtATime) {
    fake_ipmi::watchDraws(true);
    // Both are constants known at compile time, which is why the lambda below can use rounds
    // without capturing it.
    const int threads = 6, rounds = 5;
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([] {
            // Each thread has its own channel, so what the threads share is the seed and not a
            // descriptor or a message.
            QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
            for (int i = 0; i < rounds; ++i) {
                QelIpmi_request_msg req(0x06, 0x01, 0, nullptr);
                ch.sendCmd(req);
            }
        });
    }
    for (auto& th : pool) th.join();
    fake_ipmi::watchDraws(false);
    // 6 threads of 5 rounds make 30 requests. Without this check, zero overlaps would also be
    // reported if the sends had not taken place.
    EXPECT_EQ(static_cast<size_t>(threads * rounds), fake_ipmi::requests().size());
    EXPECT_EQ(0, fake_ipmi::overlappingDraws());
}

TEST_F(Channel, ResponderActsAsBmcForManyThreads) {
    // Each request gets an event, a late answer and then its own answer, three messages and so
    // within the five that sendCmd reads. The answer echoes the command and the first data byte:
    // thread 3 in round 7 sends command 3 with data 7 and expects {0x00, 3, 7}.
    fake_ipmi::setResponder([](const fake_ipmi::Request& r) {
        return fake_ipmi::Replies{
            Reply::event(), Reply::otherMsgid({0x00, 0xee}),
            Reply::response(
                {0x00, r.cmd, static_cast<unsigned char>(r.data.empty() ? 0 : r.data[0])})};
    });
    const int threads = 8, rounds = 50;
    // One counter per thread: each thread writes only its own element and the vector is not
    // resized, so no lock is needed. The counts are read after the joins.
    std::vector<int> bad(threads, 0);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; bad
        // outlives them, since they are joined in this function.
        pool.emplace_back([t, &bad] {
            QelIpmi ch(0, 0, QelIpmi::ipmiSystemInterface);
            for (int i = 0; i < rounds; ++i) {
                unsigned char d = static_cast<unsigned char>(i);
                QelIpmi_request_msg req(0x06, static_cast<unsigned char>(t), 1, &d);
                // A false result counts as bad too, so an answer lost to another thread shows up
                // just as a mixed-up one does.
                if (!ch.sendCmd(req) ||
                    received(req) != Bytes{0x00, static_cast<unsigned char>(t), d})
                    ++bad[t];
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(std::vector<int>(threads, 0), bad);
    EXPECT_EQ(static_cast<size_t>(threads * rounds), fake_ipmi::requests().size());
}

}  // namespace
