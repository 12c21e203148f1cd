// The Guid text form: any text either parses to the value whose text is the
// input in upper case, or is refused and leaves an assigned value as it was;
// 16 bytes always survive the trip through their text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Guid.h"

namespace {

// The form, written out independently of the parser.
bool wellFormed(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

std::string upper(std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Guid assigned;
    bool parsed = true;
    try {
        assigned = text;
    } catch (const std::invalid_argument&) {
        parsed = false;
    }
    check(parsed == wellFormed(text));
    if (parsed) {
        check(static_cast<std::string>(assigned) == upper(text));
        check(Guid(static_cast<std::string>(assigned)) == assigned);
    } else {
        check(static_cast<std::string>(assigned) == "00000000-0000-0000-0000-000000000000");
        check(!assigned);
    }

    if (size >= 16) {
        const Guid raw(data);
        const Guid again(static_cast<std::string>(raw));
        check(again == raw);
        check(static_cast<std::string>(again) == static_cast<std::string>(raw));
    }
    return 0;
}
