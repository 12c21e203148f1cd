#include "qelSmbiosTable.h"

#include <cstring>

namespace qelSmbios {

bool validEntryPoint(const unsigned char* p) {
    const size_t epl = p[5];
    return std::memcmp(p, "_SM_", 4) == 0 && checksumOk(p, epl) && checksumOk(p + 16, 15) &&
           std::memcmp(p + 16, "_DMI_", 5) == 0;
}

bool checksumOk(const unsigned char* buf, size_t len) {
    unsigned char sum = 0;
    for (size_t i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + buf[i]);
    return sum == 0;
}

long findEntryPoint(const unsigned char* buf, size_t len) {
    const size_t ep_len = sizeof(SmbiosTableEntryPoint);
    for (size_t s = 0; s + ep_len <= len; s += 16) {
        if (s + buf[s + 5] > len) continue;
        if (validEntryPoint(buf + s)) return static_cast<long>(s);
    }
    return -1;
}

long findEntryPoint(const unsigned char* buf, size_t len, size_t& undecided) {
    const size_t ep_len = sizeof(SmbiosTableEntryPoint);
    size_t s = 0;
    for (; s < len; s += 16) {
        const size_t have = len - s;
        // Bytes that are no anchor decide a candidate at once (ROM filler of
        // 0xFF must not hold the candidates after it back to the next read,
        // since at the end of the device there is none); only a candidate
        // that may still be an entry point waits for the bytes it needs.
        if (have >= 4 && std::memcmp(buf + s, "_SM_", 4) != 0) continue;
        if (have < ep_len || have < buf[s + 5]) break;
        if (validEntryPoint(buf + s)) {
            undecided = s;
            return static_cast<long>(s);
        }
    }
    undecided = s;
    return -1;
}

EntryPointForm entryPointForm(const unsigned char* buf, size_t len) {
    if (len >= sizeof(SmbiosTableEntryPoint) && buf[5] <= len && validEntryPoint(buf)) {
        return entrypoint_smbios2;
    }
    const size_t epl3 = sizeof(SmbiosTable3EntryPoint);
    if (len >= epl3 && std::memcmp(buf, "_SM3_", 5) == 0 && buf[6] >= epl3 && buf[6] <= len &&
        checksumOk(buf, buf[6]) && buf[7] >= 3) {
        return entrypoint_smbios3;
    }
    return entrypoint_none;
}

// With the sentinel after the table the scan for two zero bytes always stops at
// the latest at the sentinel, for any structure whose formatted area fits.
size_t nextStructureOffset(const char* table, size_t len, size_t p) {
    const size_t length = static_cast<unsigned char>(table[p + 1]);
    if (length == 0) return p + len;  // out of the table: no successor
    size_t q = p + length;
    while (table[q] != 0 || table[q + 1] != 0) ++q;
    return q + 2;
}

bool structureFits(const char* table, size_t len, size_t p) {
    if (p >= len || len - p < sizeof(SmbiosStructHeader)) return false;
    const size_t length = static_cast<unsigned char>(table[p + 1]);
    if (length != 0 && length < sizeof(SmbiosStructHeader)) return false;
    return length <= len - p;
}

SmbiosStructHeader* findStructure(char* table, size_t len, size_t from, int type) {
    size_t p = from;
    while (structureFits(table, len, p)) {
        SmbiosStructHeader* hd = reinterpret_cast<SmbiosStructHeader*>(table + p);
        if (hd->type == type) return hd;
        p = nextStructureOffset(table, len, p);
    }
    return nullptr;
}

SmbiosStructHeader* findNextStructure(char* table, size_t len, SmbiosStructHeader* hd) {
    if (hd == nullptr || table == nullptr) return nullptr;
    const char* p = reinterpret_cast<const char*>(hd);
    if (p < table || p >= table + len) return nullptr;
    const size_t off = static_cast<size_t>(p - table);
    if (!structureFits(table, len, off)) return nullptr;
    return findStructure(table, len, nextStructureOffset(table, len, off), hd->type);
}

unsigned int countStructures(const char* table, size_t len, unsigned int maxCount, int type) {
    unsigned int count = 0;
    size_t p = 0;
    for (unsigned int i = 0; i < maxCount && structureFits(table, len, p); ++i) {
        const size_t n = nextStructureOffset(table, len, p);
        if (n > len) break;
        if (static_cast<unsigned char>(table[p]) == type) ++count;
        p = n;
    }
    return count;
}

size_t structureSize(const SmbiosStructHeader* hd) {
    if (hd->length == 0) return 0;
    const char* base = reinterpret_cast<const char*>(hd);
    size_t q = hd->length;
    while (base[q] != 0 || base[q + 1] != 0) ++q;
    return q + 2;
}

char* structureString(SmbiosStructHeader* hd, stringIndex si) {
    if (hd == nullptr || si == 0) return nullptr;
    char* q = reinterpret_cast<char*>(hd) + hd->length;
    for (unsigned int i = 1; i < si; ++i) {
        if (*q == 0) return nullptr;
        q += std::strlen(q) + 1;
    }
    return q;
}

}  // namespace qelSmbios
