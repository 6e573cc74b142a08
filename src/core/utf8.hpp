#pragma once

// The one reading of UTF-8 in the agent: every check, cleaning, lower-casing and white-space test goes
// through `decode_utf8`, so a byte sequence means the same thing to all of them. Strict: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantide::core {

// One character read from the start of a text.
struct Utf8Char {
    char32_t code_point = 0;  // meaningful only when `valid`
    // The bytes it takes: the whole sequence when valid; when not, its maximal well-formed prefix, at
    // least 1 (the run that one U+FFFD stands for). 0 only for an empty text.
    std::size_t length = 0;
    bool valid = false;
};

Utf8Char decode_utf8(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when it is ill-formed or empty.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

// Appends the UTF-8 encoding of a code point (the caller has checked it is one).
void append_utf8(std::string& out, char32_t cp);

}  // namespace corvantide::core
