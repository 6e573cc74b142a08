#pragma once

// Program names as the lists of another system write them end in ".exe"; programs here carry no
// such suffix. Every list of program names is matched with one trailing ".exe" (in any ASCII case)
// left out of either side, so "bash", "BASH" and "bash.exe" are one program.

#include <string_view>

namespace corvantide::core {

// `name` without one trailing ".exe", ASCII case ignored.
constexpr std::string_view without_exe_suffix(std::string_view name) noexcept {
    if (name.size() < 4) return name;
    const std::string_view tail = name.substr(name.size() - 4);
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (tail[0] != '.' || lower(tail[1]) != 'e' || lower(tail[2]) != 'x' || lower(tail[3]) != 'e') return name;
    return name.substr(0, name.size() - 4);
}

// Whether two names are one program's: ASCII case ignored, a trailing ".exe" left out of either.
bool same_program_name(std::string_view a, std::string_view b) noexcept;

}  // namespace corvantide::core
