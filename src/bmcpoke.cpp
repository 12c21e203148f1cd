// bmcpoke: send one raw IPMI request to the local BMC and show the answer.
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "qelIpmi.h"

using qelIpmi::QelIpmi;
using qelIpmi::QelIpmi_request_msg;
using qelIpmi::QelIpmiError;

namespace {

// The channel sends at most this many data bytes; longer data is refused here
// rather than silently sent as a request without data.
const size_t max_data_bytes = 271;

void printBuffer(unsigned char* addr, unsigned int len) {
    for (unsigned int i = 0; i < len; ++i) {
        std::cout << std::hex << std::setw(2) << std::setfill('0')
                  << static_cast<unsigned>(addr[i]);
        if (i % 8 == 7) std::cout << std::endl;
    }
    std::cout << std::endl;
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

// An even number of hexadecimal digits, at most max_data_bytes bytes.
bool parseData(const char* text, std::vector<unsigned char>& out) {
    size_t len = std::strlen(text);
    if (len % 2 != 0 || len / 2 > max_data_bytes) return false;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < len; i += 2) {
        unsigned char b;
        char pair[3] = {text[i], text[i + 1], 0};
        if (!parseHexByte(pair, b)) return false;
        bytes.push_back(b);
    }
    out.swap(bytes);
    return true;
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

void printTicks(const char* label, long ticks, long clock_ticks, unsigned int wi) {
    std::cout << label << ticks / clock_ticks << "." << std::setw(static_cast<int>(wi))
              << std::setfill('0') << ticks % clock_ticks << std::endl;
}

// Output that did not reach its reader is a failure too: a script would
// otherwise take a cut answer for the whole one.
int finish(int status) {
    if (!std::cout) {
        std::cerr << "Could not write standard output." << std::endl;
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const long clock_ticks = sysconf(_SC_CLK_TCK);
    const unsigned int wi = tickDigits(clock_ticks);

    unsigned char lun = 0;
    unsigned char netfn = 0xFF;
    unsigned char cmd = 0x00;
    unsigned char s_addr = 0x00;
    QelIpmi::IpmiAddressType addr_type = QelIpmi::ipmiSystemInterface;
    std::vector<unsigned char> msgData;
    bool get_time = false;

    int opt;
    while ((opt = getopt(argc, argv, "n:o:d:l:s:th")) != -1) {
        switch (opt) {
            case 'l':
                if (std::strlen(optarg) != 1 ||
                    !std::isdigit(static_cast<unsigned char>(optarg[0]))) {
                    std::cerr << "Wrong value for  LUN" << std::endl;
                    return 1;
                }
                lun = static_cast<unsigned char>(optarg[0] - '0');
                break;
            case 'n':
                if (!parseHexByte(optarg, netfn)) {
                    std::cerr << "Wrong NetFunction value" << std::endl;
                    return 1;
                }
                break;
            case 'o':
                if (!parseHexByte(optarg, cmd)) {
                    std::cerr << "Wrong command code value" << std::endl;
                    return 1;
                }
                break;
            case 's':
                if (!parseHexByte(optarg, s_addr)) {
                    std::cerr << "Wrong slave address" << std::endl;
                    return 1;
                }
                if (s_addr != 0) addr_type = QelIpmi::ipmiIpmb;
                break;
            case 'd':
                if (!parseData(optarg, msgData)) {
                    std::cerr << "Wrong data value" << std::endl;
                    return 1;
                }
                break;
            case 't':
                get_time = true;
                break;
            case 'h':
                usage();
                return finish(0);
            default:  // getopt has reported it
                break;
        }
    }
    const unsigned short msgLen = static_cast<unsigned short>(msgData.size());

    std::cout << std::hex << std::setfill('0');
    std::cout << "Lun:       " << std::setw(2) << static_cast<unsigned>(lun) << std::endl;
    std::cout << "NetFn:     " << std::setw(2) << static_cast<unsigned>(netfn) << std::endl;
    std::cout << "SlaveAddr: " << std::setw(2) << static_cast<unsigned>(s_addr) << std::endl;
    std::cout << "Command:   " << std::setw(2) << static_cast<unsigned>(cmd) << std::endl;
    std::cout << std::endl;
    std::cout << "Msg-Length: " << msgLen << std::endl;
    std::cout << "Msg-Data:";
    printBuffer(msgData.data(), msgLen);
    std::cout << std::endl;

    int status = 0;
    try {
        QelIpmi channel(lun, s_addr, addr_type);
        QelIpmi_request_msg request(netfn, cmd, msgLen, msgData.data());

        struct tms tms_start, tms_end;
        clock_t ticks_start = 0, ticks_end = 0;
        struct timeval wall_start, wall_end;
        bool started = false;
        bool ended = false;
        if (get_time && clock_ticks >= 1) {
            ticks_start = times(&tms_start);
            started =
                ticks_start != static_cast<clock_t>(-1) && gettimeofday(&wall_start, nullptr) == 0;
        }

        channel.sendCmd(request);

        if (started) {
            ticks_end = times(&tms_end);
            ended = ticks_end != static_cast<clock_t>(-1) && gettimeofday(&wall_end, nullptr) == 0;
        }

        unsigned char* rcv = static_cast<unsigned char*>(request.rcv_data);
        if (request.rcv_data_len == 0) {
            // A time-out is a failure: the BMC never answered.
            std::cerr << "no data received." << std::endl;
            status = 1;
        } else if (rcv[0] != 0) {
            std::cerr << "IPMI error: " << std::hex << std::setw(2) << std::setfill('0')
                      << static_cast<unsigned>(rcv[0]) << std::endl;
        } else {
            std::cout << "Response:" << std::endl;
            printBuffer(rcv, static_cast<unsigned int>(request.rcv_data_len));
        }

        if (ended) {
            long long sec = static_cast<long long>(wall_end.tv_sec) - wall_start.tv_sec;
            long usec = static_cast<long>(wall_end.tv_usec) - static_cast<long>(wall_start.tv_usec);
            if (usec < 0) {
                sec -= 1;
                usec += 1000000;
            }
            std::cout << std::dec << getpid() << " :" << std::endl;
            std::cout << "   Elapsed Time     = " << sec << "." << std::setw(6) << std::setfill('0')
                      << usec << std::endl;
            printTicks("   Elapsed CPU time = ", static_cast<long>(ticks_end - ticks_start),
                       clock_ticks, wi);
            printTicks("   User CPU Time    = ",
                       static_cast<long>(tms_end.tms_utime - tms_start.tms_utime), clock_ticks, wi);
            printTicks("   System CPU Time  = ",
                       static_cast<long>(tms_end.tms_stime - tms_start.tms_stime), clock_ticks, wi);
        }
    } catch (const QelIpmiError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return finish(status);
}
