#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantide::models {

// One row of `process_commands` as the command journal writes it.
struct ProcessCommand {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    std::string process_name;
    std::string exe_path;
    std::string command_line;
    std::optional<std::string> working_dir;
    std::optional<std::string> username;
    // The indicators found, in the order of the analysis.
    std::vector<std::string_view> suspicious_flags;
};

}  // namespace corvantide::models
