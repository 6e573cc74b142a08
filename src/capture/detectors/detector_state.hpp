#pragma once

// The behavioural detectors' memory, built once at start-up from the analysis level then in
// force: the port-scan and closed-port-probe thresholds follow the level, everything else is
// fixed. Every map drops keys idle beyond their window (`evict_expired`) and caps its key count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/arp_check.hpp"
#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/beacon_detector.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/brute_force_http_detectors.hpp"
#include "capture/detectors/cryptomining_detector.hpp"
#include "capture/detectors/domain_detectors.hpp"
#include "capture/detectors/exfiltration_detector.hpp"
#include "capture/detectors/flood_detector.hpp"
#include "capture/detectors/reverse_shell_detector.hpp"
#include "capture/detectors/scan_detectors.hpp"
#include "capture/detectors/sliding_window.hpp"
#include "models/enums.hpp"

namespace corvantide::capture::detectors {

// Low 2.0, Medium 1.0, High 0.67.
double analysis_factor(models::AnalysisLevel level);
// max(15 × factor, 2) and max(3 × factor, 2), cut to whole numbers: 30/15/10 and 6/3/2.
std::size_t port_scan_threshold(models::AnalysisLevel level);
std::size_t probe_threshold(models::AnalysisLevel level);
// The sampling divisor of the costly detectors: Low 100, Medium 10, High 1.
std::uint32_t sampling_divisor(models::AnalysisLevel level);
// Whether the packet that finds the analysed-packet counter at `count_before` is sampled.
bool is_sampled(std::uint64_t count_before, std::uint32_t divisor);

struct DetectorState {
    explicit DetectorState(models::AnalysisLevel level);

    PortScanTracker port_scan_tracker;
    ProbeTracker probe_tracker;
    LateralContacts lateral_contacts;
    BruteForceTracker brute_force_tracker;
    HttpWriteTimes http_write_times;
    DomainAlertTimes domain_alert_times;
    AlertDeduplicator behavioral_alert_times;
    // The MACs each IPv4 address announced within the last 600 s.
    ArpSpoofingCheck arp;
    FloodTracker flood_tracker;
    BeaconHistories beacon_history;
    MiningHits mining_hits;
    SystemToolAlerts system_tool_alerts;
    ExfiltrationState exfiltration;

    // Drops every key idle beyond its map's window; returns how many went. Safe to call from
    // another thread while the capture thread records.
    std::size_t evict_expired(Instant now);
};

// An empty state with the thresholds of `shared`, for one capture worker's own memory of the
// detectors keyed by a remote host.
std::shared_ptr<DetectorState> worker_detector_state(const DetectorState& shared);

}  // namespace corvantide::capture::detectors
