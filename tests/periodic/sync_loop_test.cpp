#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
    SyncExchange exchange = [calls, started]() -> boost::asio::awaitable<core::Result<std::size_t>> {
        const int n = ++*calls;
        if (n <= 3) (*started)[n - 1] = std::chrono::steady_clock::now().time_since_epoch().count();
        if (n == 2) {
            // Longer than the period: the next exchange must follow without waiting.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 250ms);
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_return core::fail("connection refused");
        }
        co_return std::size_t{4};
    };
    ::testing::internal::CaptureStdout();
    std::chrono::steady_clock::duration second_to_third{};
    {
        Running r;
        boost::asio::co_spawn(r.io, sync_loop(exchange, SyncOptions{100ms}), boost::asio::detached);
        ASSERT_TRUE(test::wait_until([&] { return calls->load() >= 3; }, 20s));
        second_to_third = std::chrono::steady_clock::duration((*started)[2] - (*started)[1]);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 250 ms of exchange, then the overdue ticks at once rather than one more period.
    EXPECT_GE(second_to_third, 240ms);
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
