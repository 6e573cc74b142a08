#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/now.hpp"
#include "core/sharded_map.hpp"
#include "platform/process_list.hpp"

namespace corvantide::capture {

struct ProcessInfo {
    std::string name;
    std::string exe_path;
    // The arguments joined by single blanks.
    std::string command_line;
    std::optional<std::string> user;
    std::optional<std::string> working_dir;
    std::optional<std::uint32_t> parent_pid;
    std::chrono::system_clock::time_point captured_at;
    std::uint32_t pid = 0;
};

// Process details by pid. Copies share one state: the process-table snapshot, the pid map and the
// time of the last refresh. A lookup is one shard read of the map and never touches the snapshot,
// so the capture thread can call it for every packet; refreshing is the owner's job.
class ProcessCache {
public:
    // Reads the process table once; the map starts empty. `clock` times the refreshes; `wall`
    // stamps the entries (`captured_at`).
    explicit ProcessCache(std::shared_ptr<platform::ProcessList> processes, core::SteadyNow clock = {},
                          core::WallNow wall = {});

    std::optional<ProcessInfo> get(std::uint32_t pid) const;

    // Changes whenever the map gains or loses an entry, and differs between caches that share no
    // state, so a reader that keeps what it read can tell with one load whether to read again.
    // Values are never 0.
    std::uint64_t generation() const noexcept { return state_->generation.load(std::memory_order_acquire); }

    // Reads the process table again and adds an entry for every pid the map does not hold yet; an
    // entry already there is kept as it is. Entries of pids that have left the table are dropped,
    // so the map does not grow with every process ever started. Blocking: run it off the
    // asynchronous workers.
    void refresh();

    // The snapshot of the latest reading.
    std::vector<platform::ProcessDetails> snapshot() const;
    std::chrono::steady_clock::time_point last_refresh() const;
    std::size_t size() const { return state_->entries.size(); }

private:
    struct State {
        std::shared_ptr<platform::ProcessList> processes;
        core::SteadyNow clock;
        core::WallNow wall;
        mutable std::mutex system_mutex;
        std::vector<platform::ProcessDetails> system;
        std::chrono::steady_clock::time_point last_refresh;
        core::ShardedMap<std::uint32_t, ProcessInfo> entries;
        std::atomic<std::uint64_t> generation{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace corvantide::capture
