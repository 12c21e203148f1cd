// Stand-in for the kernel IPMI driver and the process clocks; see
// fake_ipmi.h for the control API.
//
// Script file (FAKE_IPMI_SCRIPT), one directive per line, '#' starts a comment:
//   absent <path>|all <errno>     open of that path fails
//   fail_send|fail_receive|fail_select <errno>
//   request                       the replies below answer the next send request
//   response [hex]                receive type 1 with the request's msgid
//   other_msgid [hex]             receive type 1 with another msgid
//   event | command               receive type 2 | 3
//   type <n> [hex]                receive type n
//   timeout                       select times out
//   not_ready                     select returns 1 without the descriptor
//   interrupted <ms>              select fails with EINTR after <ms>
//   claim <len> [hex]             receive type 1 reporting <len> bytes
//   clk_tck <n>                   sysconf(_SC_CLK_TCK)
//   times <result> <utime> <stime>
//   tod <result> <sec> <usec>     gettimeofday
// Log (FAKE_IPMI_LOG), one line per send request, device open and scripted
// clock reading, in the order they happened:
//   ioctl=0x... addr=<hex> addr_len=<n> netfn=<hex> cmd=<hex> data=<hex> msgid=<n>
//   open <path>
//   times | gettimeofday
#include "fake_ipmi.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "interpose.h"

// The names the C library's headers give these calls in this build.
#define FAKE_IPMI_IOCTL QEL_TIME_SYMBOL("ioctl", "__ioctl_time64")
#define FAKE_IPMI_SELECT QEL_TIME_SYMBOL("select", "__select64")
#define FAKE_IPMI_GETTIMEOFDAY QEL_TIME_SYMBOL("gettimeofday", "__gettimeofday64")

namespace fake_ipmi {
namespace {

interpose::Next<int (*)(int)> real_close{"close"};
interpose::Next<int (*)(int, unsigned long, ...)> real_ioctl{FAKE_IPMI_IOCTL};
interpose::Next<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)> real_select{
    FAKE_IPMI_SELECT};
interpose::Next<clock_t (*)(struct tms*)> real_times{"times"};
interpose::Next<int (*)(struct timeval*, void*)> real_gettimeofday{FAKE_IPMI_GETTIMEOFDAY};
interpose::Next<long (*)(int)> real_sysconf{"sysconf"};
interpose::Next<int (*)(unsigned int*)> real_rand_r{"rand_r"};

// Persistent failures of the driver calls, by name: "send", "receive",
// "select". Built on first use: the script is read by a constructor that
// may run before this file's static objects are.
interpose::Failures& failures() {
    static interpose::Failures* f = new interpose::Failures;
    return *f;
}
const int persistent = INT_MAX;

bool is_device(const char* path) {
    return path != nullptr &&
           (std::strcmp(path, "/dev/ipmi0") == 0 || std::strcmp(path, "/dev/ipmi/0") == 0 ||
            std::strcmp(path, "/dev/ipmidev/0") == 0);
}

struct Pending {
    Reply reply;
    long msgid;
    Bytes addr;
};

struct State {
    // Recursive: C library calls made while the lock is held (the log file)
    // may come back through the interposers.
    std::recursive_mutex mu;
    std::map<std::string, int> absent;
    std::deque<Replies> fifo;
    std::function<Replies(const Request&)> responder;
    std::vector<Request> log;
    std::vector<std::string> opened;
    int last_flags = 0;
    std::map<int, std::deque<Pending>> fds;
    int selects = 0, receives = 0;
    std::vector<unsigned long> receive_requests;
    std::vector<Timeout> timeouts;
    std::function<void()> receive_hook;
    std::vector<TimesValue> times;
    size_t times_next = 0;
    std::vector<TodValue> tods;
    size_t tods_next = 0;
    std::string log_path;

