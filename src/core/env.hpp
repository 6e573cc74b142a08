#pragma once

#include <optional>
#include <string>

namespace corvantide::core {
std::optional<std::string> env_var(const char* name);
}
