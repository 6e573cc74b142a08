/*
 * Turns one behavioural detector hit into an alert and sends it to the outlets. A hit must first
 * pass the dedupe gate and then the suppression rules; after that it is logged, enriched, scored,
 * published as a live event and, with a database, handed to a detached insert. Only high and
 * critical alerts go on to a packet capture and a notification. The result tells the caller how
 * far the hit came.
 */
#include "capture/analysis/alerting.hpp"

#include <fmt/format.h>

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/alert_tasks.hpp"
#include "capture/analysis/live_events.hpp"
#include "capture/detectors/suppression.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {

namespace {

constexpr std::string_view LOG_TARGET = "corvantide_agent::capture";
constexpr std::string_view kBehavioralSource = "behavioral";
constexpr std::uint8_t kBehavioralConfidence = 90;

// Gives a detector hit the shape of an indicator match, so that the event and row builders serve
// both kinds of alert. The indicator stands in both ip and matched_cidr, the confidence is a fixed
// 90, and the actor is left at its default.
threat_intel::ThreatMatch behavioral_match(const detectors::DetectorHit& alert) {
    threat_intel::ThreatMatch match;
    match.ip = alert.indicator;
    match.matched_cidr = alert.indicator;
    match.source = std::string(kBehavioralSource);
    match.threat_name = alert.message;
    match.severity = alert.severity;
    match.category = alert.category;
    match.confidence = kBehavioralConfidence;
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

RaisedAlert raise_behavioral_alert(const AlertRaising& with, const detectors::DetectorHit& a) {
    RaisedAlert out;
    const detectors::Instant now = with.clocks.now();
    // Without the admission table no behavioural alert is raised at all. The dedupe key is tested
    // before suppression, so a repeat that is refused here returns with the default fate even if a
    // suppression rule would also cover it.
    if (!with.behavioral_alert_times || !with.behavioral_alert_times->admit(a.dedupe_key, now)) return out;

    // Returning here skips the log line, the event and the row too; the fate in the result is the
    // only trace this function leaves of a suppressed hit.
    if (detectors::check_suppression(a.category, a.dst_ip, a.dst_port).suppressed()) {
        out.fate = AlertFate::Suppressed;
        return out;
    }
    out.fate = AlertFate::Raised;
    CVT_WARN(LOG_TARGET, "{}", behavioral_alert_log_text(a));

    const threat_intel::ThreatMatch match = behavioral_match(a);
    AlertEnrichment enrichment;
    const EnrichmentSources& sources = with.enrichment;
    // The two addresses differ on purpose: location and owner describe the destination, the VPN
    // check looks at the source.
    enrichment.location = locate(sources.geoip.get(), a.dst_ip);
    enrichment.vpn = check_vpn(sources.vpn.get(), a.src_ip);
    enrichment.baseline = baseline_of(sources.baseline.get(), a.process_name, a.dst_ip, a.dst_port, a.protocol,
                                      with.clocks.wall_now());
    // Needs the baseline and the owner class from the lines above. A first contact with an
    // unclassified owner by an ordinary process scores 30 + 10 + 0 = 40; a shell reaching a
    // trusted owner known for 10 days scores 0 - 15 + 20 = 5.
    enrichment.anomaly_score = behavioral_anomaly_score(enrichment.baseline, enrichment.location.owner_class,
                                                        a.process_name, a.category);
    enrichment.abuseipdb_score = a.abuseipdb_score;
    out.anomaly_score = enrichment.anomaly_score;

    // Read once, so the event, the capture and the notification of this alert carry the same time.
    const auto wall = with.clocks.wall_now();
    // The text members are views into the hit, so the subject must not outlive this call or be
    // handed to a task; the event and the row are built from it here.
    const AlertSubject subject{a.src_ip, a.dst_ip, a.dst_port, a.protocol, a.process_name, a.pid, a.bytes};
    const AlertOutlets& to = with.outlets;
    to.publish(to_ws_event(threat_detected_event(sources.process_cache, subject, match, enrichment, wall)));

    if (to.db) {
        // The row is built and the ticket taken as arguments, before the task is spawned, so the
        // write is counted even while it waits for the executor.
        spawn_detached(to.executor, insert_behavioral_alert_task(to.db, make_alert_row(subject, match, enrichment),
                                                                 alert_write_ticket(to.alert_writes.get())));
    }

    // Lower severities end here, already published and queued for storage, with no capture path
    // and notified left unset.
    if (a.severity != models::Severity::High && a.severity != models::Severity::Critical) return out;

    if (to.pcap) {
        // The save runs within this call, not as a task, and may yield no path; the alert then
        // goes on to the notifier all the same.
        out.pcap_path = to.pcap->save_to_file(alert_pcap_tag(a.category, a.dst_ip, a.dst_port), wall);
        if (out.pcap_path) CVT_INFO(LOG_TARGET, "📦 PCAP captured for alert: {}", *out.pcap_path);
    }

    if (to.notifier) {
        // The tick of the system clock differs between platforms, so the time is brought to
        // nanoseconds before it is formatted.
        const auto stamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(wall);
        models::AlertNotification note;
        // Destination, port and whole seconds since the epoch, cut off rather than rounded: 1500.9
        // s gives 1500. Alerts for the same destination and port within one second therefore share
        // an id.
        note.alert_id = fmt::format("{}-{}-{}", a.dst_ip, a.dst_port,
                                    std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
        note.timestamp = core::rfc3339_db(stamp);
        // The severity check above leaves two values, so whatever is not critical is high.
        note.severity = a.severity == models::Severity::Critical ? "critical" : "high";
        note.category = std::string(models::to_text(a.category));
        note.threat_name = a.message;
        note.src_ip = a.src_ip;
        note.dst_ip = a.dst_ip;
        note.dst_port = a.dst_port;
        note.protocol = a.protocol;
        note.process = a.process_name;
        note.anomaly_score = out.anomaly_score;
        note.country_code = enrichment.location.country_code;
        note.is_vpn = enrichment.vpn.is_vpn;
        note.vpn_provider = enrichment.vpn.provider;
        to.notifier->notify(std::move(note));
        // Means the note was handed to the notifier, not that it was delivered.
        out.notified = true;
    }
    return out;
}

}  // namespace corvantide::capture::analysis
