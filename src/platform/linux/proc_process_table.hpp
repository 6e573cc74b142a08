#pragma once

#include <filesystem>
#include <string>

#include "platform/process_table.hpp"

namespace corvantide::platform::linux_impl {

// /proc/<pid>/{stat,cmdline,exe,cwd,statm}. Holds no state between calls, so one instance may
// serve several threads.
class ProcProcessTable final : public ProcessTable {
public:
    explicit ProcProcessTable(std::filesystem::path proc_root = "/proc");

    std::vector<std::uint32_t> pids() override;
    std::optional<ProcessStat> stat(std::uint32_t pid) override;
    std::optional<std::string> cmdline(std::uint32_t pid) override;
    std::optional<std::string> exe(std::uint32_t pid) override;
    std::optional<std::string> cwd(std::uint32_t pid) override;
    std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) override;
    std::uint32_t self_pid() override;
    std::uint64_t ticks_per_second() override { return ticks_per_second_; }

private:
    std::string path_of(std::uint32_t pid, const char* file) const;

    const std::string root_;
    const std::uint64_t page_size_;
    const std::uint64_t ticks_per_second_;
};

// "pid (comm) state ppid ..." as one /proc/<pid>/stat line holds it; none when it does not read.
std::optional<ProcessStat> parse_proc_stat(std::string_view line);

}  // namespace corvantide::platform::linux_impl
