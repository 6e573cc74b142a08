#pragma once

// What start-up calls but whose work does not exist yet. Each keeps the final name and the signature
// start-up calls, with the least body that lets start-up run every step in order; work that lands
// removes its entry here. Still stubbed:
//   etw::EtwMonitor::run (the process monitor's scan loop),
//   the five periodic tasks, and the services sync_loop,
//   refresh_threat_intel_loop, upsert_threat_ips.
// The shared objects themselves live in their own modules; firewall rule handling, notification
// dispatch and GeoIP update runs have no entry point yet.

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
#include "etw/etw_monitor.hpp"
#include "firewall/firewall_manager.hpp"
#include "geoipupdate/geoip_updater.hpp"
#include "signature/signature_store.hpp"
#include "incident/incident_store.hpp"
#include "notification/notification_manager.hpp"
#include "playbook/playbook_store.hpp"
#include "sync/sync_client.hpp"
#include "metrics/agent_metrics.hpp"
#include "state/app_state.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::main {
// The periodic tasks; each runs for the life of the program.
boost::asio::awaitable<void> stats_task(std::shared_ptr<metrics::AgentMetrics>, std::shared_ptr<etw::EtwMonitor>);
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
