// Where a product source throws a given message, as the error's plain form
// embeds it ("qelIpmi.cpp,117"), so tests compare whole texts without
// pinning line numbers by hand. The sites are compiled in: the build lists
// every statement of src/ that passes __LINE__ on (tests/support/throw_sites.py), so
// the tests need no source tree when they run. A lookup that matches no site,
// or more than one, throws instead of picking one.
#ifndef QEL_THROW_SITES_H
#define QEL_THROW_SITES_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace throw_sites {

struct Site {
    const char* file;      // base name, as messages give it
    unsigned line;         // the line of __LINE__
    const char* literals;  // the statement's string literals, each ended by '\037' but the last
    const char* code;      // the statement, white space squeezed to single blanks
};

namespace detail {

inline bool hasLiteral(const Site& s, const std::string& literal) {
    const std::string all = s.literals;
    for (size_t from = 0;;) {
        const size_t end = all.find('\037', from);
        if (all.compare(from, end == std::string::npos ? std::string::npos : end - from, literal) ==
            0)
            return true;
        if (end == std::string::npos) return false;
        from = end + 1;
    }
}

inline std::string unblanked(const std::string& code) {
    std::string out;
    for (char c : code)
        if (c != ' ' && c != '\t' && c != '\n') out += c;
    return out;
}

template <typename Match>
std::string only(const Site* sites, const std::string& file, const std::string& what, Match match) {
    const Site* hit = nullptr;
    std::string lines;
    for (const Site* s = sites; s->file != nullptr; ++s) {
        if (file != s->file || !match(*s)) continue;
        lines += (lines.empty() ? "" : ", ") + std::to_string(s->line);
        if (hit == nullptr) hit = s;
    }
    if (hit == nullptr) throw std::logic_error("no site with " + what + " in " + file);
    if (lines.find(',') != std::string::npos)
        throw std::logic_error(what + " is at several sites of " + file + " (lines " + lines +
                               "): look up a piece of code that only one of them holds");
    return file + "," + std::to_string(hit->line);
}

}  // namespace detail

// "file,line" of the one site in `file` that holds the string literal
// `literal`, whole.
inline std::string throwSite(const Site* sites, const std::string& file,
                             const std::string& literal) {
    return detail::only(sites, file, "\"" + literal + "\"",
                        [&](const Site& s) { return detail::hasLiteral(s, literal); });
}

// The same for the one site whose statement holds `code`, white space
// aside.
inline std::string codeSite(const Site* sites, const std::string& file, const std::string& code) {
    const std::string piece = detail::unblanked(code);
    return detail::only(sites, file, "`" + code + "`", [&](const Site& s) {
        return detail::unblanked(s.code).find(piece) != std::string::npos;
    });
}

}  // namespace throw_sites

#include "throw_sites_product.h"

namespace throw_sites {

// The product's sites.
inline std::string throwSite(const std::string& file, const std::string& literal) {
    return throwSite(product_sites, file, literal);
}
inline std::string codeSite(const std::string& file, const std::string& code) {
    return codeSite(product_sites, file, code);
}

// The plain form of an error that qelIpmi.cpp throws at `site`.
inline std::string plainAt(const std::string& text, const std::string& site) {
    return "Error: " + text + "(" + site + ")\n";
}

// ... at its one site holding the string literal `literal`.
inline std::string plain(const std::string& text, const std::string& literal) {
    return plainAt(text, throwSite("qelIpmi.cpp", literal));
}

// "Open failed: " is thrown at two sites; this one passes the open's errno on.
inline std::string openFailed(const std::string& reason) {
    return plainAt("Open failed: " + reason,
                   codeSite("qelIpmi.cpp", R"(std::string("Open failed: ") + strerror(errno))"));
}

}  // namespace throw_sites

#endif  // QEL_THROW_SITES_H
