// The pieces of bmcpoke apart from its main: the command line read into
// options, the request echo, the answer and the timing report.
#ifndef QEL_BMCPOKE_OPTIONS_H
#define QEL_BMCPOKE_OPTIONS_H

#include <sys/time.h>
#include <sys/times.h>

#include <ctime>
#include <string>
#include <vector>

#include "qelIpmi.h"

namespace bmcpoke {

struct Options {
    unsigned char lun = 0;
    unsigned char netfn = 0xFF;
    unsigned char cmd = 0x00;
    unsigned char s_addr = 0x00;
    qelIpmi::QelIpmi::IpmiAddressType addr_type = qelIpmi::QelIpmi::ipmiSystemInterface;
    std::vector<unsigned char> msgData;
    bool get_time = false;
    bool help = false;  // -h came before any refused value; later options unread
};

// The options, or the line with which a value was refused (then non-empty).
struct Parsed {
    Options options;
    std::string refusal;
};

// The line with which option `letter` refuses a value; null for an option
// that takes none.
const char* refusalFor(int letter);

// Reads the command line with getopt, from its first argument on; getopt
// reports unknown options and missing values itself on standard error.
Parsed parseOptions(int argc, char** argv);

void usage();
// The request as the user gave it; leaves standard output in hexadecimal mode.
void printEcho(const Options& options);
// The answer, a completion code or its absence; the exit status it calls for.
int printResult(const qelIpmi::QelIpmi_request_msg& request);

// Wall-clock and CPU time of one exchange. Off, and silent, when the tick
// rate is below 1 or any reading fails.
class Stopwatch {
  public:
    explicit Stopwatch(long clock_ticks);
    void start();
    void stop();
    // The five-line report on standard output, in decimal; nothing when off.
    void report() const;

  private:
    long clock_ticks_;
    bool started_ = false;
    bool stopped_ = false;
    clock_t ticks_start_ = 0, ticks_end_ = 0;
    struct tms tms_start_{};
    struct tms tms_end_{};
    struct timeval wall_start_{};
    struct timeval wall_end_{};
};

}  // namespace bmcpoke

#endif  // QEL_BMCPOKE_OPTIONS_H
