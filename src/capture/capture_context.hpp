#pragma once

// The handles start-up gives the capture side. Moved into the capture member of the service join,
// which passes them on to the capture thread and its flush tasks.

#include <memory>
#include <optional>

#include "capture/analysis/packet_context.hpp"
#include "capture/capture_counters.hpp"
#include "capture/flow_table.hpp"
#include "capture/port_mapper.hpp"
#include "capture/process_cache.hpp"
#include "capture/traffic_aggregates.hpp"
#include "core/async_rwlock.hpp"
#include "models/event_sender.hpp"
#include "models/settings.hpp"

namespace corvantide {
namespace db {
class Database;
}
namespace threat_intel {
class GeoIp;
class IocStore;
class VpnIntel;
class NrdDb;
class AbuseIpDbClient;
}  // namespace threat_intel
namespace baseline {
class BaselineStore;
}
namespace signature {
class SignatureStore;
}
namespace notification {
class NotificationManager;
}
namespace decoy {
class DecoyStore;
}
}  // namespace corvantide

namespace corvantide::core {
class StopSignal;
class InFlight;
}  // namespace corvantide::core
namespace corvantide::capture::detectors {
struct DetectorState;
}

namespace corvantide::capture {

struct CaptureContext {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<signature::SignatureStore> signatures;
    models::ProfileHandle profile;
    models::EventSender events;
    std::shared_ptr<FlowTable> flows;
    std::shared_ptr<AppTrafficMap> app_traffic;
    std::shared_ptr<threat_intel::IocStore> iocs;
    std::shared_ptr<threat_intel::GeoIp> geoip;
    std::shared_ptr<baseline::BaselineStore> baseline;
    std::shared_ptr<detectors::DetectorState> detectors;
    std::shared_ptr<analysis::OpenTcpPorts> open_tcp_ports;
    // The process monitor's records by pid, as owner resolution reads them; empty until the
    // monitor has recorded something.
    ProcessEventLookup process_events;
    std::shared_ptr<ProcessCache> process_cache;
    std::shared_ptr<threat_intel::VpnIntel> vpn;
    std::shared_ptr<PcapRing> pcap;
    std::shared_ptr<notification::NotificationManager> notifier;
    std::shared_ptr<decoy::DecoyStore> decoys;
    std::shared_ptr<threat_intel::NrdDb> nrd;              // may be null
    std::shared_ptr<threat_intel::AbuseIpDbClient> abuse;  // may be null
    // Frames lost before analysis; the capture side counts, the statistics task reports.
    std::shared_ptr<CaptureCounters> capture_counters;
    // Requested when the agent stops: capture ends and the flushes write what they hold. Null: never.
    std::shared_ptr<core::StopSignal> stop;
    // Alert rows handed to the database and not yet written, so a stop can wait for them. Null: not counted.
    std::shared_ptr<core::InFlight> alert_writes;
};

// The analysis level as the profile holds it, read without waiting: Medium while a writer holds it.
models::AnalysisLevel analysis_level_without_waiting(core::AsyncRwLock<models::ProfileConfig>& profile);

}  // namespace corvantide::capture
