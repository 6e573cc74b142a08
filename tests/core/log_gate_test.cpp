#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_gate.hpp"

namespace corvantide::core {
namespace {

using namespace std::chrono_literals;

const auto t0 = LogGate::Clock::time_point(1000s);

TEST(LogGate, OneLinePerIntervalCarryingTheOccurrencesItStandsFor) {
    LogGate gate(1s);
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> line;
    } steps[] = {
        {0ms, 1},  // the first at once
        {100ms, std::nullopt},
        {999ms, std::nullopt},
        {1000ms, 3},  // itself and the two held back
        {1500ms, std::nullopt},
        {5000ms, 2},
        {9000ms, 1},  // nothing held back in between
    };
    for (const auto& s : steps) EXPECT_EQ(gate.admit(t0 + s.at), s.line) << s.at.count();
    EXPECT_EQ(gate.opens_at(), t0 + 10s);
    EXPECT_EQ(LogGate(1s).opens_at(), LogGate::Clock::time_point::min());
}

TEST(LogGate, SuffixOnlyWhenALineStandsForMore) {
    EXPECT_EQ(repeat_suffix(0), "");
    EXPECT_EQ(repeat_suffix(1), "");
    EXPECT_EQ(repeat_suffix(19023), " (19023 occurrences since the previous line)");
}

// Threads that fail at once share one gate: every occurrence is counted exactly once.
TEST(LogGate, ConcurrentOccurrencesAreAllCounted) {
    LogGate gate(1h);
    std::atomic<std::uint64_t> reported{0};
    std::atomic<int> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (auto n = gate.admit(t0)) {
                    ++lines;
                    reported += *n;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lines.load(), 1);
    EXPECT_EQ(reported.load(), 1u);
    EXPECT_EQ(gate.admit(t0 + 1h), 4000u);
}

}  // namespace
}  // namespace corvantide::core
