#pragma once

// The process monitor's shared state: the processes already announced and the latest record of every
// process id seen since start. The monitor's scan loop fills both; the recent-processes view and the
// self-metrics task read `recent`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/now.hpp"
#include "core/sharded_map.hpp"
#include "platform/process_table.hpp"

namespace corvantide::etw {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The latest description of one process id.
struct ProcessEvent {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    std::string name;
    std::string exe_path;                 // empty when the process list gives no path
    std::string command_line;             // arguments joined by one space; empty when none are known
    std::optional<std::string> username;  // the monitor does not look the owner up
    MonotonicTime seen_at{};              // the scan that last saw the process

    friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

struct EtwMonitorOptions {
    std::chrono::nanoseconds poll_interval{std::chrono::seconds(1)};
    // A process is announced again once its announcement is this old.
    std::chrono::nanoseconds known_ttl{std::chrono::seconds(300)};
    // Empty: the monotonic clock.
    core::SteadyNow clock;
};

class EtwMonitor {
public:
    using KnownMap = std::unordered_map<std::uint32_t, MonotonicTime>;
    using RecentMap = core::ShardedMap<std::uint32_t, ProcessEvent>;

    static constexpr std::chrono::seconds kPollInterval{1};

    // `table` is the process table every scan reads; it must not be null.
    explicit EtwMonitor(std::shared_ptr<platform::ProcessTable> table, EtwMonitorOptions options = {});
    EtwMonitor(const EtwMonitor&) = delete;
    EtwMonitor& operator=(const EtwMonitor&) = delete;

    // The monitor's loop: one scan at once, then one per poll interval, dropping the ticks that a
    // long scan overran; never returns.
    boost::asio::awaitable<void> run();

    // One scan of the process table: refreshes `recent`, announces processes `known` does not hold
    // and forgets announcements older than the time-to-live.
    boost::asio::awaitable<void> scan();

    // Copies of the records seen strictly after `cutoff`, collected one shard at a time, so that the
    // caller holds no lock of `recent` once it has them.
    std::vector<ProcessEvent> recent_events_after(MonotonicTime cutoff) const;

    // Empty until the loop has scanned.
    core::AsyncRwLock<std::optional<MonotonicTime>> last_scan;
    // Processes already announced, with the instant of the scan that announced them.
    core::AsyncRwLock<KnownMap> known;
    // One record per process id seen since start.
    RecentMap recent;
    std::chrono::nanoseconds poll_interval{kPollInterval};

private:
    // What the monitor read of a process the first time it met it; valid while the process keeps
    // its start time and its short name (an exec changes the name).
    struct Details {
        std::uint64_t start_ticks = 0;
        std::string comm;
        platform::ProcessText text;
        std::uint64_t seen_in_scan = 0;
    };

    std::shared_ptr<platform::ProcessTable> table_;
    core::SteadyNow clock_;
    std::chrono::nanoseconds known_ttl_;
    // Touched only by a scan while it holds the write lock of `known`.
    std::unordered_map<std::uint32_t, Details> details_;
    std::uint64_t scans_ = 0;
};

}  // namespace corvantide::etw