    void clear() {
        absent.clear();
        failures().clear();
        fifo.clear();
        responder = nullptr;
        log.clear();
        opened.clear();
        last_flags = 0;
        for (auto& fd : fds) fd.second.clear();
        selects = receives = 0;
        receive_requests.clear();
        timeouts.clear();
        receive_hook = nullptr;
        times.clear();
        times_next = 0;
        tods.clear();
        tods_next = 0;
    }
};

// Fast paths for calls that are not ours, without touching State.
std::atomic<int> device_fds_open{0};
std::atomic<bool> clk_scripted{false};
std::atomic<long> fake_clk_tck{0};
std::atomic<bool> times_scripted{false};
std::atomic<bool> tod_scripted{false};
std::atomic<bool> draws_watched{false};
std::atomic<int> draws_inside{0};
std::atomic<int> draw_overlaps{0};

// Never destroyed: calls may arrive during static destruction.
State& st() {
    static State* s = new State;
    return *s;
}

int parse_errno(const std::string& word) {
    static const std::map<std::string, int> names = {
        {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"ENXIO", ENXIO},   {"ENODEV", ENODEV},
        {"EBUSY", EBUSY},   {"EINVAL", EINVAL}, {"EIO", EIO},       {"EINTR", EINTR},
        {"EAGAIN", EAGAIN}, {"EBADF", EBADF},   {"EFAULT", EFAULT}, {"EMSGSIZE", EMSGSIZE},
        {"ENOMEM", ENOMEM}, {"EPERM", EPERM}};
    auto it = names.find(word);
    return it != names.end() ? it->second : std::atoi(word.c_str());
}

Bytes parse_hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

void load_script(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "fake_ipmi: cannot read script %s\n", path);
        std::abort();
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string op, a, b;
        if (!(words >> op)) continue;
        words >> a >> b;
        if (op == "absent") {
            if (a == "all") {
                set_all_absent(parse_errno(b));
            } else {
                set_absent(a, parse_errno(b));
            }
        } else if (op == "fail_send") {
            fail_send(parse_errno(a));
        } else if (op == "fail_receive") {
            fail_receive(parse_errno(a));
        } else if (op == "fail_select") {
            fail_select(parse_errno(a));
        } else if (op == "request") {
            push_replies({});
        } else if (op == "response" || op == "other_msgid" || op == "event" || op == "command" ||
                   op == "type" || op == "timeout" || op == "not_ready" || op == "interrupted" ||
                   op == "claim") {
            Reply r = op == "response"      ? Reply::response(parse_hex(a))
                      : op == "other_msgid" ? Reply::other_msgid(parse_hex(a))
                      : op == "event"       ? Reply::event()
                      : op == "command"     ? Reply::command()
                      : op == "timeout"     ? Reply::timeout()
                      : op == "not_ready"   ? Reply::not_ready()
                      : op == "interrupted" ? Reply::interrupted(std::atoi(a.c_str()))
                      : op == "claim"       ? Reply::claiming(std::atoi(a.c_str()), parse_hex(b))
                                            : Reply::of_type(std::atoi(a.c_str()));
            if (op == "type" && !b.empty()) r.data = parse_hex(b);
            std::lock_guard<std::recursive_mutex> lock(st().mu);
            if (st().fifo.empty()) st().fifo.emplace_back();
            st().fifo.back().push_back(r);
        } else if (op == "clk_tck") {
            set_clk_tck(std::atol(a.c_str()));
        } else if (op == "times") {
            std::string c;
            words >> c;
            std::lock_guard<std::recursive_mutex> lock(st().mu);
            st().times.push_back({static_cast<clock_t>(std::atol(a.c_str())),
                                  static_cast<clock_t>(std::atol(b.c_str())),
                                  static_cast<clock_t>(std::atol(c.c_str()))});
            times_scripted = true;
        } else if (op == "tod") {
            std::string c;
            words >> c;
            std::lock_guard<std::recursive_mutex> lock(st().mu);
            st().tods.push_back({std::atoi(a.c_str()), static_cast<time_t>(std::atoll(b.c_str())),
                                 static_cast<suseconds_t>(std::atol(c.c_str()))});
            tod_scripted = true;
        } else {
            std::fprintf(stderr, "fake_ipmi: unknown directive %s\n", op.c_str());
            std::abort();
        }
    }
}

__attribute__((constructor)) void load_environment() {
    const char* log = std::getenv("FAKE_IPMI_LOG");
    if (log != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(st().mu);
        st().log_path = log;
    }
    const char* script = std::getenv("FAKE_IPMI_SCRIPT");
    if (script != nullptr) load_script(script);
}

// With st().mu held.
void append_log(const std::string& line) {
    const std::string& path = st().log_path;
    if (path.empty()) return;
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

void append_log(const Request& r) {
    if (st().log_path.empty()) return;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "ioctl=0x%lx addr=%s addr_len=%u netfn=%02x cmd=%02x data=", r.ioctl_request,
                  hex(r.addr).c_str(), r.addr_len, r.netfn, r.cmd);
    append_log(line + hex(r.data) + " msgid=" + std::to_string(r.msgid));
}

int fail(int err) {
    errno = err;
    return -1;
}

