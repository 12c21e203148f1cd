// Stand-in for the kernel IPMI driver and the process clocks; see
// fake_ipmi.h for the control API and the script.
//
// Log (FAKE_IPMI_LOG), one line per send request, device open and scripted
// clock reading, in the order they happened:
//   ioctl=0x... addr=<hex> addr_len=<n> netfn=<hex> cmd=<hex> data=<hex> msgid=<n>
//   open <path>
//   times | gettimeofday
#include "fake_ipmi.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "interpose.h"

// The same macro names the symbol for the lookup of the next definition and for the interposed
// function below, so both refer to one symbol even where 64-bit time gives the call another name.
#define FAKE_IPMI_GETTIMEOFDAY QEL_TIME64("gettimeofday", "__gettimeofday64")
#define FAKE_IPMI_CLOCK_GETTIME QEL_TIME64("clock_gettime", "__clock_gettime64")

namespace fake_ipmi {
namespace {

interpose::Next<int (*)(struct pollfd*, nfds_t, int)> nextPoll{"poll"};
interpose::Next<clock_t (*)(struct tms*)> nextTimes{"times"};
interpose::Next<int (*)(struct timeval*, void*)> nextGettimeofday{FAKE_IPMI_GETTIMEOFDAY};
interpose::Next<int (*)(clockid_t, struct timespec*)> nextClockGettime{FAKE_IPMI_CLOCK_GETTIME};
interpose::Next<long (*)(int)> nextSysconf{"sysconf"};
interpose::Next<int (*)(unsigned int*)> nextRandR{"rand_r"};

const char* const devicePaths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};

// Paths are compared as exact strings, so another spelling of the same device goes to the real
// open. A null path is no device.
bool isDevice(const char* path) {
    if (path == nullptr) return false;
    for (const char* d : devicePaths)
        if (std::strcmp(path, d) == 0) return true;
    return false;
}

// A reply bound to the request it answers: fakeSend settles the message id and address when it
// queues the reply, so fakeReceive needs nothing from the request.
struct Pending {
    Reply reply;
    long msgid;
    Bytes addr;
};

const char* const name = "fake_ipmi";

// The calls that can fail; "open" of a device path, the driver's two
// requests, poll on a device descriptor, and the clocks.
const interpose::Call calls[] = {
    {"open", interpose::Subject::path},    {"send", interpose::Subject::none},
    {"receive", interpose::Subject::none}, {"poll", interpose::Subject::none},
    {"times", interpose::Subject::nth},    {"gettimeofday", interpose::Subject::nth},
    {"sysconf", interpose::Subject::nth},
};

// The calls whose interposed functions consult clocksArmed before they look for a failure. A
// further clock that can fail has to be named here too, or its armed failure is not noticed.
bool isClock(const std::string& call) {
    return call == "times" || call == "gettimeofday" || call == "sysconf";
}

// Everything here is read and written under the lock of shared. Replies move from fifo or
// responder into the queue of a descriptor on send, and leave it through poll or receive.
struct State {
    interpose::Failures failures{name, calls};
    // One entry per expected send, each holding all replies to that send. An entry may be empty:
    // that request is then answered by nothing.
    std::deque<Replies> fifo;
    std::function<Replies(const Request&)> responder;
    std::vector<Request> log;
    std::vector<std::string> opened;
    int lastFlags = 0;
    // A key in this map is what makes a descriptor a faked device, even with an empty queue; its
    // value holds the replies not yet consumed.
    std::map<int, std::deque<Pending>> fds;
    std::vector<unsigned long> receiveRequests;
    std::vector<Timeout> timeouts;
    std::function<void()> receiveHook;
    std::vector<TimesValue> times;
    // Index of the next scripted value. It stops at the size of the list, after which the last
    // value repeats; todsNext and monotonicNext work the same way.
    size_t timesNext = 0;
    std::vector<TodValue> tods;
    size_t todsNext = 0;
    std::vector<timespec> monotonic;
    size_t monotonicNext = 0;
    std::string logPath;
};
// Fast paths for calls that are not ours, without touching the state.
struct Flags {
    // Kept equal to the number of keys in State::fds, so that tracked can answer without locking
    // while no device is open.
    std::atomic<int> deviceFdsOpen{0};
    std::atomic<bool> clkScripted{false};
    // Counts only while clkScripted is set; reset clears that flag and leaves this value.
    std::atomic<long> clkTck{0};
    std::atomic<bool> timesScripted{false};
    std::atomic<bool> todScripted{false};
    std::atomic<bool> monotonicScripted{false};
    std::atomic<bool> clocksArmed{false};  // a failure of a clock call is armed
    std::atomic<bool> drawsWatched{false};
    std::atomic<int> drawsInside{0};
    std::atomic<int> drawOverlaps{0};
};
const interpose::Shared<State, Flags> shared{};

// Two lower-case digits a byte without separators: the bytes 10 and 255 give "0aff", and no bytes
// give an empty string.
std::string hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Appends a reply to the replies of the last scripted request.
void scriptReply(const Reply& r) {
    auto s = shared.lock();
    // A reply scripted before any "request" opens the first entry itself. So "response, request,
    // timeout" makes two entries of one reply each.
    if (s->fifo.empty()) s->fifo.emplace_back();
    s->fifo.back().push_back(r);
}

// A reply directive: the reply made from the directive's words.
template <typename Make>
std::function<void(const interpose::Words&)> replyDirective(Make make) {
    return [make](const interpose::Words& w) { scriptReply(make(w)); };
}

// A reply directive of no words.
std::function<void(const interpose::Words&)> bareReply(Reply (*make)()) {
    return [make](const interpose::Words& w) {
        w.count(0, 0);
        scriptReply(make());
    };
}

bool fakeOpen(const interpose::OpenCall& call, int& result);
bool fakeClose(int fd, int& result);
bool fakeIoctl(int fd, unsigned long request, void* arg, int& result);
const interpose::Handlers handlers{fakeOpen, fakeClose, fakeIoctl};

// Runs as the program or library is loaded, before main, so the script is in place before the code
// under test opens a device.
__attribute__((constructor)) void loadEnvironment() {
    interpose::install(interpose::Layer::ipmi, handlers);
    const char* log = std::getenv("FAKE_IPMI_LOG");
    if (log != nullptr) shared.lock()->logPath = log;
    using W = const interpose::Words&;
    const interpose::Directives directives = {
        {"request",
         [](W w) {
             w.count(0, 0);
             // Adds an empty entry, to which the reply directives that follow append. With none
             // following, the request stays unanswered.
             pushReplies({});
         }},
        {"response", replyDirective([](W w) { return Reply::response(w.count(0, 1).hex(0)); })},
        {"otherMsgid", replyDirective([](W w) { return Reply::otherMsgid(w.count(0, 1).hex(0)); })},
        {"event", bareReply(Reply::event)},
        {"command", bareReply(Reply::command)},
        {"type", replyDirective([](W w) {
             Reply r = Reply::ofType(w.count(1, 2).number<int>(0));
             if (w.size() > 1) r.data = w.hex(1);
             return r;
         })},
        {"timeout", bareReply(Reply::timeout)},
        {"notReady", bareReply(Reply::notReady)},
        {"interrupted",
         replyDirective([](W w) { return Reply::interrupted(w.count(1, 1).number<int>(0, 0)); })},
        {"claim", replyDirective([](W w) {
             return Reply::claiming(w.count(1, 2).number<int>(0, 0), w.hex(1));
         })},
        {"clkTck", [](W w) { setClkTck(w.count(1, 1).number<long>(0)); }},
        {"times",
         [](W w) {
             w.count(3, 3);
             scriptTimes({w.number<clock_t>(0), w.number<clock_t>(1), w.number<clock_t>(2)});
         }},
        {"tod",
         [](W w) {
             w.count(2, 2);
             scriptGettimeofday({w.number<time_t>(0), w.number<suseconds_t>(1)});
         }},
    };
    interpose::readScriptFromEnvironment(name, "FAKE_IPMI_SCRIPT", directives, failNext);
}

// With the state locked.
void appendLog(const State& s, const std::string& line) {
    // Without a log path nothing is written. A file that cannot be opened drops the line silently,
    // so logging does not fail the call being faked.
    if (s.logPath.empty()) return;
    FILE* f = std::fopen(s.logPath.c_str(), "a");
    if (f == nullptr) return;
    // The file is opened and closed for each line, so a line already logged survives if the
    // process dies right after.
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

void appendLog(const State& s, const Request& r) {
    if (s.logPath.empty()) return;
    // Holds only the fields of bounded size: fakeSend keeps an address only up to
    // sizeof(ipmi_addr) bytes. The data is joined on as a string, since an oversized request is
    // logged before it is refused.
    char line[1024];
    std::snprintf(line, sizeof line,
                  "ioctl=0x%lx addr=%s addr_len=%u netfn=%02x cmd=%02x data=", r.ioctlRequest,
                  hex(r.addr).c_str(), r.addrLen, r.netfn, r.cmd);
    appendLog(s, line + hex(r.data) + " msgid=" + std::to_string(r.msgid));
}

// Takes the opens of a device path.
bool fakeOpen(const interpose::OpenCall& call, int& result) {
    if (!isDevice(call.path)) return false;
    auto s = shared.lock();
    // Set first, so that both an armed failure and a failed openNull report -1. Neither is
    // recorded as an open.
    result = -1;
    if (s->failures.take("open", call.path)) return true;
    // Like the device's, the descriptor is closed by an exec only if asked.
    const int fd = interpose::openNull(O_RDWR | (call.flags & O_CLOEXEC));
    if (fd < 0) return true;
    // Creates the key that tracked looks for, and drops replies left under the same number by an
    // earlier descriptor.
    s->fds[fd].clear();
    s->opened.emplace_back(call.path);
    s->lastFlags = call.flags;
    appendLog(*s, std::string("open ") + call.path);
    ++shared.flags.deviceFdsOpen;
    result = fd;
    return true;
}

// Takes the lock itself, so the callers ask before they lock. With no device open, the unrelated
// close, ioctl and poll calls of the process cost one atomic load.
bool tracked(int fd) {
    if (shared.flags.deviceFdsOpen.load() == 0) return false;
    return shared.lock()->fds.count(fd) != 0;
}

// Records the request, picks its replies from the script or else from the responder, and queues
// them on the descriptor for fakePoll and fakeReceive.
int fakeSend(int fd, unsigned long request, const ipmi_req* req) {
    Request r;
    r.fd = fd;
    r.ioctlRequest = request;
    r.addrLen = req->addr_len;
    // An address longer than the driver's type is not read; the log then shows an empty address
    // beside the length the caller gave.
    if (req->addr != nullptr && req->addr_len <= sizeof(ipmi_addr))
        r.addr.assign(req->addr, req->addr + req->addr_len);
    r.msgid = req->msgid;
    r.netfn = req->msg.netfn;
    r.cmd = req->msg.cmd;
    if (req->msg.data != nullptr) r.data.assign(req->msg.data, req->msg.data + req->msg.data_len);

    std::function<Replies(const Request&)> responder;
    Replies replies;
    bool scripted = false;
    {
        auto s = shared.lock();
        // Recorded before any check, so requests that fail or are refused show in requests() and
        // in the log file as well.
        s->log.push_back(r);
        appendLog(*s, r);
        // The failure and the two size checks come before the script is touched, so a refused send
        // leaves its replies for the next one.
        if (s->failures.take("send")) return -1;
        if (req->addr_len > sizeof(ipmi_addr)) return interpose::fail(EINVAL);
        if (req->msg.data_len > IPMI_MAX_MSG_LENGTH) return interpose::fail(EMSGSIZE);
        if (!s->fifo.empty()) {
            replies = std::move(s->fifo.front());
            s->fifo.pop_front();
            // Needed besides replies, because a scripted entry may be empty; without it such a
            // request would go to the responder.
            scripted = true;
        } else {
            responder = s->responder;
        }
    }
    // Unlocked: a responder may call back into the control API from elsewhere.
    if (!scripted && responder) replies = responder(r);

    auto s = shared.lock();
    // Looked up only now, because the descriptor may have been closed while the lock was released
    // for the responder.
    auto q = s->fds.find(fd);
    if (q == s->fds.end()) return interpose::fail(EBADF);
    // A reply that is not to match gets the request's id plus one: a request with id 7 is answered
    // under 8. A reply without an address of its own takes that of the request.
    for (auto& reply : replies)
        q->second.push_back(Pending{reply, reply.matchMsgid ? r.msgid : r.msgid + 1,
                                    reply.addr.empty() ? r.addr : reply.addr});
    return 0;
}

// Delivers the message at the head of the queue. All checks come before the first write to recv,
// so a refused receive changes neither the caller's buffers nor the queue.
int fakeReceive(int fd, unsigned long request, ipmi_recv* recv) {
    std::function<void()> hook;
    {
        auto s = shared.lock();
        s->receiveRequests.push_back(request);
        if (s->failures.take("receive")) return -1;
        auto& q = s->fds[fd];
        // Only the head counts. A silence or signal entry in front hides the messages behind it
        // until a poll has consumed it.
        if (q.empty() || q.front().reply.kind != Reply::message) return interpose::fail(EAGAIN);
        const Pending& p = q.front();
        // On entry addr_len and data_len are the sizes of the caller's buffers; on success they
        // are overwritten with the lengths delivered.
        if (p.addr.size() > recv->addr_len) return interpose::fail(EINVAL);
        // As the driver: a too small buffer leaves the message queued.
        if (p.reply.data.size() > recv->msg.data_len) return interpose::fail(EMSGSIZE);
        recv->recv_type = p.reply.recvType;
        std::memcpy(recv->addr, p.addr.data(), p.addr.size());
        recv->addr_len = static_cast<unsigned int>(p.addr.size());
        recv->msgid = p.msgid;
        // The pointer of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!p.reply.data.empty())
            std::memcpy(recv->msg.data, p.reply.data.data(), p.reply.data.size());
        // A claimed length replaces the real one in the answer only: 3 bytes of data with a claim
        // of 200 copy 3 bytes and report 200. The size check above uses the real length.
        recv->msg.data_len = static_cast<unsigned short>(
            p.reply.claimedLen >= 0 ? p.reply.claimedLen : p.reply.data.size());
        // Must follow the last use of p, which refers to the element removed here.
        q.pop_front();
        hook = s->receiveHook;
    }
    // Called after the lock is released, so the hook may use the control functions. It runs only
    // after a successful receive.
    if (hook) hook();
    return 0;
}

// Acts on the head of the queue. Signal, silence and not-ready entries are consumed, one for each
// poll, while a message stays until it is received, so polling again reports it again.
int fakePoll(struct pollfd* p, int timeoutMs) {
    auto s = shared.lock();
    // Stored as seconds and microseconds: 2500 ms becomes {2, 500000}. A negative timeout, which
    // means waiting without limit, becomes {-1, -1}.
    s->timeouts.push_back(timeoutMs < 0 ? Timeout{-1, -1}
                                        : Timeout{timeoutMs / 1000, timeoutMs % 1000 * 1000LL});
    if (s->failures.take("poll")) return -1;
    p->revents = 0;
    auto& q = s->fds[p->fd];
    if (!q.empty() && q.front().reply.kind == Reply::signalled) {
        const int ms = q.front().reply.delayMs;
        q.pop_front();
        s.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return interpose::fail(EINTR);
    }
    // Returns 0 at once instead of waiting out the timeout, which keeps tests fast; the timeout
    // asked for is in waitTimeouts().
    if (q.empty() || q.front().reply.kind == Reply::silence) {
        if (!q.empty()) q.pop_front();
        return 0;
    }
    if (q.front().reply.kind == Reply::readyOther) {
        q.pop_front();
        return 1;  // ready, yet no event on the descriptor
    }
    p->revents = POLLIN;
    return 1;
}

// Forgets a device descriptor, and lets the close go on.
bool fakeClose(int fd, int& /*result*/) {
    if (tracked(fd)) {
        // Forgotten before the real close frees the number, so an unrelated file that gets the
        // same number is not taken for a device.
        shared.lock()->fds.erase(fd);
        --shared.flags.deviceFdsOpen;
    }
    return false;
}

// Takes every request on a device descriptor.
bool fakeIoctl(int fd, unsigned long request, void* arg, int& result) {
    if (!tracked(fd)) return false;
    interpose::InStandIn standIn;
    // The driver's other requests get ENOTTY, the usual answer of a device that does not know a
    // request; nothing is recorded for them.
    if (request == IPMICTL_SEND_COMMAND)
        result = fakeSend(fd, request, static_cast<const ipmi_req*>(arg));
    else if (request == IPMICTL_RECEIVE_MSG)
        result = fakeReceive(fd, request, static_cast<ipmi_recv*>(arg));
    else
        result = interpose::fail(ENOTTY);
    return true;
}

}  // namespace

void reset() {
    {
        auto s = shared.lock();
        // Descriptors still open stay tracked; the log path stays as loaded.
        std::map<int, std::deque<Pending>> fds;
        // Keeps the keys with empty queues. deviceFdsOpen is not reset for the same reason: it
        // still has to match them.
        for (const auto& fd : s->fds) fds[fd.first];
        State fresh;
        fresh.fds = std::move(fds);
        fresh.logPath = s->logPath;
        *s = std::move(fresh);
    }
    shared.flags.clkScripted = false;
    shared.flags.timesScripted = false;
    shared.flags.todScripted = false;
    shared.flags.monotonicScripted = false;
    shared.flags.clocksArmed = false;
    shared.flags.drawsWatched = false;
    // drawsInside is left alone, since a draw under way still takes its own count back when it
    // ends.
    shared.flags.drawOverlaps = 0;
}

void failNext(const std::string& call, int err, int count, const std::string& subject) {
    shared.lock()->failures.failNext(call, err, count, subject);
    // Raised after the failure is stored, so a clock call that sees the flag finds the failure. It
    // stays up until reset, and until then times and gettimeofday are logged even with nothing
    // scripted.
    if (isClock(call)) shared.flags.clocksArmed = true;
}
void stopFailing(const std::string& call) { shared.lock()->failures.stopFailing(call); }

void pushReplies(Replies replies) { shared.lock()->fifo.push_back(std::move(replies)); }

void setResponder(std::function<Replies(const Request&)> responder) {
    shared.lock()->responder = std::move(responder);
}

// This and the getters below return copies made while the temporary lock is still held, so the
// caller has a snapshot that later calls do not change.
std::vector<Request> requests() { return shared.lock()->log; }
std::vector<std::string> openedPaths() { return shared.lock()->opened; }
int lastOpenFlags() { return shared.lock()->lastFlags; }
int openDescriptors() { return shared.flags.deviceFdsOpen.load(); }
std::vector<unsigned long> receiveRequests() { return shared.lock()->receiveRequests; }
std::vector<Timeout> waitTimeouts() { return shared.lock()->timeouts; }

void onReceive(std::function<void()> hook) { shared.lock()->receiveHook = std::move(hook); }

void watchDraws(bool on) {
    // Switching on starts a new count; switching off keeps it for overlappingDraws().
    if (on) shared.flags.drawOverlaps = 0;
    shared.flags.drawsWatched = on;
}

int overlappingDraws() { return shared.flags.drawOverlaps.load(); }

void setClkTck(long ticks) {
    shared.flags.clkTck = ticks;
    // Set after the rate, so that a thread which sees the flag also reads the new rate.
    shared.flags.clkScripted = true;
}

void scriptTimes(const TimesValue& value) {
    shared.lock()->times.push_back(value);
    shared.flags.timesScripted = true;
}

void scriptGettimeofday(const TodValue& value) {
    shared.lock()->tods.push_back(value);
    shared.flags.todScripted = true;
}

void scriptMonotonic(const timespec& value) {
    shared.lock()->monotonic.push_back(value);
    // Raised only once a value is stored, because the faked clock_gettime indexes the list with n
    // - 1 and needs at least one entry.
    shared.flags.monotonicScripted = true;
}

}  // namespace fake_ipmi

