// Random and mutated tables through the walks and string lookups. Each table
// copy is its own malloc block of exactly len + 2 bytes, as the reader holds
// it, so that the sanitizer build catches any read outside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "qelSmbios.h"
#include "qelSmbiosTable.h"
#include "smbios_image.h"

using namespace qelSmbios;
using namespace smbios_image;

namespace {

// Builds up to 11 structures of types 0 to 19, each with up to 29 formatted bytes of one value and
// up to three strings of at most 8 letters. An empty table and empty strings are possible results.
Bytes wellFormed(std::mt19937& rng) {
    Bytes t;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> strings;
        const int ns = static_cast<int>(rng() % 4);
        strings.reserve(static_cast<size_t>(ns));
        for (int k = 0; k < ns; ++k) strings.emplace_back(rng() % 9, static_cast<char>('a' + k));
        Bytes formatted(rng() % 30, static_cast<unsigned char>(rng()));
        append(t, structure(static_cast<uint8_t>(rng() % 20), static_cast<uint16_t>(i), formatted,
                            strings));
    }
    return t;
}

Bytes mutate(Bytes t, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 6);
    // Truncation at offset 0 can empty the table, and the modulo below would then divide by zero,
    // so the loop stops there.
    for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 4) {
            case 0:
                t[at] = static_cast<unsigned char>(rng());
                break;
            case 1:
                t[at] = 0;
                break;
            case 2:
                t.resize(at);
                break;
            default:
                // Inserting shifts all later bytes, so lengths and string ends no longer stand
                // where the structures before them promise.
                t.insert(t.begin() + static_cast<long>(at), static_cast<unsigned char>(rng()));
        }
    }
    return t;
}

// Everything the lookups offer, over one table; returns a digest so that the
// work cannot be optimised away.
size_t exercise(const Bytes& content) {
    const size_t len = content.size();
    char* table = static_cast<char*>(std::malloc(len + 2));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (len > 0) std::memcpy(table, content.data(), len);
    // The two zero bytes close a string set that the table leaves open, so a string lookup in the
    // last structure stops inside the block.
    table[len] = table[len + 1] = 0;
    size_t digest = 0;
    for (int type = 0; type < 20; ++type) {
        digest += countStructures(table, len, 1000, type);
        for (SmbiosStructHeader* hd = findStructure(table, len, 0, type); hd != nullptr;) {
            const size_t off = static_cast<size_t>(reinterpret_cast<char*>(hd) - table);
            // A structure that is found must have its 4-byte header and its whole formatted area
            // inside the table; only its strings may run up to the closing zeros.
            EXPECT_LE(off + 4, len);
            EXPECT_LE(off + hd->length, len);
            digest += QelSmbios::dataLength(hd);
            // Index 0 names no string, and 4 and 5 lie beyond the three that wellFormed gives at
            // most, so the failing lookups are exercised as well.
            for (int si = 0; si < 6; ++si) {
                digest += std::strlen(QelSmbios::getSmbiosString(hd, static_cast<stringIndex>(si)));
                digest += QelSmbios::getSmbiosStringS(hd, static_cast<stringIndex>(si)).size();
            }
            const size_t next = nextStructureOffset(table, len, off);
            // The walk ends only because each step moves forward; an offset that stayed in place
            // would find the same structure again.
            EXPECT_GT(next, off);
            hd = findStructure(table, len, next, type);
        }
    }
    std::free(table);
    return digest;
}

TEST(SmbiosFuzz, RandomAndMutatedTablesStayInsideTheCopy) {
    std::mt19937 rng(20261220);
    size_t digest = 0;
    for (int i = 0; i < 4000; ++i) {
        Bytes t;
        switch (i % 3) {
            case 0:
                t = wellFormed(rng);
                break;
            case 1:
                t = mutate(wellFormed(rng), rng);
                break;
            default:
                t.resize(rng() % 300);
                // At least a quarter of the bytes are zero, so that string sets end now and then
                // and the walk gets beyond the first structure.
                for (unsigned char& b : t) b = static_cast<unsigned char>(rng() % 4 ? rng() : 0);
        }
        digest += exercise(t);
    }
    EXPECT_GT(digest, 0u);
}

TEST(SmbiosFuzz, EntryPointSearchStaysInsideTheBytesRead) {
    std::mt19937 rng(7);
    Bytes ep = entryPoint(EntryPointLayout());
    Bytes ep3 = entryPoint3(EntryPoint3Layout());
    for (int i = 0; i < 3000; ++i) {
        const size_t len = rng() % 200;
        // The extra byte keeps the request above zero when len is 0.
        unsigned char* buf = static_cast<unsigned char*>(std::malloc(len + 1));
        for (size_t k = 0; k < len; ++k) buf[k] = static_cast<unsigned char>(rng());
        // Plant valid or damaged entry points of both forms at aligned
        // offsets, some cut short.
        for (size_t s = 0; s + 4 <= len; s += 16) {
            if (rng() % 3 != 0) continue;
            const Bytes& planted = rng() % 2 ? ep : ep3;
            for (size_t k = 0; k < planted.size() && s + k < len; ++k) buf[s + k] = planted[k];
            // Byte 5 is the length in the 2.x form but the checksum in the 3.0 form, so the same
            // edit damages a different rule in each.
            if (rng() % 2 && s + 5 < len) buf[s + 5] = static_cast<unsigned char>(rng());
        }
        switch (entryPointForm(buf, len)) {
            case entrypoint_smbios2:
                EXPECT_LE(31u, len);
                // The checksum runs over the length the entry point itself states, here byte 5 and
                // in the 3.0 form byte 6. Recognising it is therefore allowed only if that many
                // bytes were read, besides the fixed 31 or 24.
                EXPECT_LE(buf[5], len);
                break;
            case entrypoint_smbios3:
                EXPECT_LE(24u, len);
                EXPECT_LE(buf[6], len);
                break;
            case entrypoint_none:
                break;
        }
        const long found = findEntryPoint(buf, len);
        // A negative result means that no candidate was accepted. An accepted one must lie on a
        // 16-byte boundary, with its 31 bytes and its checksummed length inside the buffer.
        if (found >= 0) {
            EXPECT_EQ(0, found % 16);
            EXPECT_LE(static_cast<size_t>(found) + 31, len);
            EXPECT_LE(static_cast<size_t>(found) + buf[found + 5], len);
        }
        std::free(buf);
    }
}

}  // namespace
