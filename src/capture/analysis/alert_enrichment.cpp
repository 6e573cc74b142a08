/*
 * Gathers what an alert knows beyond its packet and turns it into a score and a live event. The
 * lookups for location, VPN and baseline give an empty or unknown answer when their source is
 * null, so alerts can be raised without it. Their answers feed the baseline and owner score parts;
 * the two anomaly scores add these to the process part and their own extras, then clamp. Nothing
 * here keeps state, so a caller must locate the address and query the baseline before it scores,
 * and fill the enrichment before it builds the event.
 */
#include "capture/analysis/alert_enrichment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"

namespace corvantide::capture::analysis {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
    if (auto v4 = detectors::parse_ipv4(text)) return boost::asio::ip::address(boost::asio::ip::address_v4(*v4));
    if (auto v6 = detectors::parse_ipv6(text)) return boost::asio::ip::address(boost::asio::ip::address_v6(*v6));
    return std::nullopt;
}

LocationEnrichment locate(const threat_intel::GeoIp* geoip, const boost::asio::ip::address& ip) {
    LocationEnrichment out;
    if (geoip == nullptr) return out;
    threat_intel::GeoInfo geo = geoip->lookup(ip);
    out.country_code = std::move(geo.country_code);
    out.asn = geo.asn;
    out.asn_org = std::move(geo.asn_org);
    std::optional<std::string_view> owner;
    // The view points into out.asn_org, so it is taken only after the name has been moved there;
    // geo's own string no longer holds it. Without a name, classify_org is asked with an empty
    // optional.
    if (out.asn_org) owner = *out.asn_org;
    if (auto cls = threat_intel::classify_org(owner)) out.owner_class = cls->first;
    return out;
}

// Text that is no address gives the same empty result as a missing GeoIP, so owner_score_part
// later adds its 10 points for an unknown owner in both cases.
LocationEnrichment locate(const threat_intel::GeoIp* geoip, std::string_view ip) {
    auto address = parse_ip_address(ip);
    if (!address) return {};
    return locate(geoip, *address);
}

VpnEnrichment check_vpn(const threat_intel::VpnIntel* vpn, const boost::asio::ip::address& ip) {
    VpnEnrichment out;
    if (vpn == nullptr) return out;
    // Provider and source are filled only on a match, so they stay empty whenever is_vpn is false.
    if (auto match = vpn->check_ip(ip)) {
        out.is_vpn = true;
        out.provider = std::move(match->provider);
        out.source = std::move(match->source);
    }
    return out;
}

VpnEnrichment check_vpn(const threat_intel::VpnIntel* vpn, std::string_view ip) {
    auto address = parse_ip_address(ip);
    if (!address) return {};
    return check_vpn(vpn, *address);
}

BaselineAnswer baseline_of(const BaselineLookup* baseline, std::string_view process_name, std::string_view dst_ip,
                           std::uint16_t dst_port, std::string_view protocol,
                           std::chrono::system_clock::time_point at) {
    if (baseline == nullptr) return {};
    return baseline->lookup(process_name, dst_ip, dst_port, protocol, at);
}

std::string command_line_of(const ProcessCache& cache, std::uint32_t pid) {
    auto info = cache.get(pid);
    return info ? std::move(info->command_line) : std::string();
}

int baseline_score_part(const BaselineAnswer& baseline) {
    // Freshness outranks age: an endpoint first seen 200 days ago but last seen 60 days ago has
    // freshness 1 - 60/60 = 0 and scores 30 like an unknown one, not -10. The negated comparison
    // also sends a NaN here.
    if (!baseline.known || !(baseline.freshness > 0.0F)) return 30;
    // A known endpoint without an age counts as first seen today and scores 20.
    const std::int64_t days = baseline.age_days.value_or(0);
    if (days <= 0) return 20;
    if (days <= 6) return 10;
    if (days <= 29) return 0;
    return -10;
}

