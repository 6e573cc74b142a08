#include "core/interval.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantide::core {

namespace asio = boost::asio;

Interval::Interval(asio::any_io_executor executor, std::chrono::steady_clock::duration period, Missed missed)
    : timer_(std::move(executor)),
      // A zero period would turn the loop into a spin.
      period_(std::max<std::chrono::steady_clock::duration>(period, std::chrono::nanoseconds(1))),
      missed_(missed),
      start_(std::chrono::steady_clock::now()),
      next_(start_) {}

asio::awaitable<void> Interval::tick() {
    const auto now = std::chrono::steady_clock::now();
    if (missed_ == Missed::Skip && !first_ && next_ < now) {
        // The caller overran its period: the ticks it missed are dropped and the next one is the
        // first whole period after now.
        next_ = start_ + ((now - start_) / period_ + 1) * period_;
    }
    first_ = false;
    if (next_ > now) {
        timer_.expires_at(next_);
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    next_ += period_;
}

}  // namespace corvantide::core
