#pragma once

// The command journal's view of the machine's processes: one record per running process, its
// details read the first time the snapshot meets the process and copied on later passes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process_table.hpp"

namespace corvantide::process_monitor {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    std::string name;
    std::string exe_path;                 // empty when unknown
    std::string command_line;             // the arguments joined by single blanks
    std::optional<std::string> username;  // not looked up
    std::optional<std::string> working_dir;
    std::chrono::system_clock::time_point first_seen{};

    friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

class CommandSnapshot {
public:
    // `table` is the process table every refresh reads; it must not be null.
    explicit CommandSnapshot(std::shared_ptr<platform::ProcessTable> table);

    // One record per process running now, in the table's order, and one INFO line with their
    // number. A process is known by its pid and start time: a pid handed out again is read afresh.
    std::vector<ProcessInfo> refresh();

    std::chrono::steady_clock::time_point last_refresh() const noexcept { return last_refresh_; }
    std::size_t cached() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t start_ticks = 0;
        std::string comm;
        ProcessInfo info;
        std::uint64_t seen_in_pass = 0;
    };

    std::shared_ptr<platform::ProcessTable> table_;
    std::unordered_map<std::uint32_t, Entry> entries_;
    std::chrono::steady_clock::time_point last_refresh_{};
    std::uint64_t passes_ = 0;
};

// The suspicious-indicator texts that a process shows, in the order they are tested, each once.
std::vector<std::string_view> analyze_process(const ProcessInfo& process);

}  // namespace corvantide::process_monitor