using namespace fake_ipmi;

QEL_INTERPOSE(int, "poll", (struct pollfd * fds, nfds_t nfds, int timeout)) {
    // Only a poll of one descriptor for input is faked. The lookup comes last because it may take
    // the lock.
    if (nfds == 1 && fds != nullptr && (fds->events & POLLIN) != 0 && tracked(fds->fd))
        return fakePoll(fds, timeout);
    return nextPoll(fds, nfds, timeout);
}

// A failed clock call is logged as a reading would be, and takes no
// scripted value.
QEL_INTERPOSE(clock_t, "times", (struct tms * buf)) {
    if (!shared.flags.timesScripted.load() && !shared.flags.clocksArmed.load())
        return nextTimes(buf);
    auto s = shared.lock();
    appendLog(*s, "times");
    if (s->failures.take("times")) return static_cast<clock_t>(-1);
    // Reached when only a clock failure was armed: with no scripted values, the real clock
    // answers.
    if (s->times.empty()) return nextTimes(buf);
    // With two scripted values, the first call gets the first, and the second call and all later
    // ones get the second.
    const TimesValue& v =
        s->times[s->timesNext < s->times.size() ? s->timesNext++ : s->times.size() - 1];
    if (buf != nullptr) {
        buf->tms_utime = v.utime;
        buf->tms_stime = v.stime;
        buf->tms_cutime = buf->tms_cstime = 0;
    }
    return v.result;
}

