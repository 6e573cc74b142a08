#pragma once

// Small text helpers shared by the detectors.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvantide::capture::detectors {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Formats a map key into a buffer of the calling thread that keeps its capacity, so keys built for
// every packet cost no allocation (the maps copy a key only when they insert it). The text stays
// valid until the next call on the same thread: use it before building the next key.
template <class... Args>
const std::string& scratch_key(fmt::format_string<Args...> format, Args&&... args) {
    thread_local std::string buffer;
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    return buffer;
}

// The same for keys of texts and numbers joined by "|", as the format "{}|{}|..." writes them,
// without a format string to parse: these keys are built for nearly every packet.
namespace key_detail {
inline void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(std::string& out, std::uint64_t number) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}
}  // namespace key_detail

template <class First, class... Rest>
const std::string& scratch_joined_key(const First& first, const Rest&... rest) {
    thread_local std::string buffer;
    buffer.clear();
    key_detail::append(buffer, first);
    ((buffer.push_back('|'), key_detail::append(buffer, rest)), ...);
    return buffer;
}

// A float in its shortest exact form, never in exponent notation, a whole value without a
// fraction, infinities as "inf" and "-inf" and NaN as "NaN": the form alert texts show numbers in.
inline std::string display_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace corvantide::capture::detectors
