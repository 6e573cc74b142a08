#pragma once

// The self-metrics task: every 5 s the agent's own CPU use and resident memory, the packet count
// and rate, the uptime, the process monitor's record count and the sampling ratio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "etw/etw_monitor.hpp"
#include "platform/process_table.hpp"
#include "metrics/agent_metrics.hpp"

namespace corvantide::periodic {

struct StatsOptions {
    std::chrono::nanoseconds period{std::chrono::seconds(5)};
    // The period the packet rate is computed over; the product's is the period itself.
    double nominal_period_secs = 5.0;
    // Empty: the process-wide packet counter and sampling ratio.
    const std::atomic<std::uint64_t>* packets = nullptr;
    const std::atomic<std::uint32_t>* sampling_ratio = nullptr;
};

// One tick's figures from the previous tick's readings.
class SelfSampler {
public:
    // `table` gives the agent's own CPU time and memory; it must not be null.
    SelfSampler(std::shared_ptr<metrics::AgentMetrics> metrics, std::shared_ptr<etw::EtwMonitor> monitor,
                std::shared_ptr<platform::ProcessTable> table, StatsOptions options = {});

    // Reads everything and stores the seven figures at once.
    metrics::AgentFigures tick();

private:
    std::shared_ptr<metrics::AgentMetrics> metrics_;
    std::shared_ptr<etw::EtwMonitor> monitor_;
    std::shared_ptr<platform::ProcessTable> table_;
    StatsOptions options_;
    std::uint32_t pid_ = 0;
    std::uint64_t previous_packets_ = 0;
    struct CpuReading {
        std::uint64_t start_ticks = 0;
        std::uint64_t cpu_ticks = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<CpuReading> previous_cpu_;
};

// Never returns; logs nothing.
boost::asio::awaitable<void> stats_task(std::shared_ptr<metrics::AgentMetrics> metrics,
                                        std::shared_ptr<etw::EtwMonitor> monitor,
                                        std::shared_ptr<platform::ProcessTable> table, StatsOptions options = {});

}  // namespace corvantide::periodic
