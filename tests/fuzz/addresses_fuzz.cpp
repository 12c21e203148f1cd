// The text forms of the address values and of Guid: parsing any text never reads beyond it,
// and what a value writes reads back as the same value.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Guid.h"
#include "IPv4Address.h"
#include "IPv6Address.h"
#include "MacAddress.h"

namespace {

// Runs one input through IPv4Address, MacAddress, IPv6Address and Guid, as text and, where it is
// long enough, as raw bytes. A broken property ends in abort(), which the fuzzer reports as a
// crash. Only Guid may refuse a text, by std::invalid_argument; an exception from the address
// types is not caught.
void check(bool ok) {
    if (!ok) std::abort();
}

// "00:1A:2B:3C:4D:5E": six upper-case hexadecimal pairs joined by colons.
bool macForm(const std::string& t) {
    // Comes first because the loop indexes up to 16.
    if (t.size() != 17) return false;
    for (size_t k = 0; k < 17; ++k)
        if (k % 3 == 2
                ? t[k] != ':'
                : !(std::isdigit(static_cast<unsigned char>(t[k])) || (t[k] >= 'A' && t[k] <= 'F')))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with its length, so zero bytes inside the input are kept.
    const std::string text(reinterpret_cast<const char*>(data), size);

    const IPv4Address v4(text);
    const std::string v4Text = v4;
    check(IPv4Address(v4Text) == v4);
    IPv4Address assigned;
    assigned = v4Text.c_str();
    check(assigned == v4);

    const MacAddress mac(text);
    const std::string macText = mac;
    check(macForm(macText));
    check(MacAddress(macText) == mac);
    // The input has no terminator or padding, hence the size check before raw bytes are read.
    if (size >= 6) check(std::string(MacAddress(data)).size() == 17);

    const IPv6Address v6(text);
    // The two views mirror each other: inv[0] is v8[15].
    for (int i = 0; i < 16; ++i) check(v6.inv[i] == v6.v8[15 - i]);
    check(v6.getNumberOfLeadingOnes() <= 128);
    const IPv6Address copy(v6);  // NOLINT(performance-unnecessary-copy-initialization): under test
    check(copy == v6);
    if (size >= 16) {
        const IPv6Address raw(data);
        for (int i = 0; i < 16; ++i) check(raw.inv[i] == data[i] && raw.v8[15 - i] == data[i]);
    }

    bool wellFormed = text.size() == 36;
    // A wrong length skips the loop, so text[k] stays in range.
    for (size_t k = 0; wellFormed && k < 36; ++k)
        wellFormed = k == 8 || k == 13 || k == 18 || k == 23
                         ? text[k] == '-'
                         : std::isxdigit(static_cast<unsigned char>(text[k])) != 0;
    try {
        const Guid g(text);
        // Together with the check in the handler, this demands acceptance exactly for well-formed
        // text.
        check(wellFormed);
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        check(std::string(g) == upper);
    } catch (const std::invalid_argument&) {
        check(!wellFormed);
    }
    if (size >= 16) {
        const Guid raw(data);
        check(Guid(std::string(raw)) == raw);
    }
    return 0;
}
