#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "etw/etw_monitor.hpp"

namespace corvantide::etw {
namespace {

using namespace std::chrono_literals;

ProcessEvent event(std::uint32_t pid, MonotonicTime seen_at) {
    return {pid, 1, "proc-" + std::to_string(pid), "/usr/bin/proc", "proc --flag", std::nullopt, seen_at};
}

std::vector<std::uint32_t> pids(std::vector<ProcessEvent> events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.pid);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EtwMonitor, StartsEmptyWithAOneSecondPoll) {
    EtwMonitor monitor;
    auto last_scan = monitor.last_scan.try_read();
    ASSERT_TRUE(last_scan);
    EXPECT_FALSE(last_scan->operator*().has_value());
    auto known = monitor.known.try_read();
    ASSERT_TRUE(known);
    EXPECT_TRUE((*known)->empty());
    EXPECT_TRUE(monitor.recent.empty());
    EXPECT_EQ(monitor.poll_interval, 1s);
    EXPECT_TRUE(monitor.recent_events_after(MonotonicTime{}).empty());
}

TEST(EtwMonitor, RecentEventsAreThoseStrictlyAfterTheCutoff) {
    const MonotonicTime cutoff = MonotonicTime{} + 1000s;
    EtwMonitor monitor;
    monitor.recent.insert(1, event(1, cutoff - 1ns));
    monitor.recent.insert(2, event(2, cutoff));
    monitor.recent.insert(3, event(3, cutoff + 1ns));
    monitor.recent.insert(4, event(4, cutoff + 60s));

    const auto after = monitor.recent_events_after(cutoff);
    EXPECT_EQ(pids(after), (std::vector<std::uint32_t>{3, 4}));
    // Whole copies, texts included.
    auto three = std::find_if(after.begin(), after.end(), [](const ProcessEvent& e) { return e.pid == 3; });
    ASSERT_NE(three, after.end());
    EXPECT_EQ(*three, event(3, cutoff + 1ns));
}

TEST(EtwMonitor, RecentEventsCoverEveryShard) {
    EtwMonitor monitor;
    std::vector<std::uint32_t> expected;
    for (std::uint32_t pid = 1; pid <= 500; ++pid) {
        monitor.recent.insert(pid, event(pid, MonotonicTime{} + 10s));
        expected.push_back(pid);
    }
    EXPECT_EQ(pids(monitor.recent_events_after(MonotonicTime{})), expected);
    // The walk leaves every shard unlocked: a write right after it does not wait.
    monitor.recent.insert(1, event(1, MonotonicTime{} + 20s));
    EXPECT_EQ(pids(monitor.recent_events_after(MonotonicTime{} + 10s)), (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace corvantide::etw
