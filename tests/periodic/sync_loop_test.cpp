#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "db/db_test_util.hpp"
#include "db/switch_util.hpp"
#include "periodic/sync_loop.hpp"
#include "periodic_test_util.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::periodic {
namespace {

using namespace std::chrono_literals;
using db::testing::integer;
using db::testing::TestDb;
using db::testing::text;
using testing::count_of;
using testing::Running;

// Sync loop: the first exchange at once, a failure reported each time, an overrun followed at once.
TEST(SyncLoop, ExchangesAtOnceAndReportsEachOutcome) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    // When each exchange began, taken by the exchange itself: a watcher's view lags by its polling.
    auto started = std::make_shared<std::array<std::atomic<std::chrono::steady_clock::rep>, 3>>();
    // Set by a handler that the overrunning exchange queues on the loop's executor as it ends. The
    // tick that fell due meanwhile starts the next exchange without waiting for anything, so that
    // exchange begins before the handler runs, however late the machine runs either; a loop that
    // waits (a timer for the next period, even one already expired) lets the handler run first.
    // The same for the first exchange: a handler queued just after the loop is spawned.
    auto queued_ran = std::make_shared<std::array<std::atomic<bool>, 2>>();
    auto after_queued = std::make_shared<std::array<std::atomic<bool>, 2>>();
    SyncExchange exchange = [calls, started, queued_ran,
                             after_queued]() -> boost::asio::awaitable<core::Result<std::size_t>> {
        const int n = ++*calls;
        if (n <= 3) (*started)[n - 1] = std::chrono::steady_clock::now().time_since_epoch().count();
        if (n == 1) (*after_queued)[0] = (*queued_ran)[0].load();
        if (n == 3) (*after_queued)[1] = (*queued_ran)[1].load();
        if (n == 2) {
            // Longer than the period: the next exchange must follow without waiting.
            const auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer t(executor, 250ms);
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            boost::asio::post(executor, [queued_ran] { (*queued_ran)[1] = true; });
            co_return core::fail("connection refused");
        }
        co_return std::size_t{4};
    };
    ::testing::internal::CaptureStdout();
    std::chrono::steady_clock::duration second_to_third{};
    {
        Running r;
        const auto spawned = std::chrono::steady_clock::now();
        boost::asio::post(r.io, [&r, exchange, queued_ran] {
            boost::asio::co_spawn(r.io, sync_loop(exchange, SyncOptions{100ms}), boost::asio::detached);
            boost::asio::post(r.io, [queued_ran] { (*queued_ran)[0] = true; });
        });
        // The third start time is written just after the call is counted.
        ASSERT_TRUE(test::wait_until([&] { return (*started)[2].load() != 0; }, 20s));
        second_to_third = std::chrono::steady_clock::duration((*started)[2] - (*started)[1]);
        // The second exchange is the second tick's: not before one period (timers never fire early).
        EXPECT_GE(std::chrono::steady_clock::duration((*started)[1]) - spawned.time_since_epoch(), 100ms);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 250 ms of exchange, then the overdue tick at once rather than one more period.
    EXPECT_GE(second_to_third, 250ms);
    EXPECT_FALSE((*after_queued)[0].load()) << "the first exchange waited";
    EXPECT_FALSE((*after_queued)[1].load()) << "the tick that fell due during the overrun waited";
    EXPECT_GE(count_of(out, "🔄 Sync VPS..."), 3u) << out;
    EXPECT_GE(count_of(out, "✅ Sync OK — 4 signatures mises à jour"), 2u) << out;
    EXPECT_EQ(count_of(out, "⚠️ Sync VPS échoué: connection refused"), 1u) << out;
    // Each of the three lines carries the sync module's target (they once carried the crate's own).
    EXPECT_GE(count_of(out, " INFO corvantide_agent::sync: 🔄 Sync VPS..."), 3u) << out;
    EXPECT_GE(count_of(out, " INFO corvantide_agent::sync: ✅ Sync OK — 4 signatures mises à jour"), 2u) << out;
    EXPECT_EQ(count_of(out, " WARN corvantide_agent::sync: ⚠️ Sync VPS échoué: connection refused"), 1u) << out;
}

}  // namespace
}  // namespace corvantide::periodic
