#include "core/log_gate.hpp"

#include <fmt/format.h>

namespace corvantide::core {

std::optional<std::uint64_t> LogGate::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    const std::uint64_t count = held_back_ + 1;
    held_back_ = 0;
    return count;
}

LogGate::Clock::time_point LogGate::opens_at() const {
    std::lock_guard lock(mutex_);
    return last_ ? *last_ + interval_ : Clock::time_point::min();
}

std::string repeat_suffix(std::uint64_t count) {
    if (count <= 1) return {};
    return fmt::format(" ({} occurrences since the previous line)", count);
}

}  // namespace corvantide::core
