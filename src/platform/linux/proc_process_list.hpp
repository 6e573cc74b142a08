#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "platform/process_list.hpp"

namespace corvantide::platform::linux_impl {

// The process table from /proc/<pid>/{stat,statm,status,cmdline,exe,cwd} and /proc/stat.
class ProcProcessList final : public ProcessList {
public:
    explicit ProcProcessList(std::filesystem::path proc_root = "/proc");

    std::vector<ProcessDetails> list() override;
    std::optional<ProcessDetails> get(std::uint32_t pid) override;

private:
    struct CpuSample {
        std::uint64_t process_ticks = 0;
        std::uint64_t total_ticks = 0;
    };

    std::optional<ProcessDetails> read_process(std::uint32_t pid, std::uint64_t total_ticks);
    std::uint64_t total_cpu_ticks() const;

    const std::filesystem::path root_;
    const long page_size_;
    const long ticks_per_second_;
    const unsigned processors_;
    std::int64_t boot_time_ = 0;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, CpuSample> previous_;
    // User names by uid: a look-up in the user database for every process of every reading is slow.
    std::unordered_map<unsigned, std::string> users_;
};

}  // namespace corvantide::platform::linux_impl
