// The refresher's pacing, on clocks the test moves: a refresh begins no sooner than its floor after
// the one before, and names are never held back by it.
#include "capture/owner_refresher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/wait.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A steady clock and a thread CPU clock moved by hand; every reading of the steady one is counted,
// so the test can tell when the refresher has looked at the time again.
struct HandClocks {
    std::atomic<Clock::rep> now{Clock::duration(1h).count()};
    std::atomic<Clock::rep> cpu{0};
    std::atomic<std::uint64_t> reads{0};

    RefresherClocks clocks() {
        return RefresherClocks{[this] {
                                   reads.fetch_add(1);
                                   return Clock::time_point(Clock::duration(now.load()));
                               },
                               [this] { return Clock::duration(cpu.load()); }};
    }
    Clock::time_point time() const { return Clock::time_point(Clock::duration(now.load())); }
    void advance(Clock::duration by) { now.fetch_add(by.count()); }
};

TEST(OwnerRefresherTest, ARefreshBeginsOnceItsFloorHasPassedOnTheInjectedClock) {
    struct Case {
        const char* label;
        RefreshPacing pacing;
        Clock::duration cpu_per_refresh;
        Clock::duration gap;
    };
    const Case cases[] = {
        {"the floor, for a refresh that costs nothing", {20ms, 8}, 0ms, 20ms},
        {"eight times what the last one took, above the floor", {20ms, 8}, 10ms, 80ms},
        {"the floor, above what the factor asks", {20ms, 8}, 1ms, 20ms},
        {"no floor: the cost alone", {0ms, 4}, 5ms, 20ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HandClocks hand;
        std::mutex mutex;
        std::vector<Clock::time_point> began;
        const auto collect = [&] {
            {
                std::lock_guard lock(mutex);
                began.push_back(hand.time());
            }
            hand.cpu.fetch_add(Clock::duration(c.cpu_per_refresh).count());
            PortMapper::Snapshot snap;
            snap.read = true;
            return snap;
        };
        OwnerRefresher refresher(collect, {}, c.pacing, hand.clocks());
        refresher.request();
        ASSERT_TRUE(test::wait_until([&] { return refresher.ready(); }, 10s));
        (void)refresher.take();
        for (std::uint64_t k = 1; k <= 3; ++k) {
            // A millisecond before the floor: the refresher looks at the clock (once to decide,
            // once to time its wait) and begins nothing.
            hand.advance(c.gap - 1ms);
            const std::uint64_t reads = hand.reads.load();
            refresher.request();
            ASSERT_TRUE(test::wait_until([&] { return hand.reads.load() >= reads + 2; }, 10s));
            EXPECT_EQ(refresher.begun(), k) << "begun before its floor, refresh " << k + 1;
            // At the floor it begins.
            hand.advance(1ms);
            refresher.request();
            ASSERT_TRUE(test::wait_until([&] { return refresher.begun() == k + 1 && refresher.ready(); }, 10s));
            (void)refresher.take();
        }
        std::lock_guard lock(mutex);
        ASSERT_EQ(began.size(), 4u);
        for (std::size_t i = 1; i < began.size(); ++i) EXPECT_EQ(began[i] - began[i - 1], c.gap) << "refresh " << i;
    }
}

TEST(OwnerRefresherTest, NamesAreServedWhileARefreshWaitsForItsFloor) {
    HandClocks hand;
    std::atomic<int> refreshes{0};
    const auto collect = [&] {
        ++refreshes;
        PortMapper::Snapshot snap;
        snap.read = true;
        return snap;
    };
    const auto name = [](const std::vector<std::uint32_t>& pids) {
        PortMapper::Snapshot snap;
        snap.read = true;
        for (const std::uint32_t pid : pids) {
            PortMapper::Snapshot::Owner owner;
            owner.owner = PortOwner{"p" + std::to_string(pid), "", pid};
            snap.owners.push_back(owner);
        }
        return snap;
    };
    OwnerRefresher refresher(collect, name, RefreshPacing{1h, 8}, hand.clocks());
    refresher.request();
    (void)refresher.wait();
    // The next refresh is an hour away on the clock, which never moves.
    refresher.request();
    refresher.request_names({7, 9, 7});
    const auto done = refresher.wait();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].snapshot.names_only);
    EXPECT_EQ(done[0].number, 0u);
    ASSERT_EQ(done[0].snapshot.owners.size(), 2u) << "each pid named once";
    EXPECT_EQ(done[0].snapshot.owners[0].owner.name, "p7");
    EXPECT_EQ(done[0].snapshot.owners[1].owner.name, "p9");
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(refresher.begun(), 1u);
}

}  // namespace
}  // namespace corvantide::capture
