#pragma once

// AppState: the shared handles start-up builds once and every API request works on. Only the API
// and start-up see it; a component takes the few handles it needs, never the bundle.

#include <functional>
#include <memory>

#include "models/event_sender.hpp"
#include "models/settings.hpp"

namespace corvantide {
namespace core {
class BlockingPool;
}
namespace db {
class Database;
class ConnectionPool;
class ReadMemo;
class TopAppsTotals;
}  // namespace db
namespace threat_intel {
class GeoIp;
class ThreatIntel;
}  // namespace threat_intel
namespace signature {
class SignatureStore;
}
namespace firewall {
class FirewallManager;
}
namespace sync {
class SyncClient;
}
namespace etw {
class EtwMonitor;
}
namespace geoipupdate {
class GeoIpUpdater;
}
namespace capture {
class PcapRing;
}
namespace notification {
class NotificationManager;
}
namespace playbook {
class PlaybookStore;
}
namespace incident {
class IncidentStore;
}
namespace decoy {
class DecoyStore;
}
namespace metrics {
class AgentMetrics;
}
namespace platform {
class ProcessList;
class SocketTable;
}  // namespace platform
namespace traceroute {
class TracerouteRunner;
}
}  // namespace corvantide

namespace corvantide::state {

// Each request gets a copy (the handles are shared).
struct AppState {
    std::shared_ptr<db::Database> db;
    // Read-only connections on the same file for the views that only read, so that no view waits
    // behind another one or behind a write. Empty: the views read through `db`'s own pool.
    std::shared_ptr<db::ConnectionPool> readers;
    // One more read-only connection, kept for the views whose statements cost the same whatever the
    // tables hold (the overview's figures of one row per process), so that they never queue behind
    // the long reads of the others. Empty: they use `readers`.
    std::shared_ptr<db::ConnectionPool> short_readers;
    // The answers of the busiest views, kept until the store changes. Empty: every answer is built
    // afresh.
    std::shared_ptr<db::ReadMemo> answers;
    // The top-apps view's figures per window, kept up to date by the rows that leave and enter each
    // window. Used only beside `readers` (it asks the writer connection what it saw while a read
    // connection waits). Empty: that view is built by its statement.
    std::shared_ptr<db::TopAppsTotals> top_apps;
    std::shared_ptr<threat_intel::GeoIp> geoip;
    models::ProfileHandle profile;
    std::shared_ptr<signature::SignatureStore> signatures;
    std::shared_ptr<firewall::FirewallManager> firewall;
    std::shared_ptr<sync::SyncClient> sync;
    models::EventSender events;
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel;
    std::shared_ptr<etw::EtwMonitor> etw;
    std::shared_ptr<geoipupdate::GeoIpUpdater> geoip_updater;
    std::shared_ptr<capture::PcapRing> pcap;
    std::shared_ptr<notification::NotificationManager> notifier;
    std::shared_ptr<playbook::PlaybookStore> playbooks;
    std::shared_ptr<incident::IncidentStore> incidents;
    std::shared_ptr<metrics::AgentMetrics> metrics;
    std::shared_ptr<decoy::DecoyStore> decoys;
    // The runtime's pool for the blocking work of requests (socket tables, name lookups); it outlives
    // every request.
    core::BlockingPool* blocking = nullptr;
    // The one route tracer of the process: the background traces share it, so its limit of runs at
    // once holds for all of them.
    std::shared_ptr<traceroute::TracerouteRunner> traceroute;
    // The ports view opens the machine's socket table and process list afresh for every listing, so
    // that no listing answers from what an earlier one read. Empty: no sockets are listed.
    std::function<std::unique_ptr<platform::SocketTable>()> open_socket_table;
    std::function<std::unique_ptr<platform::ProcessList>()> open_process_list;
};

}  // namespace corvantide::state
