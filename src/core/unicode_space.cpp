#include "core/unicode_space.hpp"

namespace corvantide::core {

namespace {

bool is_space_code_point(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code point and length of the sequence that starts `text`; length 0 when it is not a well-formed
// sequence of up to three bytes (every white-space character fits in three).
std::size_t decode_short(std::string_view text, char32_t& cp) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (text.empty()) return 0;
    if (p[0] < 0x80) {
        cp = p[0];
        return 1;
    }
    if (p[0] >= 0xC2 && p[0] <= 0xDF && text.size() >= 2 && (p[1] & 0xC0) == 0x80) {
        cp = (static_cast<char32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (p[0] >= 0xE0 && p[0] <= 0xEF && text.size() >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        cp = (static_cast<char32_t>(p[0] & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return cp >= 0x800 ? 3 : 0;
    }
    return 0;
}

std::size_t space_ending_at(std::string_view text) noexcept {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (unicode_space_length(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::size_t unicode_space_length(std::string_view text) noexcept {
    char32_t cp = 0;
    const std::size_t n = decode_short(text, cp);
    return n > 0 && is_space_code_point(cp) ? n : 0;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    while (const std::size_t n = unicode_space_length(text)) text.remove_prefix(n);
    while (const std::size_t n = space_ending_at(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t n = unicode_space_length(text.substr(i))) {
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
