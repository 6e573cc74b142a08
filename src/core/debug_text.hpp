#pragma once

#include <string>
#include <string_view>

namespace corvantide::core {

// A text in double quotes with quotes, backslashes and control characters escaped, as log lines and
// error messages show outside text.
std::string debug_quoted(std::string_view text);

}  // namespace corvantide::core
