/*
 * Takes the remote end of one packet through a fixed chain of checks, cheapest requirements first.
 * Both public overloads end in one shared routine, which gets the address as text and, when there
 * is one, as bytes. Decoys need only the text and port, so they are tried before the gate that
 * stops addresses that are not public; the VPN notice and the indicator lookup come after it. Only
 * a match that the deduplication admits is enriched, published and handed to background tasks.
 * Those tasks get their own strings or a finished row, since they can run after the packet's views
 * are gone.
 */
#include "capture/analysis/threat_match.hpp"

#include <charconv>

#include <fmt/format.h>

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/alert_tasks.hpp"
#include "capture/analysis/alerting.hpp"
#include "capture/analysis/live_events.hpp"
#include "capture/detectors/net_address.hpp"
#include "core/log.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"

namespace corvantide::capture::analysis {

namespace {

constexpr std::string_view LOG_TARGET = "corvantide_agent::capture";

}  // namespace

std::optional<models::Decoy> find_decoy_hit(const DecoySource& decoys, std::string_view dst_ip,
                                            std::uint16_t dst_port) {
    // Runs for every packet: the port text is written without formatting, and the visitor holds
    // one pointer so that its std::function stores it in place rather than on the heap.
    struct Search {
        std::string_view port_text;
        std::string_view dst_ip;
        std::optional<models::Decoy> hit;
    };
    // A 16-bit port has at most five digits (65535), so eight characters always hold it and the
    // conversion cannot run out of room.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, dst_port).ptr;
    Search search{std::string_view(digits, static_cast<std::size_t>(end - digits)), dst_ip, std::nullopt};
    decoys.visit([s = &search](const models::Decoy& d) {
        const bool matches = (d.kind == models::DecoyKind::Port && d.value == s->port_text) ||
                             (d.kind == models::DecoyKind::Host && d.value == s->dst_ip);
        // The decoy is copied here because the reference is only good while the source holds its
        // lock, which ends with the visit. Returning true stops the walk, so the first match in
        // list order wins.
        if (matches) s->hit = d;
        return matches;
    });
    return std::move(search.hit);
}

std::string threat_intel_dedupe_key(std::string_view dst_ip, std::string_view process_name,
                                    const threat_intel::ThreatMatch& match) {
    // The key leaves out the port and the source address: one process reaching the same address on
    // ports 80 and 443 gives one key per category, so the second match is held back within the
    // window.
    return fmt::format("{}|{}|{}", dst_ip, process_name, models::to_text(match.category));
}

std::string threat_detected_log_text(std::string_view src_ip, std::string_view dst_ip,
                                     const threat_intel::ThreatMatch& match, std::string_view process_name,
                                     const std::optional<std::string>& vpn_provider) {
    return fmt::format("🚨 Threat detected: {} -> {} [{}/{}] proc={} actor={} vpn={}", src_ip, dst_ip,
                       models::to_text(match.category), models::to_text(match.severity), process_name,
                       debug_optional(match.actor), core::debug_quoted(vpn_provider ? *vpn_provider : "none"));
}

namespace {

boost::asio::ip::address asio_address(const platform::IpAddress& ip) {
    // The two families are told apart here because an IPv4 address is passed on as a number and an
    // IPv6 address as its bytes.
    if (ip.is_v4()) return boost::asio::ip::address_v4(threat_intel::ipv4_value(ip));
    return boost::asio::ip::address_v6(ip.bytes);
}

// `address` is null when `dst_ip` is no address: only the decoys are looked at then.
ThreatIntelOutcome check(const AlertRaising& with, const IntelLookups& intel, const AlertSubject& subject,
                         const platform::IpAddress* address) {
    const std::string_view src_ip = subject.src_ip, dst_ip = subject.dst_ip, process_name = subject.process_name;
    const std::uint16_t dst_port = subject.dst_port;
    ThreatIntelOutcome out;
    if (intel.decoys) {
        if (auto decoy = find_decoy_hit(*intel.decoys, dst_ip, dst_port)) {
            out.decoy_hit = true;
            detectors::DetectorHit hit;
            // The decoy's id is part of the key, so two decoys touched at the same address and
            // port stay apart.
            hit.dedupe_key = fmt::format("decoy|{}|{}|{}", dst_ip, dst_port, decoy->id);
            hit.category = models::ThreatCategory::Honeytoken;
            hit.severity = models::Severity::Critical;
            hit.message = fmt::format("Leurre déclenché : {}", decoy->label);
            hit.indicator = decoy->value;
            hit.src_ip = std::string(src_ip);
            hit.dst_ip = std::string(dst_ip);
            hit.dst_port = dst_port;
            hit.protocol = std::string(subject.protocol);
            hit.process_name = std::string(process_name);
            hit.pid = subject.pid;
            hit.bytes = subject.bytes;
            raise_behavioral_alert(with, hit);
        }
    }

    // Outcome so far is kept: a decoy hit is still reported to the caller when the address is
    // missing or not public.
    if (!address || !detectors::is_public_address(*address)) return out;

    const EnrichmentSources& sources = with.enrichment;
    VpnEnrichment vpn;
    if (sources.vpn) {
        // The VPN result is logged even when no indicator matches; it is also kept for the log
        // line, the event and the row of a later match.
        if (auto found = sources.vpn->check_per_packet(*address)) {
            vpn.is_vpn = true;
            vpn.provider = std::move(found->provider);
            vpn.source = std::move(found->source);
            CVT_WARN(LOG_TARGET, "🔒 VPN détecté: {} -> {} via {} (source: {})", src_ip, dst_ip, *vpn.provider,
                     *vpn.source);
        }
    }

    if (!intel.iocs) return out;
    const auto match = intel.iocs->lookup_per_packet(*address);
    if (!match) return out;
    // Asked only after a real match, so packets without one leave no key in the deduplicator. A
    // repeat returns here, before any log line, event, row or AbuseIPDB task, and leaves the
    // indicator flag false.
    if (!intel.threat_intel_alert_times->admit(threat_intel_dedupe_key(dst_ip, process_name, *match),
                                               with.clocks.now()))
        return out;
    out.indicator_match = true;

    const std::string category(models::to_text(match->category));
    // Must stay above the move of the VPN result into the enrichment below, since this line still
    // reads the provider.
    CVT_WARN(LOG_TARGET, "{}", threat_detected_log_text(src_ip, dst_ip, *match, process_name, vpn.provider));

    const AlertOutlets& to = with.outlets;
    if (intel.abuse)
        spawn_detached(to.executor,
                       abuseipdb_report_task(std::string(dst_ip), category, std::string(process_name), intel.abuse));

    // GeoIP has no effect of its own, so it is asked only for addresses that matched.
    AlertEnrichment enrichment;
    // The location and the baseline have to be filled before the anomaly score, which is computed
    // from the owner class and the baseline answer.
    enrichment.location = locate(sources.geoip.get(), asio_address(*address));
    enrichment.vpn = std::move(vpn);
    enrichment.baseline = baseline_of(sources.baseline.get(), process_name, dst_ip, dst_port, subject.protocol,
                                      with.clocks.wall_now());
    enrichment.anomaly_score = intel_anomaly_score(enrichment.baseline, enrichment.location.owner_class, process_name);
    to.publish(
        to_ws_event(threat_detected_event(sources.process_cache, subject, *match, enrichment, with.clocks.wall_now())));

    // The row is built and the write ticket taken here, on the calling thread, before the task is
    // spawned. The write is thus counted from the moment it is queued, not from when it starts.
    if (to.db) {
        spawn_detached(to.executor, insert_threat_alert_task(to.db, make_alert_row(subject, *match, enrichment),
                                                             alert_write_ticket(to.alert_writes.get())));
    }
    return out;
}

}  // namespace

ThreatIntelOutcome check_threat_intel(const AlertRaising& with, const IntelLookups& intel, const AlertSubject& packet) {
    std::optional<platform::IpAddress> address;
    if (const auto v4 = detectors::parse_ipv4(packet.dst_ip)) {
        // The parsed number has the first octet in its top byte: 0xC0A80101 gives 192, 168, 1, 1.
        address = platform::IpAddress::v4({static_cast<std::uint8_t>(*v4 >> 24), static_cast<std::uint8_t>(*v4 >> 16),
                                           static_cast<std::uint8_t>(*v4 >> 8), static_cast<std::uint8_t>(*v4)});
    } else if (const auto v6 = detectors::parse_ipv6(packet.dst_ip)) {
        address = platform::IpAddress::v6(*v6);
    }
    // The pointer refers to the local optional above, which is fine because the check finishes
    // before this function returns and keeps no pointer to it.
    return check(with, intel, packet, address ? &*address : nullptr);
}

ThreatIntelOutcome check_threat_intel(const AlertRaising& with, const IntelLookups& intel, const AlertSubject& packet,
                                      const platform::IpAddress& dst_address) {
    // No parsing and no null case here, so the address gate depends entirely on the caller's
    // address agreeing with the text.
    return check(with, intel, packet, &dst_address);
}

}  // namespace corvantide::capture::analysis
