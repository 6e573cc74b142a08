#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvantide::core::log {

// Most severe first; the numeric order is also the verbosity order (a filter at Debug enables 1..4).
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The log-filter and colour-switch variables, read once by `init_logging`.
inline constexpr const char* kFilterVariable = "CORVANTIDE_LOG";
inline constexpr const char* kColourVariable = "NO_COLOR";

// The agent's own modules are always let through at DEBUG, whatever the variable holds.
inline constexpr std::string_view kFixedDirective = "corvantide_agent=debug";

// Selects the events whose target begins with `target` (every event when it has none) and lets
// through those at most as verbose as `level`.
struct Directive {
    std::optional<std::string> target;
    Level level = Level::Trace;

    friend bool operator==(const Directive&, const Directive&) = default;
};

// One directive text: a level word or 0-5 alone, a target alone, or "target=level".
// The error message is the reason shown after "ignoring `{}`: ".
Result<Directive> parse_directive(std::string_view text);

// Read-only once built, so deciding an event takes no lock.
class Filter {
public:
    // Keeps the most specific directive first (longer target first, target-less last); a directive
    // for a target already present replaces it.
    void add(Directive directive);

    bool enabled(Level level, std::string_view target) const noexcept;

    // The most verbose level any directive lets through; Off when there is none.
    Level max_level() const noexcept { return max_level_; }
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;
    Level max_level_ = Level::Off;
};

struct BuiltFilter {
    Filter filter;
    // One "ignoring `{piece}`: {reason}" line (without line end) per piece that did not parse.
    std::vector<std::string> ignored;
};

// The whole filter from the log-filter variable's text (empty when unset or not UTF-8): its directives,
// the catch-all ERROR directive when none of them parsed, then the fixed directive. Fails only when
// the fixed directive does not parse.
Result<BuiltFilter> build_filter(std::string_view variable_text);

// Colour is off only when the switch is set to a non-empty value.
bool colour_enabled(const std::optional<std::string>& colour_switch) noexcept;

// One complete log line, line end included. `time` is nothing when the clock could not be read.
// Control characters and invalid UTF-8 in target and message are written as escapes (\n, \x1b, ...)
// so that outside text cannot forge further lines or drive the terminal.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::optional<std::chrono::system_clock::time_point> time, bool colour);

// Reads both variables, writes the "ignoring" lines to standard error, installs the process-wide
// filter and formatter and opens the bridge for libraries' records. A second call is an
// unrecoverable fault ("Unable to install global subscriber").
Status init_logging();

// True when an event of this level and target would be written. Before `init_logging`
// nothing is enabled. The first check is one comparison with the process-wide most verbose level.
bool enabled(Level level, std::string_view target) noexcept;

// Formats one line and writes it to standard output in one write. Call only when `enabled`.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// A record from a library's own logging hook: the same filter, limit and formatter as the agent's events.
void library_record(Level level, std::string_view target, std::string_view message) noexcept;

}  // namespace corvantide::core::log

// The message is formatted only when the event is enabled.
#define CVT_LOG(level, target, ...)                                                        \
    do {                                                                                   \
        if (::corvantide::core::log::enabled((level), (target))) {                         \
            ::corvantide::core::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
        }                                                                                  \
    } while (false)

#define CVT_ERROR(target, ...) CVT_LOG(::corvantide::core::log::Level::Error, target, __VA_ARGS__)
#define CVT_WARN(target, ...) CVT_LOG(::corvantide::core::log::Level::Warn, target, __VA_ARGS__)
#define CVT_INFO(target, ...) CVT_LOG(::corvantide::core::log::Level::Info, target, __VA_ARGS__)
#define CVT_DEBUG(target, ...) CVT_LOG(::corvantide::core::log::Level::Debug, target, __VA_ARGS__)
#define CVT_TRACE(target, ...) CVT_LOG(::corvantide::core::log::Level::Trace, target, __VA_ARGS__)
