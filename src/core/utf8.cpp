/*
 * Decodes, checks and encodes UTF-8 by hand. `decode_utf8` holds the rules of what is well-formed,
 * and both `is_valid_utf8` and `utf8_sequence_length` defer to it; `append_utf8` goes the other
 * way and checks nothing.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvantide::core {

Utf8Char decode_utf8(std::string_view text) noexcept {
    if (text.empty()) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1, true};
    // C0, C1 and F5..FF never start a well-formed sequence. The bounds of the second byte rule out the
    // overlong forms (E0, F0), the surrogates (ED) and what lies above U+10FFFF (F4).
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The text ends inside the sequence, and the `i` bytes present form the prefix: E2 82
        // alone gives length 2.
        if (i >= text.size()) return {0, i, false};
        const unsigned char c = p[i];
        // The byte that breaks the sequence is not counted, since it may start the next character:
        // E2 82 41 gives length 2 and leaves the 41 to be read as "A".
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {0, i, false};
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Most texts are ASCII: eight bytes at a time until a byte with the high bit set.
        if (i + 8 <= n) {
            std::uint64_t chunk;
            // Copying avoids an unaligned read. Byte order does not matter, as the mask is the
            // same for each byte.
            std::memcpy(&chunk, s + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        // Reached for ASCII bytes in a block that also holds a non-ASCII one, and for the last
        // seven bytes or fewer.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = decode_utf8(text.substr(i));
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

std::size_t utf8_sequence_length(std::string_view text) noexcept {
    const Utf8Char c = decode_utf8(text);
    return c.valid ? c.length : 0;
}

// The lead byte takes the top bits and each later byte six more: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace corvantide::core
