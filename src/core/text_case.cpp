/*
 * Walks text one character at a time through `decode_utf8`; `utf8_lossy` replaces ill-formed
 * bytes, while `unicode_lower` copies them and maps the rest. Lower-casing beyond ASCII uses a
 * locale object of its own, so the process-wide locale setting plays no part.
 */
#include "core/text_case.hpp"

#include <clocale>
#include <cwctype>

#include <locale.h>

#include "core/utf8.hpp"

namespace corvantide::core {
namespace {

// Built on first use and kept for the life of the process. `newlocale` gives null where the system
// has no C.UTF-8.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Char c = decode_utf8(bytes);
        if (c.valid) {
            out.append(bytes.substr(0, c.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(c.length);
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            ++i;
            continue;
        }
        const Utf8Char u = decode_utf8(text.substr(i));
        if (!u.valid) {
            // Only one byte is taken, even from a longer ill-formed prefix: E2 82 goes through
            // here twice and comes out unchanged.
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const char32_t cp = u.code_point;
        if (cp == 0x0130) {
            out += "i\xCC\x87";  // capital I with dot above lower-cases to i + combining dot above
        } else {
            // Without the locale the character stays as it is.
            char32_t lower = cp;
            if (loc != static_cast<locale_t>(nullptr))
                lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
            append_utf8(out, lower);
        }
        i += u.length;
    }
    return out;
}

}  // namespace corvantide::core
