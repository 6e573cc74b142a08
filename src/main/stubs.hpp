#pragma once

// Components that start-up builds but whose modules do not exist yet. Each keeps the final name and the
// signature start-up calls, with the least body that lets start-up run every step in order; a module that
// lands removes its entry here. Still stubbed:
//   firewall::FirewallManager, etw::EtwMonitor, notification::NotificationManager, geoipupdate::GeoIpUpdater, state::AgentMetrics,
//   the five periodic tasks, and the services start_capture, sync_loop,
//   refresh_threat_intel_loop, upsert_threat_ips.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/async_rwlock.hpp"
#include "core/spawn.hpp"
#include "capture/capture_context.hpp"
#include "capture/pcap_buffer.hpp"
#include "capture/process_cache.hpp"
#include "baseline/baseline_store.hpp"
#include "db/database.hpp"
#include "decoy/decoy_store.hpp"
#include "signature/signature_store.hpp"
#include "incident/incident_store.hpp"
#include "playbook/playbook_store.hpp"
#include "sync/sync_client.hpp"
#include "state/app_state.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::firewall {
class FirewallManager {
public:
    static boost::asio::awaitable<std::shared_ptr<FirewallManager>> create(
        state::ProfileHandle profile, std::shared_ptr<signature::SignatureStore> signatures, state::EventSender events);
};
}  // namespace corvantide::firewall

namespace corvantide::etw {
class EtwMonitor {
public:
    boost::asio::awaitable<void> run();
};
}  // namespace corvantide::etw

namespace corvantide::capture {
boost::asio::awaitable<core::Status> start_capture(CaptureContext ctx);
}  // namespace corvantide::capture

namespace corvantide::notification {
class NotificationManager {
public:
    static std::shared_ptr<NotificationManager> create();
};
}  // namespace corvantide::notification

namespace corvantide::geoipupdate {
class GeoIpUpdater {};
}  // namespace corvantide::geoipupdate

namespace corvantide::state {
class AgentMetrics {};
}  // namespace corvantide::state

namespace corvantide::main {
// The periodic tasks; each runs for the life of the program.
boost::asio::awaitable<void> stats_task(std::shared_ptr<state::AgentMetrics>, std::shared_ptr<etw::EtwMonitor>);
boost::asio::awaitable<void> geoip_update_task(std::shared_ptr<geoipupdate::GeoIpUpdater>);
boost::asio::awaitable<void> process_command_persistence_task(std::shared_ptr<db::Database>);
boost::asio::awaitable<void> db_compaction_task(std::shared_ptr<db::Database>);
boost::asio::awaitable<void> traceroute_task(std::shared_ptr<db::Database>, std::shared_ptr<threat_intel::GeoIp>);
boost::asio::awaitable<core::Status> sync_loop(std::shared_ptr<sync::SyncClient>,
                                               std::shared_ptr<signature::SignatureStore>,
                                               std::shared_ptr<db::Database>);
boost::asio::awaitable<void> refresh_threat_intel_loop(std::shared_ptr<threat_intel::ThreatIntel>);
boost::asio::awaitable<void> upsert_threat_ips(std::shared_ptr<threat_intel::GeoIp>, std::shared_ptr<db::Database>);
}  // namespace corvantide::main
