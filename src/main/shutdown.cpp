#include "main/shutdown.hpp"

#include <csignal>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "baseline/baseline_store.hpp"

namespace corvantide::main {

namespace asio = boost::asio;

std::string signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return fmt::format("signal {}", signo);
    }
}

asio::awaitable<bool> stop_agent(StopParts parts, std::chrono::steady_clock::time_point deadline) {
    parts.capture_stop->request();
    // The capture service ends only once its last connection and statistics batches are written;
    // those batches feed the baseline queue and may raise no more alerts.
    bool written = co_await parts.capture_done->sleep_until(deadline);
    written = co_await parts.alert_writes->idle_by(deadline) && written;
    if (parts.baseline) co_await parts.baseline->finish();

    // Each client's session writes its own close frame once the feed ends; its end drops its
    // receiver. A client that does not read may hold its frame back until the deadline.
    parts.events.close();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (parts.events.receiver_count() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return written;
}

}  // namespace corvantide::main
