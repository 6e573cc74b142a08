#pragma once

// Times inside JSON records (signatures, decoys): read from an RFC 3339 string, held in UTC with
// nanosecond precision, written back in UTC ending in "Z".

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
std::optional<std::string> parse_json_time(std::string_view text, core::SysNanos& out);

}  // namespace corvantide::models

namespace corvantide::json {

// Record fields of time type, found through the reader's namespace: a JSON string holding the
// time (anything else: "invalid type: ..., expected an RFC 3339 formatted date and time string").
core::Status read_value(Reader& r, core::SysNanos& out);

}  // namespace corvantide::json
