#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/interval.hpp"
#include "support/async_run.hpp"

namespace corvantide::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ticks of an interval whose second tick's work overruns 3.5 periods; instants relative to creation.
std::vector<Clock::duration> ticks_after_overrun(Interval::Missed missed, Clock::duration period) {
    return test::run_async([&]() -> boost::asio::awaitable<std::vector<Clock::duration>> {
        auto ex = co_await boost::asio::this_coro::executor;
        Interval interval(ex, period, missed);
        const auto start = Clock::now();
        std::vector<Clock::duration> at;
        for (int i = 0; i < 5; ++i) {
            co_await interval.tick();
            at.push_back(Clock::now() - start);
            if (i == 1) {
                boost::asio::steady_timer work(ex, period * 7 / 2);
                boost::system::error_code ec;
                co_await work.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
        }
        co_return at;
    }());
}

// Timers never fire early, so the lower bounds hold however loaded the machine is.
TEST(Interval, FirstTickAtOnceAndMissedTicksBurstOrSkip) {
    const auto p = 40ms;
    const auto burst = ticks_after_overrun(Interval::Missed::Burst, p);
    EXPECT_LT(burst[0], p);
    EXPECT_GE(burst[1], p);
    // The work ended at 4.5 periods: ticks 2, 3 and 4 were all due and follow back to back.
    EXPECT_GE(burst[2], p * 9 / 2);
    EXPECT_LT(burst[4] - burst[2], p);

    const auto skip = ticks_after_overrun(Interval::Missed::Skip, p);
    EXPECT_LT(skip[0], p);
    EXPECT_GE(skip[1], p);
    // The missed ticks are dropped: the next falls on the next whole period, 5, then 6 and 7.
    EXPECT_GE(skip[2], p * 5);
    EXPECT_GE(skip[3], p * 6);
    EXPECT_GE(skip[4], p * 7);
}

}  // namespace
}  // namespace corvantide::core
