#pragma once

// The decoy file's time reader: RFC 3339 like the other records' times, and also the offset
// written "UTC" in any letter case, which the file has always accepted.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "json/reader.hpp"

namespace corvantide::models {

// Reads "YYYY-MM-DD" then "T", "t" or a blank, then "HH:MM:SS" with an optional fraction, then
// "Z", "z", "+HH:MM", "-HH:MM" or "UTC" in any letter case. On failure gives the reason as the
// date reader words it: "premature end of input", "input contains invalid characters",
// "trailing input", "input is out of range" or "no possible date and time matching input".
std::optional<std::string> parse_lenient_time(std::string_view text, core::SysNanos& out);

// A time field read by those rules (a value that is not a string: "invalid type: ..., expected
// an RFC 3339 formatted date and time string").
struct LenientTime {
    core::SysNanos value{};
};
core::Status read_value(json::Reader& r, LenientTime& out);

}  // namespace corvantide::models
