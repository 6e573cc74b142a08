#pragma once

// The time readings a component takes as arguments, so that tests can move time by hand.
// `Clock`, wherever it is named, is a clock type (std::chrono::steady_clock), never one of these.

#include <chrono>
#include <functional>

namespace corvantide::core {

// Monotonic time: intervals, time-outs, windows.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// UTC time of day: stamps on records, file names and events.
using WallNow = std::function<std::chrono::system_clock::time_point()>;

}  // namespace corvantide::core
