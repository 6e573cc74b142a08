#pragma once

// The agent's figures about itself, refreshed by the self-metrics task and read by the status views.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace corvantide::metrics {

struct AgentFigures {
    std::uint64_t uptime_secs = 0;
    float cpu_pct = 0;
    double rss_mb = 0;
    std::uint64_t packets_total = 0;
    double packets_per_sec = 0;
    std::uint32_t sampling_ratio = 0;
    std::uint64_t process_cache_size = 0;

    friend bool operator==(const AgentFigures&, const AgentFigures&) = default;
};

class AgentMetrics {
public:
    // Every figure zero; the start instant is now.
    AgentMetrics() : started_at_(std::chrono::steady_clock::now()) {}
    AgentMetrics(const AgentMetrics&) = delete;
    AgentMetrics& operator=(const AgentMetrics&) = delete;

    // A copy of the seven figures, taken under the read lock.
    AgentFigures figures() const;
    // Replaces the seven figures at once, so that no reader sees half of a tick.
    void store(const AgentFigures& figures);

    // Fixed at creation; read without the lock.
    std::chrono::steady_clock::time_point started_at() const noexcept { return started_at_; }

private:
    mutable std::shared_mutex mutex_;
    AgentFigures figures_;
    const std::chrono::steady_clock::time_point started_at_;
};

}  // namespace corvantide::metrics
