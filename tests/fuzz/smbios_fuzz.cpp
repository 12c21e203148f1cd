// libFuzzer target for the SMBIOS byte parsers: the entry-point search of a
// device block, the entry-point forms of the kernel's copy, and the walks and
// string lookups over the table that follows. The input is laid out as the
// sources present it: an entry point, then the table (as the hypervisor
// host's device does, or the kernel's two files joined); input without an
// entry point is walked whole. Each table copy is a malloc block of exactly
// len + 2 bytes, as the reader holds it, so that ASan sees any read outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qelSmbios.h"
#include "qelSmbiosTable.h"

using namespace qelSmbios;

namespace {

// Every lookup over one table copy, the way the reader's callers use them.
void walk(const uint8_t* bytes, size_t len, unsigned int maxCount) {
    char* table = static_cast<char*>(std::malloc(len + 2));
    if (table == nullptr) return;
    if (len > 0) std::memcpy(table, bytes, len);
    table[len] = table[len + 1] = 0;
    volatile size_t sink = 0;
    for (int type : {0, 1, 17, 127, 200}) {
        sink = sink + countStructures(table, len, maxCount, type);
        for (SmbiosStructHeader* hd = findStructure(table, len, 0, type); hd != nullptr;
             hd = findNextStructure(table, len, hd)) {
            sink = sink + QelSmbios::dataLength(hd);
            for (int si : {0, 1, 2, 5, 255}) {
                sink = sink +
                       std::strlen(QelSmbios::getSmbiosString(hd, static_cast<stringIndex>(si)));
                sink = sink + QelSmbios::getSmbiosStringS(hd, static_cast<stringIndex>(si)).size();
            }
        }
    }
    std::free(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A device block: the search sees at most one page at a time.
    const size_t page = QelSmbios::page_size;
    const size_t block = size < page ? size : page;
    const long s = findEntryPoint(data, block);
    if (s >= 0) {
        SmbiosTableEntryPoint ep;
        std::memcpy(&ep, data + s, sizeof ep);
        const size_t start = static_cast<size_t>(s) + sizeof ep;
        const size_t len = ep.tableLength < size - start ? ep.tableLength : size - start;
        walk(data + start, len, ep.structureCount);
    }
    switch (entryPointForm(data, size)) {
        case entrypoint_smbios2: {
            SmbiosTableEntryPoint ep;
            std::memcpy(&ep, data, sizeof ep);
            const size_t rest = size - sizeof ep;
            walk(data + sizeof ep, ep.tableLength < rest ? ep.tableLength : rest,
                 ep.structureCount);
            break;
        }
        case entrypoint_smbios3: {
            SmbiosTable3EntryPoint ep;
            std::memcpy(&ep, data, sizeof ep);
            const size_t rest = size - sizeof ep;
            walk(data + sizeof ep, ep.maxTableSize < rest ? ep.maxTableSize : rest, ~0u);
            break;
        }
        case entrypoint_none:
            walk(data, size, ~0u);
    }
    return 0;
}
