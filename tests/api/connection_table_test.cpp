#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/connection_table.hpp"

namespace corvantide::api {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionEntry::Phase;

struct FakeEntry final : ConnectionEntry {
    void close() override { ++closes; }
    int closes = 0;
};

const auto t0 = ConnectionClock::time_point(1000s);

TEST(ConnectionCap, LeavesTheReserveAndWhatIsInUse) {
    struct Case {
        std::uint64_t limit, in_use;
        std::size_t cap;
    } cases[] = {
        {20000, 40, 20000 - 40 - 256 - 1},  // the new connection is open for a moment before another closes
        {1024, 0, 1024 - 257},
        {300, 43, 1},  // nothing left over: one connection still reaches the dashboard
        {100, 10, 1},
        {0, 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_cap(c.limit, c.in_use), c.cap) << c.limit << " " << c.in_use;
}

// At the cap, the victim is the longest wait for a head among Head and Idle connections; a connection
// in its body or its handler is never taken, and the newcomer goes when nobody else waits.
TEST(ConnectionTable, AtTheCapTheLongestWaitForAHeadIsClosed) {
    struct Case {
        std::string name;
        std::vector<Phase> phases;  // of the connections already open, admitted one second apart
        int victim;                 // index among them, or -1 for the newcomer
    } cases[] = {
        {"oldest head", {Phase::Head, Phase::Head, Phase::Head}, 0},
        {"busy skipped", {Phase::Busy, Phase::Head, Phase::Head}, 1},
        {"body skipped", {Phase::Body, Phase::Busy, Phase::Head}, 2},
        {"idle waits too", {Phase::Busy, Phase::Idle, Phase::Head}, 1},
        {"nobody waits", {Phase::Busy, Phase::Body, Phase::Busy}, -1},
    };
    for (const auto& c : cases) {
        ConnectionTable table(c.phases.size(), ConnectionTimeouts{});
        std::vector<std::shared_ptr<FakeEntry>> open;
        for (std::size_t i = 0; i < c.phases.size(); ++i) {
            const auto at = t0 + std::chrono::seconds(i);
            open.push_back(std::make_shared<FakeEntry>());
            table.admit(open.back(), at);
            ASSERT_TRUE(open.back()->enter(c.phases[i], at));
        }
        EXPECT_EQ(table.open(), c.phases.size());
        auto newcomer = std::make_shared<FakeEntry>();
        table.admit(newcomer, t0 + 10s);
        for (std::size_t i = 0; i < open.size(); ++i) {
            EXPECT_EQ(open[i]->closes, static_cast<int>(i) == c.victim ? 1 : 0) << c.name << " #" << i;
        }
        EXPECT_EQ(newcomer->closes, c.victim == -1 ? 1 : 0) << c.name;
        EXPECT_EQ(table.open(), c.phases.size()) << c.name;
        // A chosen connection cannot carry on, and leaving frees its place without freeing another.
        auto& chosen = c.victim == -1 ? *newcomer : *open[c.victim];
        EXPECT_FALSE(chosen.enter(Phase::Busy, t0 + 11s)) << c.name;
        table.remove(chosen);
        EXPECT_EQ(table.open(), c.phases.size()) << c.name;
    }
}

TEST(ConnectionTable, SweepClosesWhatOutlivedItsPhase) {
    const ConnectionTimeouts timeouts{.head = 30s, .body = 60s, .idle = 120s};
    struct Case {
        std::string name;
        Phase phase;
        std::chrono::seconds age;
        bool closed;
    } cases[] = {
        {"head in time", Phase::Head, 29s, false},
        {"head late", Phase::Head, 30s, true},
        {"body in time", Phase::Body, 59s, false},
        {"body late", Phase::Body, 60s, true},
        {"idle in time", Phase::Idle, 119s, false},
        {"idle late", Phase::Idle, 120s, true},
        {"handler never times out", Phase::Busy, 100000s, false},
    };
    for (const auto& c : cases) {
        ConnectionTable table(100, timeouts);
        auto entry = std::make_shared<FakeEntry>();
        table.admit(entry, t0);
        ASSERT_TRUE(entry->enter(c.phase, t0));
        table.sweep(t0 + c.age);
        EXPECT_EQ(entry->closes, c.closed ? 1 : 0) << c.name;
        EXPECT_EQ(table.open(), c.closed ? 0U : 1U) << c.name;
        if (c.closed) {
            table.sweep(t0 + c.age + 1s);  // closed once only
            EXPECT_EQ(entry->closes, 1) << c.name;
        }
    }
}

TEST(ConnectionTable, SweepIntervalFollowsTheShortestTimeout) {
    EXPECT_EQ(ConnectionTable(1, ConnectionTimeouts{}).sweep_interval(), 1s);
    EXPECT_EQ(ConnectionTable(1, ConnectionTimeouts{.head = 800ms, .body = 60s, .idle = 120s}).sweep_interval(), 100ms);
    EXPECT_EQ(ConnectionTable(1, ConnectionTimeouts{.head = 1ms, .body = 1ms, .idle = 1ms}).sweep_interval(), 1ms);
}

}  // namespace
}  // namespace corvantide::api
