#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantide::core {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when it is ill-formed or empty.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

// The value of an environment variable. A value that is not valid UTF-8 counts as unset, so
// every reader treats undecodable settings the same way as missing ones.
std::optional<std::string> env_var(const char* name);

}  // namespace corvantide::core
