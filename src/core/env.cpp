#include "core/env.hpp"

#include <cstdlib>

namespace corvantide::core {
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace corvantide::core
