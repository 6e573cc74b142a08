#include "core/log.hpp"

#include <cstdio>

namespace corvantide::core::log {

// Placeholder until the subscriber lands: nothing is filtered out.
bool enabled(Level, std::string_view) noexcept { return true; }

void write(Level, std::string_view target, std::string_view message) noexcept {
    std::fprintf(stdout, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
}

Status init_logging() { return {}; }

}  // namespace corvantide::core::log
