#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvantide::core::log {

// Most severe first; the numeric order is also the verbosity order (a filter at Debug enables 1..4).
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when an event of this level and target would be written. Before `init_logging`
// nothing is enabled. The first check is one comparison with the process-wide most verbose level.
bool enabled(Level level, std::string_view target) noexcept;

// Formats one line and writes it to standard output in one write. Call only when `enabled`.
void write(Level level, std::string_view target, std::string_view message) noexcept;

Status init_logging();

}  // namespace corvantide::core::log

// The message is formatted only when the event is enabled.
#define CVT_LOG(level, target, ...)                                                   \
    do {                                                                              \
        if (::corvantide::core::log::enabled((level), (target))) {                    \
            ::corvantide::core::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
        }                                                                             \
    } while (false)

#define CVT_ERROR(target, ...) CVT_LOG(::corvantide::core::log::Level::Error, target, __VA_ARGS__)
#define CVT_WARN(target, ...) CVT_LOG(::corvantide::core::log::Level::Warn, target, __VA_ARGS__)
#define CVT_INFO(target, ...) CVT_LOG(::corvantide::core::log::Level::Info, target, __VA_ARGS__)
#define CVT_DEBUG(target, ...) CVT_LOG(::corvantide::core::log::Level::Debug, target, __VA_ARGS__)
#define CVT_TRACE(target, ...) CVT_LOG(::corvantide::core::log::Level::Trace, target, __VA_ARGS__)
