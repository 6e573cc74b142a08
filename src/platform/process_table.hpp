#pragma once

// The process table one file at a time, for scans that read the cheap per-process line on every
// pass and the costly details only once per process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantide::platform {

// One process's status line.
struct ProcessStat {
    std::uint32_t pid = 0;
    // None when the table names no parent (0).
    std::optional<std::uint32_t> parent_pid;
    // The kernel's short name, as raw bytes; a process may set it to anything.
    std::string comm;
    // Clock ticks from boot to the process's start: with the pid, it names one process, so a pid
    // handed out again shows a new value.
    std::uint64_t start_ticks = 0;
    // Processor time used so far, user and system, in clock ticks.
    std::uint64_t cpu_ticks = 0;
};

// Every call reads the table afresh; a process that ended or cannot be read gives none.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    virtual std::vector<std::uint32_t> pids() = 0;
    virtual std::optional<ProcessStat> stat(std::uint32_t pid) = 0;
    // The argument vector as the kernel keeps it: raw bytes, each argument ended by a NUL.
    virtual std::optional<std::string> cmdline(std::uint32_t pid) = 0;
    // The executable's and the working directory's paths, raw bytes.
    virtual std::optional<std::string> exe(std::uint32_t pid) = 0;
    virtual std::optional<std::string> cwd(std::uint32_t pid) = 0;
    virtual std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) = 0;

    virtual std::uint32_t self_pid() = 0;
    virtual std::uint64_t ticks_per_second() = 0;
};

// The arguments of a raw argument vector joined by single blanks; the NULs that programs pad a
// rewritten title with are not arguments.
std::string join_arguments(std::string_view raw);

// What a process shows of itself, as text: bytes that are not UTF-8 are replaced.
struct ProcessText {
    // The process's one name (platform/process_name.hpp).
    std::string name;
    std::string exe_path;      // empty when it cannot be read
    std::string command_line;  // the arguments joined by single blanks
    std::optional<std::string> working_dir;
};

// Reads the details of the process that `stat` describes. None when it ended meanwhile, or when
// its pid now belongs to another process, so that no process is ever described with another's
// details.
std::optional<ProcessText> read_process_text(ProcessTable& table, const ProcessStat& stat, bool with_working_dir);

}  // namespace corvantide::platform
