#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantide::core {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// The value of an environment variable. A value that is not valid UTF-8 counts as unset, so
// every reader treats undecodable settings the same way as missing ones.
std::optional<std::string> env_var(const char* name);

}  // namespace corvantide::core
