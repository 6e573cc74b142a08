/*
 * Turns running totals into per-period figures. Each tick compares the process's CPU ticks and the
 * packet counter with the readings kept from an earlier tick, then keeps the new ones, so one
 * sampler has to live across the ticks. stats_task holds it in its coroutine frame and drops the
 * returned figures, since the tick has already stored them in the shared metrics.
 */
#include "periodic/stats_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "capture/analysis/packet_context.hpp"
#include "core/interval.hpp"
#include "db/sampling.hpp"

namespace corvantide::periodic {

namespace asio = boost::asio;

SelfSampler::SelfSampler(std::shared_ptr<metrics::AgentMetrics> metrics, std::shared_ptr<etw::EtwMonitor> monitor,
                         std::shared_ptr<platform::ProcessTable> table, StatsOptions options)
    : metrics_(std::move(metrics)), monitor_(std::move(monitor)), table_(std::move(table)), options_(options) {
    if (options_.packets == nullptr) options_.packets = &capture::analysis::ANALYZED_PACKET_COUNT;
    if (options_.sampling_ratio == nullptr) options_.sampling_ratio = &db::SAMPLING_RATIO;
    pid_ = table_->self_pid();
    // The count at construction is the baseline, so packets counted earlier enter the total but
    // not the first rate.
    previous_packets_ = options_.packets->load(std::memory_order_relaxed);
}

metrics::AgentFigures SelfSampler::tick() {
    metrics::AgentFigures f;
    const auto now = std::chrono::steady_clock::now();
    if (auto stat = table_->stat(pid_)) {
        if (auto rss = table_->resident_bytes(pid_)) {
            f.rss_mb = static_cast<double>(*rss) * (1.0 / 1048576.0);
            // The share of one processor used since the previous reading; 0 on the first.
            if (previous_cpu_ && previous_cpu_->start_ticks == stat->start_ticks && now > previous_cpu_->at &&
                stat->cpu_ticks >= previous_cpu_->cpu_ticks) {
                // 50 more ticks at 100 ticks per second are 0.5 s of processor time; over 5 s of
                // wall time that gives 10 %. Several busy threads can take the figure past 100.
                const double cpu_secs = static_cast<double>(stat->cpu_ticks - previous_cpu_->cpu_ticks) /
                                        static_cast<double>(table_->ticks_per_second());
                const double wall_secs = std::chrono::duration<double>(now - previous_cpu_->at).count();
                f.cpu_pct = static_cast<float>(100.0 * cpu_secs / wall_secs);
            }
            // Replaced only when both process readings succeeded; after a failed tick the next one
            // measures from the older reading, over the longer wall time.
            previous_cpu_ = CpuReading{stat->start_ticks, stat->cpu_ticks, now};
        }
    }
    const std::uint64_t packets = options_.packets->load(std::memory_order_relaxed);
    // A counter below the last reading gives 0 instead of an unsigned wrap.
    const std::uint64_t period_packets = packets >= previous_packets_ ? packets - previous_packets_ : 0;
    previous_packets_ = packets;
    f.packets_total = packets;
    f.uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - metrics_->started_at()).count());
    // Divided by the nominal period, not the measured gap: 1500 packets at 5.0 are 300 per second.
    // A caller that changes the period has to set both options.
    f.packets_per_sec = static_cast<double>(period_packets) / options_.nominal_period_secs;
    f.process_cache_size = monitor_ ? monitor_->recent.size() : 0;
    f.sampling_ratio = options_.sampling_ratio->load(std::memory_order_relaxed);
    metrics_->store(f);
    return f;
}

asio::awaitable<void> stats_task(std::shared_ptr<metrics::AgentMetrics> metrics,
                                 std::shared_ptr<etw::EtwMonitor> monitor,
                                 std::shared_ptr<platform::ProcessTable> table, StatsOptions options) {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.period);
    SelfSampler sampler(std::move(metrics), std::move(monitor), std::move(table), options);
    core::Interval interval(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await interval.tick();
        (void)sampler.tick();
    }
}

}  // namespace corvantide::periodic
