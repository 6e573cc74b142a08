#pragma once

#include <optional>
#include <string>
#include <string_view>

// env_var's test of a value is the UTF-8 one, which its callers use too.
#include "core/utf8.hpp"

namespace corvantide::core {

// The value of an environment variable. A value that is not valid UTF-8 counts as unset, so
// every reader treats undecodable settings the same way as missing ones.
std::optional<std::string> env_var(const char* name);

}  // namespace corvantide::core
