#pragma once

#include <memory>

#include "core/broadcast.hpp"
#include "models/ws_event.hpp"

namespace corvantide {
namespace core { template <class T> class AsyncRwLock; }
namespace models { struct ProfileConfig; }
namespace db { class Database; }
namespace threat_intel { class GeoIp; class ThreatIntel; }
namespace signature { class SignatureStore; }
namespace firewall { class FirewallManager; }
namespace sync { class SyncClient; }
namespace etw { class EtwMonitor; }
namespace geoipupdate { class GeoIpUpdater; }
namespace capture { class PcapRing; }
namespace notification { class NotificationManager; }
namespace playbook { class PlaybookStore; }
namespace incident { class IncidentStore; }
namespace decoy { class DecoyStore; }
namespace state { class AgentMetrics; }
namespace core { class BlockingPool; }
}  // namespace corvantide

namespace corvantide::state {

using EventSender = core::Broadcast<models::WsEvent>::Sender;
using ProfileHandle = std::shared_ptr<core::AsyncRwLock<models::ProfileConfig>>;

// The shared handles every API request works on; each request gets a copy (the handles are shared).
struct AppState {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<threat_intel::GeoIp> geoip;
    ProfileHandle profile;
    std::shared_ptr<signature::SignatureStore> signatures;
    std::shared_ptr<firewall::FirewallManager> firewall;
    std::shared_ptr<sync::SyncClient> sync;
    EventSender events;
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel;
    std::shared_ptr<etw::EtwMonitor> etw;
    std::shared_ptr<geoipupdate::GeoIpUpdater> geoip_updater;
    std::shared_ptr<capture::PcapRing> pcap;
    std::shared_ptr<notification::NotificationManager> notifier;
    std::shared_ptr<playbook::PlaybookStore> playbooks;
    std::shared_ptr<incident::IncidentStore> incidents;
    std::shared_ptr<AgentMetrics> metrics;
    std::shared_ptr<decoy::DecoyStore> decoys;
    // The runtime's pool for the blocking work of requests (socket tables, name lookups); it outlives
    // every request.
    core::BlockingPool* blocking = nullptr;
};

}  // namespace corvantide::state
