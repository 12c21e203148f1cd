// bmcpoke: send one raw IPMI request to the local BMC and show the answer.
#include <unistd.h>

#include <iostream>

#include "bmcpokeOptions.h"
#include "qelIpmi.h"

using qelIpmi::QelIpmi;
using qelIpmi::QelIpmi_request_msg;
using qelIpmi::QelIpmiError;

namespace {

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

    bmcpoke::Parsed parsed = bmcpoke::parseOptions(argc, argv);
    if (!parsed.refusal.empty()) {
        std::cerr << parsed.refusal << std::endl;
        return 1;
    }
    bmcpoke::Options& o = parsed.options;
    if (o.help) {
        bmcpoke::usage();
        return finish(0);
    }
    bmcpoke::printEcho(o);

    int status = 0;
    try {
        QelIpmi channel(o.lun, o.s_addr, o.addr_type);
        QelIpmi_request_msg request(o.netfn, o.cmd, static_cast<unsigned short>(o.msgData.size()),
                                    o.msgData.data());
        // Started only now: the report covers the exchange alone.
        bmcpoke::Stopwatch stopwatch(clock_ticks);
        if (o.get_time) stopwatch.start();
        channel.sendCmd(request);
        stopwatch.stop();
        status = bmcpoke::printResult(request);
        stopwatch.report();
    } catch (const QelIpmiError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return finish(status);
}
