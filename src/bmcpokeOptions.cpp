#include "bmcpokeOptions.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <type_traits>

using qelIpmi::QelIpmi;
using qelIpmi::QelIpmi_request_msg;

namespace bmcpoke {
namespace {

// The line with which each option refuses a value, the only place these
// texts are written (tests, README and manual page are held to it).
struct Refusal {
    char letter;
    const char* text;
};
const Refusal refusals[] = {
    {'n', "Wrong NetFunction value"}, {'o', "Wrong command code value"}, {'d', "Wrong data value"},
    {'l', "Wrong value for  LUN"},    {'s', "Wrong slave address"},
};

// The options whose value is exactly two hexadecimal digits. Each names its
// field through a function, not a member pointer: GCC 12 at -O3 takes a store
// through a member pointer for one past the struct's first member and warns
// (-Wstringop-overflow).
struct HexByteOption {
    char letter;
    unsigned char& (*field)(Options&);
};
const HexByteOption hex_byte_options[] = {
    {'n', [](Options& o) -> unsigned char& { return o.netfn; }},
    {'o', [](Options& o) -> unsigned char& { return o.cmd; }},
    {'s', [](Options& o) -> unsigned char& { return o.s_addr; }},
};

const HexByteOption* hexByteOption(int letter) {
    for (const HexByteOption& o : hex_byte_options)
        if (o.letter == letter) return &o;
    return nullptr;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly two hexadecimal digits; anything else would address the hardware
// with a value the user did not type.
bool parseHexByte(const char* text, unsigned char& out) {
    if (std::strlen(text) != 2) return false;
    int hi = hexDigit(text[0]);
    int lo = hexDigit(text[1]);
    if (hi < 0 || lo < 0) return false;
    out = static_cast<unsigned char>(hi * 16 + lo);
    return true;
}

// An even number of hexadecimal digits, at most as many bytes as a request
// carries: longer data is refused here rather than silently sent as a
// request without data.
bool parseData(const char* text, std::vector<unsigned char>& out) {
    size_t len = std::strlen(text);
    if (len % 2 != 0 || len / 2 > QelIpmi_request_msg::max_snd_data_len) return false;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < len; i += 2) {
        unsigned char b;
        const char pair[3] = {text[i], text[i + 1], 0};
        if (!parseHexByte(pair, b)) return false;
        bytes.push_back(b);
    }
    out.swap(bytes);
    return true;
}

bool parseLun(const char* text, unsigned char& out) {
    if (std::strlen(text) != 1 || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    out = static_cast<unsigned char>(text[0] - '0');
    return true;
}

void printBuffer(const unsigned char* addr, unsigned int len) {
    for (unsigned int i = 0; i < len; ++i) {
        std::cout << std::hex << std::setw(2) << std::setfill('0')
                  << static_cast<unsigned>(addr[i]);
        if (i % 8 == 7) std::cout << std::endl;
    }
    std::cout << std::endl;
}

// Remaining ticks are shown with as many digits as the tick rate needs.
unsigned int tickDigits(long clock_ticks) {
    unsigned int wi = 0;
    for (long p = 1; p < clock_ticks;) {
        ++wi;
        if (p > LONG_MAX / 10) break;
        p *= 10;
    }
    return wi;
}

// Counters wrap (a 32-bit clock_t does within weeks): the unsigned
// difference is the interval all the same.
long ticksBetween(clock_t from, clock_t to) {
    using Ticks = std::make_unsigned<clock_t>::type;
    return static_cast<long>(static_cast<Ticks>(to) - static_cast<Ticks>(from));
}

void printTicks(const char* label, long ticks, long clock_ticks, unsigned int wi) {
    std::cout << label << ticks / clock_ticks << "." << std::setw(static_cast<int>(wi))
              << std::setfill('0') << ticks % clock_ticks << std::endl;
}

}  // namespace

const char* refusalFor(int letter) {
    for (const Refusal& r : refusals)
        if (r.letter == letter) return r.text;
    return nullptr;
}

Parsed parseOptions(int argc, char** argv) {
    Parsed parsed;
    Options& o = parsed.options;
    optind = 0;  // from the start, also when called again
    int opt;
    while ((opt = getopt(argc, argv, "n:o:d:l:s:th")) != -1) {
        bool accepted = true;
        if (const HexByteOption* hex = hexByteOption(opt)) {
            accepted = parseHexByte(optarg, hex->field(o));
            if (accepted && opt == 's' && o.s_addr != 0) o.addr_type = QelIpmi::ipmiIpmb;
        } else if (opt == 'l') {
            accepted = parseLun(optarg, o.lun);
        } else if (opt == 'd') {
            accepted = parseData(optarg, o.msgData);
        } else if (opt == 't') {
            o.get_time = true;
        } else if (opt == 'h') {
            o.help = true;
            return parsed;
        } else if (const char* refusal = refusalFor(optopt)) {
            // getopt has said that the value is missing: the request would
            // go out incomplete.
            parsed.refusal = refusal;
            return parsed;
        }  // else an unknown option, which getopt has reported
        if (!accepted) {
            parsed.refusal = refusalFor(opt);
            return parsed;
        }
    }
    return parsed;
}

void usage() {
    std::cout << "usage:" << std::endl;
    std::cout
        << "    bmcpoke [-s <slave-address>] [-l <lun>] -n <netfn> -o <opcode> [-d <data>] [-t]"
           " (send IPMI command) "
        << std::endl;
    std::cout << "    example: bmcpoke -l 0 -n 06 -o 01                 (get device id)"
              << std::endl;
    std::cout
        << "    bmcpoke -h                                        (display this help information)"
        << std::endl;
}

void printEcho(const Options& o) {
    std::cout << std::hex << std::setfill('0');
    std::cout << "Lun:       " << std::setw(2) << static_cast<unsigned>(o.lun) << std::endl;
    std::cout << "NetFn:     " << std::setw(2) << static_cast<unsigned>(o.netfn) << std::endl;
    std::cout << "SlaveAddr: " << std::setw(2) << static_cast<unsigned>(o.s_addr) << std::endl;
    std::cout << "Command:   " << std::setw(2) << static_cast<unsigned>(o.cmd) << std::endl;
    std::cout << std::endl;
    std::cout << "Msg-Length: " << o.msgData.size() << std::endl;
    std::cout << "Msg-Data:";
    printBuffer(o.msgData.data(), static_cast<unsigned int>(o.msgData.size()));
    std::cout << std::endl;
}

int printResult(const QelIpmi_request_msg& request) {
    const unsigned char* rcv = static_cast<const unsigned char*>(request.rcv_data);
    if (request.rcv_data_len == 0) {
        // A time-out is a failure: the BMC never answered.
        std::cerr << "no data received." << std::endl;
        return 1;
    }
    if (rcv[0] != 0) {
        std::cerr << "IPMI error: " << std::hex << std::setw(2) << std::setfill('0')
                  << static_cast<unsigned>(rcv[0]) << std::endl;
    } else {
        std::cout << "Response:" << std::endl;
        printBuffer(rcv, static_cast<unsigned int>(request.rcv_data_len));
    }
    return 0;
}

Stopwatch::Stopwatch(long clock_ticks) : clock_ticks_(clock_ticks) {}

void Stopwatch::start() {
    if (clock_ticks_ < 1) return;
    ticks_start_ = times(&tms_start_);
    started_ = ticks_start_ != static_cast<clock_t>(-1) && gettimeofday(&wall_start_, nullptr) == 0;
}

void Stopwatch::stop() {
    if (!started_) return;
    ticks_end_ = times(&tms_end_);
    stopped_ = ticks_end_ != static_cast<clock_t>(-1) && gettimeofday(&wall_end_, nullptr) == 0;
}

void Stopwatch::report() const {
    if (!stopped_) return;
    // In unsigned arithmetic of time_t's own width, which wraps instead of
    // overflowing whatever the clock said; a clock that wrapped (at 32 bits
    // where the C library has no 64-bit time_t) still gives the interval.
    using Seconds = std::make_unsigned<time_t>::type;
    Seconds sec = static_cast<Seconds>(wall_end_.tv_sec) - static_cast<Seconds>(wall_start_.tv_sec);
    long long usec = static_cast<long long>(wall_end_.tv_usec) - wall_start_.tv_usec;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    const unsigned int wi = tickDigits(clock_ticks_);
    std::cout << std::dec << getpid() << " :" << std::endl;
    std::cout << "   Elapsed Time     = "
              << static_cast<long long>(static_cast<std::make_signed<Seconds>::type>(sec)) << "."
              << std::setw(6) << std::setfill('0') << usec << std::endl;
    printTicks("   Elapsed CPU time = ", ticksBetween(ticks_start_, ticks_end_), clock_ticks_, wi);
    printTicks("   User CPU Time    = ", ticksBetween(tms_start_.tms_utime, tms_end_.tms_utime),
               clock_ticks_, wi);
    printTicks("   System CPU Time  = ", ticksBetween(tms_start_.tms_stime, tms_end_.tms_stime),
               clock_ticks_, wi);
}

}  // namespace bmcpoke
