#pragma once

// A periodic timer for coroutines whose first tick completes at once. What happens to ticks that
// fall due while the caller is busy is chosen per timer: taken back to back, or dropped.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvantide::core {

class Interval {
public:
    enum class Missed {
        Burst,  // every tick that fell due is taken, one after the other without waiting
        Skip,   // ticks missed by an overrun are dropped; the next lies on the next whole period
    };

    Interval(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period,
             Missed missed = Missed::Burst);

    // Completes when the next tick is due; the first call completes at once.
    boost::asio::awaitable<void> tick();

    std::chrono::steady_clock::duration period() const noexcept { return period_; }

private:
    boost::asio::steady_timer timer_;
    const std::chrono::steady_clock::duration period_;
    const Missed missed_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point next_;
    bool first_ = true;
};

}  // namespace corvantide::core
