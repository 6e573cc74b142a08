/*
 * Finds white space in UTF-8 by decoding the character at a byte position and testing its code
 * point against a fixed set. Trimming, searching and splitting all rest on `unicode_space_length`,
 * where 0 means no space. The views returned point into the caller's text and must not outlive it.
 */
#include "core/unicode_space.hpp"

#include "core/utf8.hpp"

namespace corvantide::core {

namespace {

bool is_unicode_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t space_ending_at(std::string_view text) noexcept {
    // Three bytes back is enough, as no code point in the set needs more. For E3 80 80 (U+3000)
    // the tries with one and two bytes are ill-formed and the third matches.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (unicode_space_length(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::size_t unicode_space_length(std::string_view text) noexcept {
    const Utf8Char c = decode_utf8(text);
    return c.valid && is_unicode_space(c.code_point) ? c.length : 0;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    while (const std::size_t n = unicode_space_length(text)) text.remove_prefix(n);
    while (const std::size_t n = space_ending_at(text)) text.remove_suffix(n);
    return text;
}

std::pair<std::size_t, std::size_t> find_unicode_space(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t n = unicode_space_length(text.substr(i)); n != 0) return {i, n};
    }
    return {std::string_view::npos, 0};
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t n = unicode_space_length(text.substr(i))) {
            // Adjacent spaces leave `i` equal to `start`, so no empty part arises.
            if (i > start) parts.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (i > start) parts.push_back(text.substr(start, i - start));
    return parts;
}

}  // namespace corvantide::core
