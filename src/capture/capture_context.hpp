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
#include "core/broadcast.hpp"
#include "models/settings.hpp"
#include "models/ws_event.hpp"
#include "core/async_rwlock.hpp"
#include "state/app_state.hpp"

namespace corvantide::core {
class StopSignal;
class InFlight;
}  // namespace corvantide::core
namespace corvantide::baseline {
class BaselineStore;
}
namespace corvantide::capture::detectors {
struct DetectorState;
}

namespace corvantide::capture {

// The process monitor's records by pid, as owner resolution reads them; empty until the monitor
// has recorded something.
using ProcessEventSource = ProcessEventLookup;

struct CaptureContext {
    std::shared_ptr<db::Database> db;                                   // 1
    std::shared_ptr<signature::SignatureStore> signatures;              // 2
    std::shared_ptr<firewall::FirewallManager> firewall;                // 3
    state::ProfileHandle profile;                                       // 4
    state::EventSender events;                                          // 5
    std::shared_ptr<FlowTable> flows;                                   // 6
    std::shared_ptr<AppTrafficMap> app_traffic;                         // 7
    std::shared_ptr<threat_intel::IocStore> iocs;                       // 8
    std::shared_ptr<threat_intel::GeoIp> geoip;                         // 9
    std::shared_ptr<baseline::BaselineStore> baseline;                  // 10
    std::shared_ptr<detectors::DetectorState> detectors;                // 11
    std::shared_ptr<analysis::OpenTcpPorts> open_tcp_ports;             // 12
    ProcessEventSource process_events;                                  // 13
    std::shared_ptr<ProcessCache> process_cache;                        // 14
    std::shared_ptr<etw::EtwMonitor> etw;                               // 15
    std::shared_ptr<threat_intel::VpnIntel> vpn;                        // 16
    std::shared_ptr<PcapRing> pcap;                                     // 17
    std::shared_ptr<notification::NotificationManager> notifier;        // 18
    std::shared_ptr<decoy::DecoyStore> decoys;                          // 19
    std::shared_ptr<threat_intel::NrdDb> nrd;                           // 20, optional
    std::shared_ptr<threat_intel::AbuseIpDbClient> abuse;               // 21, optional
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
