#pragma once

// The two built-in lists of program names that detection treats as risky on the network:
// command shells and script interpreters, and system tools misused to live off the land.
// Whole-name, ASCII case-insensitive matches.

#include <string_view>

namespace corvantide::capture::detectors {

bool is_shell_process(std::string_view process_name) noexcept;
bool is_lotl_binary(std::string_view process_name) noexcept;

}  // namespace corvantide::capture::detectors