int fake_open(const interpose::OpenCall& call) {
    if (!is_device(call.path)) return call.forward();
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    auto absent = st().absent.find(call.path);
    if (absent != st().absent.end()) return fail(absent->second);
    // A real descriptor keeps numbers unique and lets unfaked calls on it
    // fail harmlessly.
    int fd = interpose::nextOpen("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fd;
    st().fds[fd].clear();
    st().opened.push_back(call.path);
    st().last_flags = call.flags;
    append_log(std::string("open ") + call.path);
    ++device_fds_open;
    return fd;
}

bool tracked(int fd) {
    if (device_fds_open.load() == 0) return false;
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().fds.count(fd) != 0;
}

int fake_send(int fd, unsigned long request, const ipmi_req* req) {
    Request r;
    r.fd = fd;
    r.ioctl_request = request;
    r.addr_len = req->addr_len;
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
        std::lock_guard<std::recursive_mutex> lock(st().mu);
        st().log.push_back(r);
        append_log(r);
        if (failures().take("send")) return -1;
        if (req->addr_len > sizeof(ipmi_addr)) return fail(EINVAL);
        if (req->msg.data_len > IPMI_MAX_MSG_LENGTH) return fail(EMSGSIZE);
        if (!st().fifo.empty()) {
            replies = std::move(st().fifo.front());
            st().fifo.pop_front();
            scripted = true;
        } else {
            responder = st().responder;
        }
    }
    // Outside the lock: a responder may call back into the control API.
    if (!scripted && responder) replies = responder(r);

    std::lock_guard<std::recursive_mutex> lock(st().mu);
    auto q = st().fds.find(fd);
    if (q == st().fds.end()) return fail(EBADF);
    for (auto& reply : replies)
        q->second.push_back(Pending{reply, reply.match_msgid ? r.msgid : r.msgid + 1,
                                    reply.addr.empty() ? r.addr : reply.addr});
    return 0;
}

int fake_receive(int fd, unsigned long request, ipmi_recv* recv) {
    std::function<void()> hook;
    {
        std::lock_guard<std::recursive_mutex> lock(st().mu);
        ++st().receives;
        st().receive_requests.push_back(request);
        if (failures().take("receive")) return -1;
        auto& q = st().fds[fd];
        if (q.empty() || q.front().reply.kind != Reply::message) return fail(EAGAIN);
        const Pending& p = q.front();
        if (p.addr.size() > recv->addr_len) return fail(EINVAL);
        // As the driver: a too small buffer leaves the message queued.
        if (p.reply.data.size() > recv->msg.data_len) return fail(EMSGSIZE);
        recv->recv_type = p.reply.recv_type;
        std::memcpy(recv->addr, p.addr.data(), p.addr.size());
        recv->addr_len = static_cast<unsigned int>(p.addr.size());
        recv->msgid = p.msgid;
        if (!p.reply.data.empty())
            std::memcpy(recv->msg.data, p.reply.data.data(), p.reply.data.size());
        recv->msg.data_len = static_cast<unsigned short>(
            p.reply.claimed_len >= 0 ? p.reply.claimed_len : p.reply.data.size());
        q.pop_front();
        hook = st().receive_hook;
    }
    if (hook) hook();
    return 0;
}

int fake_select(int fd, fd_set* readfds, struct timeval* timeout) {
    std::unique_lock<std::recursive_mutex> lock(st().mu);
    ++st().selects;
    st().timeouts.push_back(timeout == nullptr ? Timeout{-1, -1}
                                               : Timeout{static_cast<long long>(timeout->tv_sec),
                                                         static_cast<long long>(timeout->tv_usec)});
    if (failures().take("select")) return -1;
    auto& q = st().fds[fd];
    if (!q.empty() && q.front().reply.kind == Reply::signalled) {
        const int ms = q.front().reply.delay_ms;
        q.pop_front();
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return fail(EINTR);
    }
    if (q.empty() || q.front().reply.kind == Reply::silence) {
        // Linux on a time-out: the set comes back empty and the timeout used up.
        if (!q.empty()) q.pop_front();
        FD_ZERO(readfds);
        if (timeout != nullptr) timeout->tv_sec = timeout->tv_usec = 0;
        return 0;
    }
    if (q.front().reply.kind == Reply::ready_other) {
        q.pop_front();
        FD_ZERO(readfds);
        return 1;
    }
    FD_ZERO(readfds);
    FD_SET(fd, readfds);
    return 1;
}

}  // namespace

void reset() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().clear();
    clk_scripted = false;
    times_scripted = false;
    tod_scripted = false;
    draws_watched = false;
    draw_overlaps = 0;
}

void set_absent(const std::string& path, int err) {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().absent[path] = err;
}

void set_all_absent(int err) {
    for (const char* p : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) set_absent(p, err);
}

namespace {
void fail_persistently(const char* call, int err) {
    if (err == 0) {
        failures().disarm(call);
    } else {
        failures().failNext(call, err, persistent);
    }
}
}  // namespace

void fail_send(int err) { fail_persistently("send", err); }
void fail_receive(int err) { fail_persistently("receive", err); }
void fail_select(int err) { fail_persistently("select", err); }

void push_replies(Replies replies) {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().fifo.push_back(std::move(replies));
}

