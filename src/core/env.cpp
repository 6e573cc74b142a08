#include "core/env.hpp"

#include <cstdlib>

namespace corvantide::core {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may overwrite what getenv points to.
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace corvantide::core
