#pragma once

#include <atomic>
#include <cstdint>

#include "models/settings.hpp"

namespace corvantide::db {

// One packet in N goes through the sampled detectors; set from the analysis level at start-up
// and at every change of it. Read without a lock; a reader may briefly see the previous value.
inline std::atomic<std::uint32_t> SAMPLING_RATIO{models::sampling_ratio(models::AnalysisLevel::Medium)};

inline void set_sampling_ratio(models::AnalysisLevel level) noexcept {
    SAMPLING_RATIO.store(models::sampling_ratio(level), std::memory_order_relaxed);
}

// `count` is the packet's number taken before it was counted. A ratio below 2 samples everything
// (and keeps a ratio of 0 from dividing by zero).
inline bool is_sampled(std::uint64_t count) noexcept {
    const std::uint32_t n = SAMPLING_RATIO.load(std::memory_order_relaxed);
    return n < 2 || count % n == 0;
}

}  // namespace corvantide::db
