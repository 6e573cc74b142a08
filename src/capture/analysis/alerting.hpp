#pragma once

// Behavioural alert raising: the one road of every behavioural finding (the detectors, decoy
// hits, ARP spoofing). In order: the 120 s deduplication, suppression of known-safe providers
// and resolvers, the warning line, enrichment, the live event, storage by a spawned task and,
// for high and critical alerts only, a PCAP dump of the packet ring and a notification.
// Runs on the capture thread.

#include <cstdint>
#include <optional>
#include <string>

#include "capture/analysis/packet_context.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/detector_types.hpp"
#include "models/enums.hpp"

namespace corvantide::capture::analysis {

enum class AlertFate : std::uint8_t { Deduplicated, Suppressed, Raised };

// What became of one call, for the caller's tests; the agent itself looks at none of it.
struct RaisedAlert {
    AlertFate fate = AlertFate::Deduplicated;
    std::uint8_t anomaly_score = 0;
    std::optional<std::string> pcap_path;
    bool notified = false;
};

// "🛡️  Behavioral alert [{category}/{severity}] {message} proc={process} {src} -> {dst}:{port}"
std::string behavioral_alert_log_text(const detectors::DetectorHit& alert);
// "{category}_{dst_ip}_{dst_port}"
std::string alert_pcap_tag(models::ThreatCategory category, const std::string& dst_ip, std::uint16_t dst_port);

// What raising an alert reads and writes besides the alert: a view of a worker's context.
struct AlertRaising {
    const PacketClocks& clocks;
    const EnrichmentSources& enrichment;
    const AlertOutlets& outlets;
    // The 120 s deduplication of the shared detector state; null without one, and then nothing
    // is raised.
    detectors::AlertDeduplicator* behavioral_alert_times;
};

inline AlertRaising alert_raising(const PacketContext& ctx) {
    const auto& state = ctx.detection.detectors;
    return {ctx.clocks, ctx.enrichment, ctx.outlets, state ? &state->behavioral_alert_times : nullptr};
}

// The alert's fields are the detector hit's: dedupe key, category, severity, message (the
// threat name), indicator, source and destination, port, protocol, process, pid, bytes and an
// AbuseIPDB score the caller already knows.
RaisedAlert raise_behavioral_alert(const AlertRaising& with, const detectors::DetectorHit& alert);

}  // namespace corvantide::capture::analysis
