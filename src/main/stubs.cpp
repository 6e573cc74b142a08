#include "main/stubs.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sqlite3.h>

namespace asio = boost::asio;

namespace corvantide {
namespace {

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

namespace signature {
asio::awaitable<core::Result<std::shared_ptr<SignatureStore>>> SignatureStore::load(std::shared_ptr<db::Database>) {
    co_return std::make_shared<SignatureStore>();
}
asio::awaitable<std::size_t> SignatureStore::count() { co_return 0; }
}  // namespace signature

namespace firewall {
asio::awaitable<std::shared_ptr<FirewallManager>> FirewallManager::create(
    state::ProfileHandle, std::shared_ptr<signature::SignatureStore>, state::EventSender) {
    co_return std::make_shared<FirewallManager>();
}
}  // namespace firewall

namespace main {
asio::awaitable<core::Result<std::vector<threat_intel::IocEntry>>> DatabaseIndicators::load_threat_intel() {
    co_return core::fail("threat_intel table not available");
}
asio::awaitable<core::Status> DatabaseIndicators::merge_threat_intel(std::span<const threat_intel::IocEntry>,
                                                                     std::string) {
    co_return core::fail("threat_intel table not available");
}
}  // namespace main

namespace baseline {
asio::awaitable<std::shared_ptr<BaselineStore>> BaselineStore::load(std::shared_ptr<db::Database>) {
    co_return std::make_shared<BaselineStore>();
}
}  // namespace baseline

namespace etw {
asio::awaitable<void> EtwMonitor::run() { co_await idle_forever(); }
}  // namespace etw

namespace capture {
asio::awaitable<core::Status> start_capture(CaptureContext) {
    co_await idle_forever();
    co_return core::Status{};
}
}  // namespace capture

namespace notification {
std::shared_ptr<NotificationManager> NotificationManager::create() { return std::make_shared<NotificationManager>(); }
}  // namespace notification

namespace decoy {
std::shared_ptr<DecoyStore> load_decoys() { return std::make_shared<DecoyStore>(); }
}  // namespace decoy

namespace api {
asio::awaitable<core::Status> serve_api(state::AppState) {
    co_await idle_forever();
    co_return core::Status{};
}
}  // namespace api

namespace main {
asio::awaitable<void> stats_task(std::shared_ptr<state::AgentMetrics>, std::shared_ptr<etw::EtwMonitor>) {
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
    co_return core::Status{};
}
asio::awaitable<void> refresh_threat_intel_loop(std::shared_ptr<threat_intel::ThreatIntel>) { co_await idle_forever(); }
asio::awaitable<void> upsert_threat_ips(std::shared_ptr<threat_intel::GeoIp>, std::shared_ptr<db::Database>) {
    co_await idle_forever();
}
}  // namespace main

}  // namespace corvantide