int owner_score_part(std::optional<threat_intel::OrgClass> owner_class) {
    // An owner that could not be determined costs more than a classified one, so running without
    // GeoIP raises each score by 10 compared with an owner of a neutral class.
    if (!owner_class) return 10;
    return *owner_class == threat_intel::OrgClass::TrustedCorp ? -15 : 0;
}

int process_score_part(std::string_view process_name) {
    // The shell test comes first and returns, so a name on both lists scores 20, never 35.
    if (detectors::is_shell_process(process_name)) return 20;
    if (detectors::is_lotl_binary(process_name)) return 15;
    return 0;
}

std::uint8_t behavioral_anomaly_score(const BaselineAnswer& baseline, std::optional<threat_intel::OrgClass> owner_class,
                                      std::string_view process_name, models::ThreatCategory category) {
    // The sum is made in int because parts can be negative. An unknown endpoint with no owner
    // class, reached by a shell for a newly registered domain, gives 30 + 10 + 20 + 20 = 80, the
    // upper bound. An old, fresh endpoint of a trusted owner gives -10 - 15 = -25, which the clamp
    // lifts to 0 before the narrowing cast.
    int score = baseline_score_part(baseline) + owner_score_part(owner_class) + process_score_part(process_name) +
                (category == models::ThreatCategory::NewlyRegisteredDomain ? 20 : 0);
    return static_cast<std::uint8_t>(std::clamp(score, 0, 80));
}

std::uint8_t intel_anomaly_score(const BaselineAnswer& baseline, std::optional<threat_intel::OrgClass> owner_class,
                                 std::string_view process_name) {
    // With the fixed 40 the sum runs from -10 - 15 + 40 = 15 to 30 + 10 + 40 + 20 = 100, so the
    // clamp changes nothing with today's parts; it protects the cast to eight bits if a part is
    // altered.
    int score = baseline_score_part(baseline) + owner_score_part(owner_class) + 40 + process_score_part(process_name);
    return static_cast<std::uint8_t>(std::clamp(score, 0, 100));
}

ThreatDetectedPayload threat_detected_event(const ProcessCache& cache, const AlertSubject& subject,
                                            const threat_intel::ThreatMatch& match, const AlertEnrichment& enrichment,
                                            std::chrono::system_clock::time_point wall) {
    ThreatDetectedPayload event;
    event.process = subject.process_name;
    // Looked up by pid while the event is built, so a process no longer in the cache gives an
    // empty command line.
    event.command_line = command_line_of(cache, subject.pid);
    event.pid = subject.pid;
    event.src_ip = subject.src_ip;
    event.dst_ip = subject.dst_ip;
    event.dst_port = subject.dst_port;
    event.protocol = subject.protocol;
    event.category = std::string(models::to_text(match.category));
    event.severity = std::string(models::to_text(match.severity));
    event.threat_name = match.threat_name;
    event.source = match.source;
    event.confidence = match.confidence;
    event.actor = match.actor;
    event.matched_cidr = match.matched_cidr;
    event.country_code = enrichment.location.country_code;
    event.asn = enrichment.location.asn;
    event.asn_org = enrichment.location.asn_org;
    // Derived from the owner class, so false also stands for an owner that is unknown.
    event.trusted_vendor = enrichment.location.trusted_vendor();
    event.baseline_known = enrichment.baseline.known;
    event.baseline_age_days = enrichment.baseline.age_days;
    event.baseline_freshness = enrichment.baseline.freshness;
    event.anomaly_score = enrichment.anomaly_score;
    event.abuseipdb_score = enrichment.abuseipdb_score;
    event.is_vpn = enrichment.vpn.is_vpn;
    event.vpn_provider = enrichment.vpn.provider;
    event.vpn_source = enrichment.vpn.source;
    event.timestamp = wall;
    return event;
}

std::string debug_optional(const std::optional<std::string>& text) {
    // An empty text still prints as a Some, which keeps it apart from a missing value in the log.
    return text ? fmt::format("Some({})", core::debug_quoted(*text)) : std::string("None");
}

}  // namespace corvantide::capture::analysis