QEL_INTERPOSE(int, FAKE_IPMI_GETTIMEOFDAY, (struct timeval * tv, void* tz)) {
    if (!shared.flags.todScripted.load() && !shared.flags.clocksArmed.load())
        return nextGettimeofday(tv, tz);
    auto s = shared.lock();
    appendLog(*s, "gettimeofday");
    if (s->failures.take("gettimeofday")) return -1;
    if (s->tods.empty()) return nextGettimeofday(tv, tz);
    const TodValue& v = s->tods[s->todsNext < s->tods.size() ? s->todsNext++ : s->tods.size() - 1];
    tv->tv_sec = v.sec;
    tv->tv_usec = v.usec;
    return 0;
}

QEL_INTERPOSE(int, FAKE_IPMI_CLOCK_GETTIME, (clockid_t clock, struct timespec* ts)) {
    // Other clocks pass through even while values are scripted. Unlike times and gettimeofday,
    // this call is not logged and cannot be made to fail.
    if (clock != CLOCK_MONOTONIC || !shared.flags.monotonicScripted.load())
        return nextClockGettime(clock, ts);
    auto s = shared.lock();
    const size_t n = s->monotonic.size();
    *ts = s->monotonic[s->monotonicNext < n ? s->monotonicNext++ : n - 1];
    return 0;
}

// Only the tick rate is a clock; the other names pass untouched, even while a
// failure is armed (a sanitizer runtime asks for page sizes).
QEL_INTERPOSE(long, "sysconf", (int sysconfName)) {
    if (sysconfName != _SC_CLK_TCK) return nextSysconf(sysconfName);
    // An armed failure goes before a scripted rate. The flag is tested first to spare the lock
    // when no clock failure was armed.
    if (shared.flags.clocksArmed.load() && shared.lock()->failures.take("sysconf")) return -1;
    if (shared.flags.clkScripted.load()) return shared.flags.clkTck.load();
    return nextSysconf(sysconfName);
}

QEL_INTERPOSE(int, "rand_r", (unsigned int* seed)) {
    if (!shared.flags.drawsWatched.load()) return nextRandR(seed);
    // fetch_add returns the count before this draw. A lone draw sees 0; a second one arriving
    // meanwhile sees 1 and is counted as one overlap.
    if (shared.flags.drawsInside.fetch_add(1) > 0) ++shared.flags.drawOverlaps;
    // Long enough for an unserialised second draw to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int r = nextRandR(seed);
    // Only after the real draw, so that the draw itself lies within the watched span.
    --shared.flags.drawsInside;
    return r;
}
