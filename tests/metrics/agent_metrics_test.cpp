/*
 * Pins that AgentMetrics begins with zeroed figures and a start instant taken during construction,
 * and that store() swaps in a whole new set of figures while leaving that instant alone.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "metrics/agent_metrics.hpp"

namespace corvantide::metrics {
namespace {

TEST(AgentMetrics, StartsAtZeroWithTheCreationInstant) {
    const auto before = std::chrono::steady_clock::now();
    // Reading the steady clock on both sides brackets the construction, so the start instant is
    // checked without assuming an exact time.
    AgentMetrics metrics;
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(metrics.started_at(), before);
    EXPECT_LE(metrics.started_at(), after);

    const AgentFigures f = metrics.figures();
    EXPECT_EQ(f.uptime_secs, 0u);
    EXPECT_EQ(f.cpu_pct, 0.0f);
    EXPECT_EQ(f.rss_mb, 0.0);
    EXPECT_EQ(f.packets_total, 0u);
    EXPECT_EQ(f.packets_per_sec, 0.0);
    EXPECT_EQ(f.sampling_ratio, 0u);
    EXPECT_EQ(f.process_cache_size, 0u);
}

TEST(AgentMetrics, StoreReplacesAllFiguresAndKeepsTheStartInstant) {
    AgentMetrics metrics;
    const auto started = metrics.started_at();
    const AgentFigures tick{42, 3.5f, 150.0, 1200, 2.4, 10, 87};
    metrics.store(tick);
    EXPECT_EQ(metrics.figures(), tick);
    EXPECT_EQ(metrics.started_at(), started);
}

}  // namespace
}  // namespace corvantide::metrics