void set_responder(std::function<Replies(const Request&)> responder) {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().responder = std::move(responder);
}

std::vector<Request> requests() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().log;
}

std::vector<std::string> opened_paths() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().opened;
}

int last_open_flags() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().last_flags;
}

int open_descriptors() { return device_fds_open.load(); }

int select_calls() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().selects;
}

int receive_calls() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().receives;
}

std::vector<unsigned long> receive_requests() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().receive_requests;
}

std::vector<Timeout> select_timeouts() {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    return st().timeouts;
}

void on_receive(std::function<void()> hook) {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().receive_hook = std::move(hook);
}

void watch_draws(bool on) {
    if (on) draw_overlaps = 0;
    draws_watched = on;
}

int overlapping_draws() { return draw_overlaps.load(); }

void set_clk_tck(long ticks) {
    fake_clk_tck = ticks;
    clk_scripted = true;
}

void script_times(std::vector<TimesValue> values) {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().times = std::move(values);
    st().times_next = 0;
    times_scripted = !st().times.empty();
}

void script_gettimeofday(std::vector<TodValue> values) {
    std::lock_guard<std::recursive_mutex> lock(st().mu);
    st().tods = std::move(values);
    st().tods_next = 0;
    tod_scripted = !st().tods.empty();
}

}  // namespace fake_ipmi

using namespace fake_ipmi;

// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the analyzer loses the va_start
QEL_INTERPOSE_OPEN(fake_open)

// Definitions under the names the product's calls link to (see interpose.h).
extern "C" int fake_ipmi_ioctl(int fd, unsigned long request, ...) __asm__(FAKE_IPMI_IOCTL);
extern "C" int fake_ipmi_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                                struct timeval* timeout) __asm__(FAKE_IPMI_SELECT);
extern "C" int fake_ipmi_gettimeofday(struct timeval* tv, void* tz) __asm__(FAKE_IPMI_GETTIMEOFDAY);

extern "C" {

int close(int fd) {
    if (tracked(fd)) {
        std::lock_guard<std::recursive_mutex> lock(st().mu);
        st().fds.erase(fd);
        --device_fds_open;
    }
    return real_close(fd);
}

int fake_ipmi_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (tracked(fd)) {
        if (request == IPMICTL_SEND_COMMAND)
            return fake_send(fd, request, static_cast<const ipmi_req*>(arg));
        if (request == IPMICTL_RECEIVE_MSG)
            return fake_receive(fd, request, static_cast<ipmi_recv*>(arg));
        return fail(ENOTTY);
    }
    return real_ioctl(fd, request, arg);
}

int fake_ipmi_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                     struct timeval* timeout) {
    if (readfds != nullptr && device_fds_open.load() > 0) {
        for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
            if (FD_ISSET(fd, readfds) && tracked(fd)) return fake_select(fd, readfds, timeout);
    }
    return real_select(nfds, readfds, writefds, exceptfds, timeout);
}

clock_t times(struct tms* buf) __THROW {
    if (times_scripted.load()) {
        std::lock_guard<std::recursive_mutex> lock(st().mu);
        auto& s = st();
        append_log("times");
        const TimesValue& v =
            s.times[s.times_next < s.times.size() ? s.times_next++ : s.times.size() - 1];
        if (v.result != static_cast<clock_t>(-1) && buf != nullptr) {
            buf->tms_utime = v.utime;
            buf->tms_stime = v.stime;
            buf->tms_cutime = buf->tms_cstime = 0;
        }
        if (v.result == static_cast<clock_t>(-1)) errno = EINVAL;
        return v.result;
    }
    return real_times(buf);
}

int fake_ipmi_gettimeofday(struct timeval* tv, void* tz) {
    if (tod_scripted.load()) {
        std::lock_guard<std::recursive_mutex> lock(st().mu);
        auto& s = st();
        append_log("gettimeofday");
        const TodValue& v = s.tods[s.tods_next < s.tods.size() ? s.tods_next++ : s.tods.size() - 1];
        if (v.result == 0) {
            tv->tv_sec = v.sec;
            tv->tv_usec = v.usec;
        } else {
            errno = EINVAL;
        }
        return v.result;
    }
    return real_gettimeofday(tv, tz);
}

long sysconf(int name) __THROW {
    if (name == _SC_CLK_TCK && clk_scripted.load()) return fake_clk_tck.load();
    return real_sysconf(name);
}

int rand_r(unsigned int* seed) __THROW {
    if (!draws_watched.load()) return real_rand_r(seed);
    if (draws_inside.fetch_add(1) > 0) ++draw_overlaps;
    // Long enough for an unserialised second draw to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int r = real_rand_r(seed);
    --draws_inside;
    return r;
}

}  // extern "C"
