#include "capture/analysis/alerting.hpp"

#include <fmt/format.h>

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/alert_tasks.hpp"
#include "capture/analysis/live_events.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/suppression.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {

namespace {

constexpr std::string_view LOG_TARGET = "corvantide_agent::capture";
constexpr std::string_view BEHAVIORAL_SOURCE = "behavioral";
constexpr std::uint8_t BEHAVIORAL_CONFIDENCE = 90;

threat_intel::ThreatMatch behavioral_match(const detectors::DetectorHit& alert) {
    threat_intel::ThreatMatch match;
    match.ip = alert.indicator;
    match.matched_cidr = alert.indicator;
    match.source = std::string(BEHAVIORAL_SOURCE);
    match.threat_name = alert.message;
    match.severity = alert.severity;
    match.category = alert.category;
    match.confidence = BEHAVIORAL_CONFIDENCE;
    return match;
}

}  // namespace

std::string behavioral_alert_log_text(const detectors::DetectorHit& a) {
    return fmt::format("🛡️  Behavioral alert [{}/{}] {} proc={} {} -> {}:{}", models::to_text(a.category),
                       models::to_text(a.severity), a.message, a.process_name, a.src_ip, a.dst_ip, a.dst_port);
}

std::string alert_pcap_tag(models::ThreatCategory category, const std::string& dst_ip, std::uint16_t dst_port) {
    return fmt::format("{}_{}_{}", models::to_text(category), dst_ip, dst_port);
}

RaisedAlert raise_behavioral_alert(PacketContext& ctx, const detectors::DetectorHit& a) {
    RaisedAlert out;
    const detectors::Instant now = ctx.now();
    if (!ctx.detectors || !ctx.detectors->behavioral_alert_times.admit(a.dedupe_key, now)) return out;

    if (detectors::check_suppression(a.category, a.dst_ip, a.dst_port).suppressed()) {
        out.fate = AlertFate::Suppressed;
        return out;
    }
    out.fate = AlertFate::Raised;
    CVT_WARN(LOG_TARGET, "{}", behavioral_alert_log_text(a));

    const threat_intel::ThreatMatch match = behavioral_match(a);
    const LocationEnrichment location = locate(ctx, a.dst_ip);
    const VpnEnrichment vpn = check_vpn(ctx, a.src_ip);
    const BaselineAnswer baseline = baseline_of(ctx, a.process_name, a.dst_ip, a.dst_port, a.protocol);
    out.anomaly_score = behavioral_anomaly_score(baseline, location.owner_class, a.process_name, a.category);

    const auto wall = ctx.wall_now();
    ThreatDetectedPayload event;
    event.process = a.process_name;
    event.command_line = command_line_of(ctx, a.pid);
    event.pid = a.pid;
    event.src_ip = a.src_ip;
    event.dst_ip = a.dst_ip;
    event.dst_port = a.dst_port;
    event.protocol = a.protocol;
    event.category = std::string(models::to_text(a.category));
    event.severity = std::string(models::to_text(a.severity));
    event.threat_name = a.message;
    event.source = std::string(BEHAVIORAL_SOURCE);
    event.confidence = BEHAVIORAL_CONFIDENCE;
    event.matched_cidr = a.indicator;
    event.country_code = location.country_code;
    event.asn = location.asn;
    event.asn_org = location.asn_org;
    event.trusted_vendor = location.trusted_vendor();
    event.baseline_known = baseline.known;
    event.baseline_age_days = baseline.age_days;
    event.baseline_freshness = baseline.freshness;
    event.anomaly_score = out.anomaly_score;
    event.abuseipdb_score = a.abuseipdb_score;
    event.is_vpn = vpn.is_vpn;
    event.vpn_provider = vpn.provider;
    event.vpn_source = vpn.source;
    event.timestamp = wall;
    ctx.publish(to_ws_event(event));

    if (ctx.db) {
        AlertRowEnrichment enrichment{location.country_code, location.asn, vpn.is_vpn, vpn.provider, a.abuseipdb_score};
        spawn_detached(ctx.executor,
                       insert_behavioral_alert_task(ctx.db, make_alert_row(a.src_ip, a.dst_ip, a.dst_port, a.protocol,
                                                                           a.process_name, a.pid, a.bytes, match,
                                                                           enrichment),
                                                                    alert_write_ticket(ctx)));
    }

    if (a.severity != models::Severity::High && a.severity != models::Severity::Critical) return out;

    if (ctx.pcap) {
        out.pcap_path = ctx.pcap->save_to_file(alert_pcap_tag(a.category, a.dst_ip, a.dst_port), wall);
        if (out.pcap_path) CVT_INFO(LOG_TARGET, "📦 PCAP captured for alert: {}", *out.pcap_path);
    }

    if (ctx.notifier) {
        const auto stamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(wall);
        models::AlertNotification note;
        note.alert_id = fmt::format("{}-{}-{}", a.dst_ip, a.dst_port,
                                    std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
        note.timestamp = core::rfc3339_db(stamp);
        note.severity = a.severity == models::Severity::Critical ? "critical" : "high";
        note.category = std::string(models::to_text(a.category));
        note.threat_name = a.message;
        note.src_ip = a.src_ip;
        note.dst_ip = a.dst_ip;
        note.dst_port = a.dst_port;
        note.protocol = a.protocol;
        note.process = a.process_name;
        note.anomaly_score = out.anomaly_score;
        note.country_code = location.country_code;
        note.is_vpn = vpn.is_vpn;
        note.vpn_provider = vpn.provider;
        ctx.notifier->notify(std::move(note));
        out.notified = true;
    }
    return out;
}

}  // namespace corvantide::capture::analysis
