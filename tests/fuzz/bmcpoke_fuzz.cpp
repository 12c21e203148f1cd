// bmcpoke's option parsing and response printing on arbitrary input. The
// input is a command line, its arguments separated by NUL bytes, then after
// an empty argument the bytes of a response. Output goes nowhere; the checks
// are the sanitizers' and the invariants below.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "bmcpokeOptions.h"

namespace {

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed: the standard streams flush into it at exit.
    static NullBuffer* sink = new NullBuffer;
    static const bool quiet = [] {
        std::cout.rdbuf(sink);
        std::cerr.rdbuf(sink);
        opterr = 0;  // getopt's own messages
        return true;
    }();
    (void)quiet;

    std::vector<std::string> args{"bmcpoke"};
    size_t pos = 0;
    while (pos < size) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + pos, 0, size - pos));
        const size_t len = end != nullptr ? static_cast<size_t>(end - (data + pos)) : size - pos;
        std::string arg(reinterpret_cast<const char*>(data + pos), len);
        pos += len + 1;
        if (arg.empty()) break;  // the response follows
        args.push_back(arg);
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    bmcpoke::Parsed parsed = bmcpoke::parseOptions(static_cast<int>(args.size()), argv.data());
    if (parsed.refusal.empty()) {
        const bmcpoke::Options& o = parsed.options;
        if (o.msgData.size() > qelIpmi::QelIpmi_request_msg::max_snd_data_len) std::abort();
        // "-s 20 -s 00" leaves IPMB with slave address 0; only a non-zero
        // address switches.
        if (o.addr_type != qelIpmi::QelIpmi::ipmiIpmb && o.s_addr != 0) std::abort();
        if (o.lun > 9) std::abort();
        bmcpoke::printEcho(o);
    }

    const size_t rest = pos < size ? size - pos : 0;
    qelIpmi::QelIpmi_request_msg request(0x06, 0x01, 0, nullptr);
    if (rest > 0) {
        // As the channel stores an answer: an exactly sized malloc block.
        request.rcv_data = std::malloc(rest);
        std::memcpy(request.rcv_data, data + pos, rest);
        request.rcv_data_len = rest;
    }
    const int status = bmcpoke::printResult(request);
    if (status != (rest == 0 ? 1 : 0)) std::abort();
    return 0;
}
