#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvantide::core {

// A point in UTC time to the nanosecond: the one time type records, events and time texts share.
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC as JSON answers carry it: "2026-03-14T09:30:01.250Z". The fraction has 3, 6 or 9
// digits (the fewest that hold it exactly) and is left out when the sub-second part is zero.
std::string rfc3339_json(SysNanos time);

// The same text with the offset written "+00:00": the form the program stores in time columns,
// which sorts in time order as plain text.
std::string rfc3339_db(SysNanos time);

// The log-line stamp: always six fraction digits (microseconds, truncated) and "Z".
std::string rfc3339_log(SysNanos time);

// Reads RFC 3339 with an offset: "YYYY-MM-DD" then "T" (or "t" or a space) then "HH:MM:SS", an optional
// fraction (digits past the ninth are dropped), then "Z", "z" or "+HH:MM"/"-HH:MM". Gives the instant
// in UTC, or nothing when the text is not of that form, names a day or time that does not exist, or
// lies outside what a nanosecond count can hold (about 1677..2262).
std::optional<SysNanos> parse_rfc3339(std::string_view text);

// SQLite's datetime('now') form: "YYYY-MM-DD HH:MM:SS" in UTC, fraction dropped.
std::string sqlite_datetime(SysNanos time);
std::optional<std::chrono::sys_seconds> parse_sqlite_datetime(std::string_view text);

// "%Y%m%d_%H%M%S" in UTC, as in "20250314_093001": the stamp in PCAP file names.
std::string compact_stamp(SysNanos time);

}  // namespace corvantide::core
