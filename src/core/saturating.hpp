#pragma once

#include <cstdint>
#include <limits>

namespace corvantide::core {

// Counters that reach their limit stay there instead of wrapping to a small number.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace corvantide::core
