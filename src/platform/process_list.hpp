#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvantide::platform {

struct ProcessDetails {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    // The process's one name (platform/process_name.hpp).
    std::string name;
    // Empty when unknown (kernel threads, other users' processes without the right to look).
    std::string exe_path;
    // The arguments, in order.
    std::vector<std::string> arguments;
    std::optional<std::string> working_dir;
    std::optional<std::string> user;
    // Share of one processor used since the previous reading of the list, in percent (0 on the first).
    float cpu_percent = 0.0F;
    // Resident memory.
    std::uint64_t memory_bytes = 0;
    // Seconds since 1970-01-01 UTC at which the process started; 0 when unknown.
    std::int64_t start_time = 0;

    // The arguments joined by single blanks.
    std::string command_line() const;
};

class ProcessList {
public:
    virtual ~ProcessList() = default;
    // Reads the whole process table. CPU figures compare with the previous call of `list` or `get`.
    virtual std::vector<ProcessDetails> list() = 0;
    // One process; none when it does not exist (any more).
    virtual std::optional<ProcessDetails> get(std::uint32_t pid) = 0;
};

}  // namespace corvantide::platform
