#pragma once

// Clock readings for the capture thread, which reads the time for every frame. The precise clocks
// cost tens of nanoseconds per reading in a virtual machine; the kernel's coarse clocks are a
// memory read, at the price of a few milliseconds of resolution. They serve wherever that is
// plenty: UTC stamps of records and events, and cadences of seconds.

#include <time.h>

#include <chrono>

namespace corvantide::platform {

inline std::chrono::nanoseconds coarse_reading(clockid_t id) noexcept {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The same epoch as std::chrono::steady_clock (both are CLOCK_MONOTONIC based), a tick behind at most.
inline std::chrono::steady_clock::time_point coarse_steady_now() noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(coarse_reading(CLOCK_MONOTONIC_COARSE)));
}

inline std::chrono::system_clock::time_point coarse_system_now() noexcept {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(coarse_reading(CLOCK_REALTIME_COARSE)));
}

}  // namespace corvantide::platform
