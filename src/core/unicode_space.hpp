#pragma once

// White space as Unicode's White_Space property has it, over UTF-8 text: what outside tools may put
// around their words and numbers, the no-break and ideographic spaces included.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantide::core {

// The length in bytes of the white-space character that starts `text`, or 0 when it starts with none.
std::size_t unicode_space_length(std::string_view text) noexcept;

std::string_view trim_unicode_space(std::string_view text) noexcept;

// Where the first white-space character of `text` starts and its length; npos and 0 when there is none.
std::pair<std::size_t, std::size_t> find_unicode_space(std::string_view text) noexcept;

// The non-empty runs between white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace corvantide::core
