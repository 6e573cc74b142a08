#include "core/text_case.hpp"

#include <clocale>
#include <cwctype>

#include <locale.h>

#include "core/env.hpp"

namespace corvantide::core {
namespace {

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Length of the longest prefix of `s` that starts a well-formed UTF-8 sequence (the maximal subpart
// replaced by one U+FFFD), at least 1; or the full sequence length when it is well formed.
std::size_t utf8_step(std::string_view s, bool& valid) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char lead = p[0];
    valid = false;
    if (lead < 0x80) {
        valid = true;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= s.size()) return i;
        const unsigned char c = p[i];
        const unsigned char min = (i == 1) ? lo : 0x80;
        const unsigned char max = (i == 1) ? hi : 0xBF;
        if (c < min || c > max) return i;
    }
    valid = true;
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        bool valid = false;
        const std::size_t n = utf8_step(bytes, valid);
        if (valid) {
            out.append(bytes.substr(0, n));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(n);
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
        std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool valid = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!valid) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (cp == 0x0130) {
            out += "i\xCC\x87";  // capital I with dot above lower-cases to i + combining dot above
        } else {
            char32_t lower = cp;
            if (loc != static_cast<locale_t>(nullptr))
                lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
            append_utf8(out, lower);
        }
        i += len;
    }
    return out;
}

}  // namespace corvantide::core
