// The address dump parser on arbitrary datagrams: every read stays within the bytes (the
// sanitizers see to that), and the count of entries keeps step with the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "qelIpNetlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<unsigned int, qelIp::QelIfParameter> table;
    table.emplace(1, qelIp::QelIfParameter(0, "lo", IPv4Address()));
    table.emplace(2, qelIp::QelIfParameter(1, "", IPv4Address()));
    int ifNumber = 2;
    try {
        qelIp::parseAddressDump(qelIp::ByteCursor(data, size), table, ifNumber);
    } catch (const qelIp::QelIpError&) {
        // A length error: what came before it stays, as checked below.
    }
    if (static_cast<size_t>(ifNumber) != table.size()) std::abort();
    for (const auto& e : table)
        if (e.first != 1 && e.first != 2 && (e.second.i != -1 || e.second.ifName != "noname"))
            std::abort();
    return 0;
}
