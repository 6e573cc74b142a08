#pragma once

#include <chrono>

namespace corvantide::capture {

// The clocks of the analysis as read when a frame arrived.
struct FrameTime {
    std::chrono::steady_clock::time_point monotonic;
    std::chrono::system_clock::time_point wall;
};

}  // namespace corvantide::capture
