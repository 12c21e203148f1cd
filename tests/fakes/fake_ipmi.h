// Stand-in for the kernel IPMI driver. Linked into a test (library
// fake_ipmi) or preloaded (libfake_ipmi_preload.so), it takes the open
// family, close and ioctl (from the kit's layer of those calls, interpose.h)
// and poll on "/dev/ipmi0", "/dev/ipmi/0" and "/dev/ipmidev/0" and forwards
// every other call to the C library. It also stands in for times,
// gettimeofday, sysconf(_SC_CLK_TCK) and the monotonic clock once a test
// scripts them, and watches rand_r on request. Built with a 64-bit time_t on
// a 32-bit target, it interposes the C library's 64-bit-time names instead.
//
// All functions are thread-safe; a test can drive many channels from many
// threads at once. Each opened device descriptor has its own reply queue,
// as with the real driver.
//
// Preloaded, it is driven by the environment:
//   FAKE_IPMI_SCRIPT  file with the control script (interpose.h)
//   FAKE_IPMI_LOG     file to which every request, device open and scripted
//                     clock reading is appended, one line each (fake_ipmi.cpp)
// The script's directives, besides "fail <call> ..." with the calls of
// failNext, are the functions below and the Reply kinds:
//   request                       the replies below answer the next send request
//   response [hex]                Reply::response
//   otherMsgid [hex]              Reply::otherMsgid
//   event | command               Reply::event | Reply::command
//   type <n> [hex]                Reply::ofType, with data
//   timeout                       Reply::timeout
//   notReady                      Reply::notReady
//   interrupted <ms>              Reply::interrupted
//   claim <len> [hex]             Reply::claiming
//   clkTck <n>                    setClkTck
//   times <result> <utime> <stime>  scriptTimes
//   tod <sec> <usec>                scriptGettimeofday
// Every number is decimal and hex is pairs of digits; a directive with a
// word missing, one too many or one it cannot read aborts (interpose.h).
#ifndef QEL_FAKE_IPMI_H
#define QEL_FAKE_IPMI_H

#include <sys/time.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "arming.h"

namespace fake_ipmi {

using interpose::always;

using Bytes = std::vector<unsigned char>;

// One step of what the "BMC" does after a request.
struct Reply {
    enum Kind {
        message,     // poll reports the descriptor readable, receive yields the message
        silence,     // poll times out (returns 0 at once, as if the whole timeout had passed)
        readyOther,  // poll returns 1 but no event on the descriptor
        signalled,   // poll waits delayMs, then fails with EINTR (a signal)
    };
    Kind kind = message;
    int recvType = 1;        // 1 response, 2 event, 3 command, anything else for errors
    bool matchMsgid = true;  // false: the request's msgid + 1
    Bytes data;              // completion code first, for responses
    Bytes addr;              // source address reported; empty: the request's address
    int delayMs = 0;         // for signalled
    int claimedLen = -1;     // the length reported instead of data's (a faulty driver)

    static Reply response(Bytes data) { return Reply{message, 1, true, std::move(data), {}}; }
    static Reply otherMsgid(Bytes data) { return Reply{message, 1, false, std::move(data), {}}; }
    static Reply event() { return Reply{message, 2, true, {0x00}, {}}; }
    static Reply command() { return Reply{message, 3, true, {0x00}, {}}; }
    static Reply ofType(int t) { return Reply{message, t, true, {0x00}, {}}; }
    static Reply timeout() { return Reply{silence, 1, true, {}, {}}; }
    static Reply notReady() { return Reply{readyOther, 1, true, {}, {}}; }
    static Reply interrupted(int ms) { return Reply{signalled, 1, true, {}, {}, ms}; }
    static Reply claiming(int len, Bytes data) {
        return Reply{message, 1, true, std::move(data), {}, 0, len};
    }
};
using Replies = std::vector<Reply>;

// What the channel handed to the send request.
struct Request {
    int fd = -1;
    unsigned long ioctlRequest = 0;
    Bytes addr;  // addrLen bytes of the address record
    unsigned int addrLen = 0;
    long msgid = 0;
    unsigned char netfn = 0;
    unsigned char cmd = 0;
    Bytes data;
};

// Back to defaults: every device path present, no script, no responder, no
// failures, real clocks, empty request log. Descriptors still open stay
// open (and keep being counted) until closed.
void reset();

// Failures (arming.h) of the calls "open" (subject: the device path; none:
// every device path), "send" and "receive" (the driver's two requests) and
// "poll" (on a device descriptor), and the clocks "times", "gettimeofday" and
// "sysconf" (of _SC_CLK_TCK; subject of the three: the nth call from now),
// which fail whether scripted or real. A failing request or clock reading is
// still logged.
void failNext(const std::string& call, int err, int count = 1, const std::string& subject = "");
void stopFailing(const std::string& call);

// Scripted replies: each send request takes the next entry of the FIFO.
// When the FIFO is empty the responder (if any) answers; otherwise silence.
void pushReplies(Replies replies);
void setResponder(std::function<Replies(const Request&)> responder);

// Observations.
std::vector<Request> requests();
std::vector<std::string> openedPaths();  // each successful open, in order
int lastOpenFlags();
int openDescriptors();                         // device descriptors currently open
std::vector<unsigned long> receiveRequests();  // ioctl numbers of the receive calls
struct Timeout {
    long long sec, usec;  // -1, -1: no timeout (null)
    bool operator==(const Timeout& o) const { return sec == o.sec && usec == o.usec; }
};
std::vector<Timeout> waitTimeouts();  // as each poll on a device was given it

// Called, outside the stand-in's lock, each time a message has been handed to
// the channel; nothing of the stand-in runs between it and the next request.
void onReceive(std::function<void()> hook);

// While watched, each rand_r call lingers a millisecond and counts the calls
// that overlapped another: unserialised draws of a shared seed.
void watchDraws(bool on);  // on: the count starts from 0
int overlappingDraws();

// Clocks. Each call of the faked function that does not fail (failNext)
// takes the next scripted value; the last value repeats. Nothing scripted:
// the real function answers.
struct TimesValue {
    clock_t result;  // what times returns
    clock_t utime;
    clock_t stime;
};
struct TodValue {
    time_t sec;
    suseconds_t usec;
};
void setClkTck(long ticks);                 // sysconf(_SC_CLK_TCK)
void scriptTimes(const TimesValue& value);  // one more value
void scriptGettimeofday(const TodValue& value);
// clock_gettime(CLOCK_MONOTONIC), which bounds the channel's wait; the other
// clocks stay real.
void scriptMonotonic(const timespec& value);

}  // namespace fake_ipmi

#endif  // QEL_FAKE_IPMI_H
