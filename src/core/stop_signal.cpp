#include "core/stop_signal.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantide::core {

namespace asio = boost::asio;

asio::awaitable<void> Sleepers::sleep_unless(std::function<bool()> ready, Deadline deadline) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // The wait starts under the lock, so wake_all() either sees this timer or runs before the
    // question and makes it answer true.
    auto initiation = [this, timer, &ready, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        if (ready()) {
            timer->expires_at(Deadline::min());
        } else {
            timer->expires_at(deadline);
            timers_.push_back(timer);
        }
        timer->async_wait(std::move(handler));
    };
    // Also when the frame is destroyed while asleep (its context ended): the list must not keep a
    // timer past its context.
    struct Leave {
        Sleepers& list;
        std::shared_ptr<asio::steady_timer> timer;
        ~Leave() {
            std::lock_guard lock(list.mutex_);
            std::erase(list.timers_, timer);
        }
    } leave{*this, timer};
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
}

void Sleepers::wake_all() {
    std::lock_guard lock(mutex_);
    for (auto& timer : timers_) timer->cancel();
    timers_.clear();
}

void StopSignal::request() {
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    sleepers_.wake_all();
}

asio::awaitable<bool> StopSignal::sleep_until(Sleepers::Deadline deadline) {
    // Named, not a temporary of the co_await expression, which g++ 12 may destroy twice.
    std::function<bool()> ready = [this] { return requested(); };
    co_await sleepers_.sleep_unless(std::move(ready), deadline);
    co_return requested();
}

InFlight::Ticket InFlight::enter() {
    count_.fetch_add(1, std::memory_order_acq_rel);
    return Ticket(shared_from_this());
}

void InFlight::leave() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) sleepers_.wake_all();
}

asio::awaitable<bool> InFlight::idle_by(Sleepers::Deadline deadline) {
    while (count() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::function<bool()> idle = [this] { return count() == 0; };
        co_await sleepers_.sleep_unless(std::move(idle), deadline);
    }
    co_return count() == 0;
}

}  // namespace corvantide::core
