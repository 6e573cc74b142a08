#include "main/stubs.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace asio = boost::asio;

namespace corvantide::main {
namespace {

constexpr std::string_view kTarget = "corvantide_agent";

// A loop with nothing to do yet: waits for ever without spinning.
asio::awaitable<void> idle_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (true) {
        t.expires_after(std::chrono::hours(24));
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<void> geoip_update_task(std::shared_ptr<geoipupdate::GeoIpUpdater>) {
    CVT_WARN(kTarget, "⚠️ Scheduled GeoIP update not available yet: no update will run");
    co_await idle_forever();
}

asio::awaitable<void> traceroute_task(std::shared_ptr<db::Database>, std::shared_ptr<threat_intel::GeoIp>) {
    CVT_WARN(kTarget, "⚠️ Background traceroute not available yet: no route will be traced");
    co_await idle_forever();
}

periodic::SyncExchange sync_exchange(std::shared_ptr<sync::SyncClient>, std::shared_ptr<signature::SignatureStore>,
                                     std::shared_ptr<db::Database>) {
    CVT_WARN(kTarget, "⚠️ Sync exchange not available yet: every sync attempt will fail");
    return []() -> asio::awaitable<core::Result<std::size_t>> {
        co_return core::fail("sync exchange not available yet");
    };
}

}  // namespace corvantide::main
