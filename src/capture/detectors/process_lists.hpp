#pragma once

// The two built-in lists of program names that detection treats as risky on the network:
// command shells and script interpreters, and system tools misused to live off the land.
// Whole-name, ASCII case-insensitive matches, with a trailing ".exe" left out of either side: the
// lists write the names as another system does, and a program here carries no such suffix.

#include <cstdint>
#include <string_view>

namespace corvantide::capture::detectors {

bool is_shell_process(std::string_view process_name) noexcept;
bool is_lotl_binary(std::string_view process_name) noexcept;

// Both lists at once, for callers that test a name on every packet.
struct ProcessListMatch {
    bool shell = false;
    bool tool = false;
    // When in either list: the name's place among the lists' distinct names (lower case), the
    // same for every spelling of the name, with or without ".exe".
    std::uint8_t index = 0;
};
ProcessListMatch match_process_lists(std::string_view process_name) noexcept;

}  // namespace corvantide::capture::detectors
