#pragma once

// The threat-intelligence match of one packet's remote end: decoy hits (raised as behavioural
// honeytoken alerts), the VPN notice, and indicator matches, which have their own 60 s
// deduplication, live event, stored row and AbuseIPDB follow-up, and no suppression, PCAP dump
// or notification. Runs on the capture thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/alerting.hpp"
#include "capture/analysis/packet_context.hpp"
#include "models/decoy.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::threat_intel {
struct ThreatMatch;
}

namespace corvantide::capture::analysis {

// The first decoy that the remote end touches: a port decoy whose value is the port's decimal
// text, or a host decoy whose value is the address text exactly.
std::optional<models::Decoy> find_decoy_hit(const DecoySource& decoys, std::string_view dst_ip, std::uint16_t dst_port);

// "{dst_ip}|{process}|{category}"
std::string threat_intel_dedupe_key(std::string_view dst_ip, std::string_view process_name,
                                    const threat_intel::ThreatMatch& match);
// "🚨 Threat detected: {} -> {} [{}/{}] proc={} actor={} vpn={}"
std::string threat_detected_log_text(std::string_view src_ip, std::string_view dst_ip,
                                     const threat_intel::ThreatMatch& match, std::string_view process_name,
                                     const std::optional<std::string>& vpn_provider);

// What the call did, for tests.
struct ThreatIntelOutcome {
    bool decoy_hit = false;
    bool indicator_match = false;  // matched and passed deduplication
};

// Decoy hits are raised `with` the handles given; indicator matches are enriched, published and
// stored through the same ones. The packet's `dst_ip` and `dst_port` are its remote end. `dst_ip`
// is parsed as an IPv4 dotted quad, failing that as IPv6; a text that is neither only meets the
// decoys.
ThreatIntelOutcome check_threat_intel(const AlertRaising& with, const IntelLookups& intel, const AlertSubject& packet);
// The per-packet form: `dst_address` is what `dst_ip` parses to (the caller read both from the
// packet), so no text is read again; the texts serve host decoys and the outputs of a match.
ThreatIntelOutcome check_threat_intel(const AlertRaising& with, const IntelLookups& intel, const AlertSubject& packet,
                                      const platform::IpAddress& dst_address);

}  // namespace corvantide::capture::analysis
