#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_gate.hpp"
#include "support/child_run.hpp"
#include "support/wait.hpp"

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

// Stands in for the process's timer: the gates it was asked to call back, run when the test says
// the time has come.
class ManualTimer final : public HeldLineTimer {
public:
    void schedule(LogGate& gate, Clock::time_point at) override { due_[&gate] = at; }
    void cancel(LogGate& gate) override { due_.erase(&gate); }
    void run_due(Clock::time_point now) {
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            LogGate* gate = it->first;
            it = due_.erase(it);
            gate->write_held();
        }
    }

private:
    std::map<LogGate*, Clock::time_point> due_;
};

std::vector<std::string> messages_of(const std::string& out) {
    std::vector<std::string> messages;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(": ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return messages;
}

constexpr std::string_view kTarget = "corvantide_agent::notification";

// A failure held back because it came within a second of the previous one was never written when no
// further failure followed: a webhook answering 302 right after one answering 599 left one line, three
// failing header names in a row left one. The held line goes out once the second has passed, with the
// count of the occurrences it stands for, by the timer alone.
TEST(LogGate, WhatIsHeldBackIsWrittenOnceTheIntervalHasPassed) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, std::string>> failures;
        std::vector<std::string> written;  // by the time the last failure is 1.1 s old
    } cases[] = {
        {"two 100 ms apart, then none",
         {{0ms, "status 599"}, {100ms, "status 302 Found"}},
         {"status 599", "status 302 Found"}},
        {"three in a row: the latest text with the count",
         {{0ms, "header a"}, {100ms, "header b"}, {200ms, "header c"}},
         {"header a", "header c (2 occurrences since the previous line)"}},
        {"apart by more than the interval: each at once", {{0ms, "one"}, {1500ms, "two"}}, {"one", "two"}},
        {"one held line opens the next interval",
         {{0ms, "one"}, {100ms, "two"}, {1050ms, "three"}},
         {"one", "two", "three"}},
    };
    for (const auto& c : cases) {
        const test::ChildRun run = test::run_child([&c] {
            ::setenv(log::kColourVariable, "1", 1);
            if (!log::init_logging()) ::_exit(91);
            auto now = t0;
            ManualTimer timer;
            LogGate gate(1s, [&now] { return now; }, &timer);
            const auto end = t0 + c.failures.back().first + 1100ms;
            auto next = c.failures.begin();
            for (; now <= end; now += 10ms) {
                timer.run_due(now);
                for (; next != c.failures.end() && t0 + next->first <= now; ++next)
                    gate.log(log::Level::Warn, kTarget, next->second);
            }
            // Leaving the child would write what is still held.
            ::_exit(0);
        });
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(messages_of(run.out), c.written) << c.name << "\n" << run.out;
    }
}

// Nothing is lost when the gate goes, nor when a stop writes what the process's gates hold.
TEST(LogGate, AGateThatGoesOrAStopWritesWhatIsHeld) {
    const test::ChildRun run = test::run_child([] {
        ::setenv(log::kColourVariable, "1", 1);
        if (!log::init_logging()) ::_exit(91);
        {
            ManualTimer timer;
            LogGate gate(1h, {}, &timer);
            gate.log(log::Level::Error, kTarget, "first");
            gate.log(log::Level::Error, kTarget, "gone with the gate");
        }
        LogGate process_gate(1h);
        process_gate.log(log::Level::Warn, kTarget, "third");
        process_gate.log(log::Level::Warn, kTarget, "held at the stop");
        write_held_lines();
        ::_exit(0);
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages_of(run.out),
              (std::vector<std::string>{"first", "gone with the gate", "third", "held at the stop"}))
        << run.out;
}

// The process's own timer writes a held line without anything else happening.
TEST(LogGate, TheProcessTimerWritesTheHeldLineByItself) {
    const test::ChildRun run = test::run_child([] {
        ::setenv(log::kColourVariable, "1", 1);
        if (!log::init_logging()) ::_exit(91);
        LogGate gate(50ms);
        gate.log(log::Level::Warn, kTarget, "first");
        const off_t after_first = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
        gate.log(log::Level::Warn, kTarget, "second");
        if (!test::wait_until([&] { return ::lseek(STDOUT_FILENO, 0, SEEK_CUR) > after_first; }, 10s)) ::_exit(95);
        ::_exit(0);
    });
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(messages_of(run.out), (std::vector<std::string>{"first", "second"})) << run.out;
}

}  // namespace
}  // namespace corvantide::core
