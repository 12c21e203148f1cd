// Where a product source throws a given message text, as the error's plain
// form embeds it ("qelIpmi.cpp,117"), so tests compare whole texts without
// pinning line numbers by hand.
#ifndef THROW_SITE_H
#define THROW_SITE_H

#include <fstream>
#include <stdexcept>
#include <string>

namespace fake_ipmi {

// The line of the first __LINE__ at or after the first line holding `code`
// in `dir`/`file`.
inline std::string code_site(const std::string& dir, const std::string& file,
                             const std::string& code) {
    std::ifstream in(dir + "/" + file);
    std::string line;
    bool seen = false;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        if (!seen && line.find(code) != std::string::npos) seen = true;
        if (seen && line.find("__LINE__") != std::string::npos)
            return file + "," + std::to_string(n);
    }
    throw std::runtime_error("no throw after " + code + " in " + file);
}

// The same for the first line holding `literal` quoted as in the source.
inline std::string throw_site(const std::string& dir, const std::string& file,
                              const std::string& literal) {
    return code_site(dir, file, "\"" + literal + "\"");
}

}  // namespace fake_ipmi

#endif  // THROW_SITE_H
