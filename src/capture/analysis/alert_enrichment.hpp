#pragma once

// What alert raising and the threat-intelligence match add to an alert: location and ASN owner,
// the owner's class, VPN membership, the endpoint baseline and the process's command line, the
// enrichment score of the live event, and the texts of their log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "capture/analysis/live_events.hpp"
#include "capture/analysis/packet_context.hpp"
#include "core/debug_text.hpp"
#include "models/enums.hpp"
#include "threat_intel/org_classifier.hpp"

namespace corvantide::threat_intel {
struct ThreatMatch;
}

namespace corvantide::capture::analysis {

// The whole text as an IPv4 dotted quad, failing that as an IPv6 address.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

struct LocationEnrichment {
    std::optional<std::string> country_code;
    std::optional<std::uint32_t> asn;
    std::optional<std::string> asn_org;
    std::optional<threat_intel::OrgClass> owner_class;
    bool trusted_vendor() const { return owner_class == threat_intel::OrgClass::TrustedCorp; }
};

struct VpnEnrichment {
    bool is_vpn = false;
    std::optional<std::string> provider;
    std::optional<std::string> source;
};

// GeoIP of the address and the class of its ASN owner; all empty when the text is no address or
// no GeoIP is loaded (null).
LocationEnrichment locate(const threat_intel::GeoIp* geoip, std::string_view ip);
LocationEnrichment locate(const threat_intel::GeoIp* geoip, const boost::asio::ip::address& ip);
// Empty without VPN lists (null).
VpnEnrichment check_vpn(const threat_intel::VpnIntel* vpn, std::string_view ip);
VpnEnrichment check_vpn(const threat_intel::VpnIntel* vpn, const boost::asio::ip::address& ip);
// As at `at`; unknown without a baseline (null).
BaselineAnswer baseline_of(const BaselineLookup* baseline, std::string_view process_name, std::string_view dst_ip,
                           std::uint16_t dst_port, std::string_view protocol, std::chrono::system_clock::time_point at);
// The cached record's command line, or "".
std::string command_line_of(const ProcessCache& cache, std::uint32_t pid);

// 30 when unknown or stale; else by age in days: <=0 20, 1-6 10, 7-29 0, >=30 -10.
int baseline_score_part(const BaselineAnswer& baseline);
// trusted_corp -15, cloud_hyperscaler 0, no class +10.
int owner_score_part(std::optional<threat_intel::OrgClass> owner_class);
// Shells +20, else system tools +15, else 0.
int process_score_part(std::string_view process_name);

// 0 to 80: baseline, owner and process parts, +20 for newly registered domains; negatives give 0.
std::uint8_t behavioral_anomaly_score(const BaselineAnswer& baseline, std::optional<threat_intel::OrgClass> owner_class,
                                      std::string_view process_name, models::ThreatCategory category);
// 15 to 100: baseline, owner and process parts plus 40 for the match.
std::uint8_t intel_anomaly_score(const BaselineAnswer& baseline, std::optional<threat_intel::OrgClass> owner_class,
                                 std::string_view process_name);

// The packet side of one alert, as the live event and the stored row show it.
struct AlertSubject {
    std::string_view src_ip;
    std::string_view dst_ip;
    std::uint16_t dst_port = 0;
    std::string_view protocol;
    std::string_view process_name;
    std::uint32_t pid = 0;
    std::uint64_t bytes = 0;
};

// What an alert carries beyond its packet and its match. Behavioural alerts and indicator matches
// gather it each in their own way (which address is located, which one checked against the VPN
// lists, which score); from here on both are shown and stored alike.
struct AlertEnrichment {
    LocationEnrichment location;
    VpnEnrichment vpn;
    BaselineAnswer baseline;
    std::uint8_t anomaly_score = 0;
    std::optional<std::uint8_t> abuseipdb_score;
};

// The live event of one alert; the command line is the process cache's, the time is `wall`.
ThreatDetectedPayload threat_detected_event(const ProcessCache& cache, const AlertSubject& subject,
                                            const threat_intel::ThreatMatch& match, const AlertEnrichment& enrichment,
                                            std::chrono::system_clock::time_point wall);

// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace corvantide::capture::analysis
