/*
 * Supplies coroutines that start-up can run before their real work is there. Their bodies hand
 * over to one shared idle loop, which waits on a timer and has no normal return. The parameters
 * are unnamed and unread, yet a coroutine frame holds its own copies of them, so the shared
 * objects passed in stay alive as long as the frame does.
 */
#include "main/stubs.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvantide {
namespace {

// A loop with nothing to do yet: waits for ever without spinning.
asio::awaitable<void> idle_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (true) {
        // Set anew each round, since an expired timer would complete the next wait at once and the
        // loop would spin.
        t.expires_after(std::chrono::hours(24));
        boost::system::error_code ec;
        // An error lands in ec instead of being thrown.
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

namespace etw {
asio::awaitable<void> EtwMonitor::run() { co_await idle_forever(); }
}  // namespace etw

namespace main {
asio::awaitable<void> stats_task(std::shared_ptr<metrics::AgentMetrics>, std::shared_ptr<etw::EtwMonitor>) {
    co_await idle_forever();
}
asio::awaitable<void> geoip_update_task(std::shared_ptr<geoipupdate::GeoIpUpdater>) { co_await idle_forever(); }
asio::awaitable<void> process_command_persistence_task(std::shared_ptr<db::Database>) { co_await idle_forever(); }
asio::awaitable<void> db_compaction_task(std::shared_ptr<db::Database>) { co_await idle_forever(); }
asio::awaitable<void> traceroute_task(std::shared_ptr<db::Database>, std::shared_ptr<threat_intel::GeoIp>) {
    co_await idle_forever();
}
asio::awaitable<core::Status> sync_loop(std::shared_ptr<sync::SyncClient>, std::shared_ptr<signature::SignatureStore>,
                                        std::shared_ptr<db::Database>) {
    co_await idle_forever();
    // The idle loop does not return normally; this value satisfies the Status return type.
    co_return core::Status{};
}
asio::awaitable<void> refresh_threat_intel_loop(std::shared_ptr<threat_intel::ThreatIntel>) { co_await idle_forever(); }
asio::awaitable<void> upsert_threat_ips(std::shared_ptr<threat_intel::GeoIp>, std::shared_ptr<db::Database>) {
    co_await idle_forever();
}
}  // namespace main

}  // namespace corvantide
