/*
 * Turns the analysis level into detector thresholds and sampling rates, and builds and prunes the
 * detectors' memory. The level is read only at construction, so a later change of level leaves an
 * existing state's thresholds as they were.
 */
#include "capture/detectors/detector_state.hpp"

#include <algorithm>

namespace corvantide::capture::detectors {

double analysis_factor(models::AnalysisLevel level) {
    switch (level) {
        case models::AnalysisLevel::Low: return 2.0;
        case models::AnalysisLevel::High: return 0.67;
        default: return 1.0;
    }
}

std::size_t port_scan_threshold(models::AnalysisLevel level) {
    return static_cast<std::size_t>(std::max(15.0 * analysis_factor(level), 2.0));
}

std::size_t probe_threshold(models::AnalysisLevel level) {
    // At High, 3 × 0.67 = 2.01 is cut to 2, right at the floor.
    return static_cast<std::size_t>(std::max(3.0 * analysis_factor(level), 2.0));
}

std::uint32_t sampling_divisor(models::AnalysisLevel level) {
    switch (level) {
        case models::AnalysisLevel::Low: return 100;
        case models::AnalysisLevel::High: return 1;
        default: return 10;
    }
}

bool is_sampled(std::uint64_t count_before, std::uint32_t divisor) {
    // With divisor 10, counts 0, 10 and 20 are sampled. Testing for a divisor below 2 first also
    // keeps zero from reaching the modulo.
    return divisor < 2 || count_before % divisor == 0;
}

DetectorState::DetectorState(models::AnalysisLevel level)
    : port_scan_tracker(port_scan_threshold(level)), probe_tracker(probe_threshold(level)) {}

std::shared_ptr<DetectorState> worker_detector_state(const DetectorState& shared) {
    // Medium is only a placeholder, as both thresholds that depend on the level are overwritten
    // below; recorded history is not copied.
    auto own = std::make_shared<DetectorState>(models::AnalysisLevel::Medium);
    own->port_scan_tracker.threshold = shared.port_scan_tracker.threshold;
    own->probe_tracker.threshold = shared.probe_tracker.threshold;
    return own;
}

std::size_t DetectorState::evict_expired(Instant now) {
    const std::size_t arp_before = arp.addresses();
    arp.prune(now);
    const std::size_t arp_after = arp.addresses();  // the capture thread may add meanwhile
    // The sizes are unsigned, so growth during pruning must count as zero rather than wrap: 5
    // before and 6 after gives 0, even if some addresses went.
    return (arp_before > arp_after ? arp_before - arp_after : 0) + port_scan_tracker.recent_syns.evict_idle(now) +
           probe_tracker.recent_probes.evict_idle(now) + lateral_contacts.contacts.evict_idle(now) +
           brute_force_tracker.attempts.evict_idle(now) + http_write_times.times.evict_idle(now) +
           domain_alert_times.last_alert.evict_idle(now) + behavioral_alert_times.evict_idle(now) +
           flood_tracker.evict_idle(now) + beacon_history.histories.evict_idle(now) + mining_hits.hits.evict_idle(now) +
           system_tool_alerts.last_alert.evict_idle(now) + exfiltration.seen_destinations.evict_idle(now) +
           exfiltration.exfil_windows.evict_idle(now);
}

}  // namespace corvantide::capture::detectors
