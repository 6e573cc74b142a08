#pragma once

#include <string>
#include <string_view>

namespace corvantide::core {

// Bytes as UTF-8 text: each ill-formed sequence (its maximal well-formed prefix) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace corvantide::core
