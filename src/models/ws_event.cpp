/*
 * Turns a live event into the JSON text sent to dashboards. ws_event_json writes an envelope with
 * the type name and the data; the name comes from a table indexed by the variant's position, and
 * std::visit picks the write_data overload for the payload held. Adding an event therefore means a
 * new variant alternative, a name at the same position and a write_data overload. The firewall
 * alert writer is also offered on its own, so that a listing and the live feed share one form.
 */
#include "models/ws_event.hpp"

#include <array>

#include "json/writer.hpp"

namespace corvantide::models {

namespace {

// Must stay in the order of WsEventPayload's alternatives: a HistoryPointEvent has index 2 and so
// takes "history_point". The compiler does not notice two swapped names; events would just go out
// under the wrong type. The spelling, mixed case style included, is what clients receive.
constexpr std::array<std::string_view, 8> kTypeNames{
    "NewConnection",    "AppStatsUpdate", "history_point",  "FirewallAlert",
    "SignatureUpdated", "CommunityAlert", "ThreatDetected", "Heartbeat",
};

// Each write_data overload writes one complete object and closes it, because the envelope expects
// exactly one value after its "data" key.
void write_data(json::Writer& w, const NewConnectionEvent& e) {
    json::ObjectWriter o(w);
    o.field_str("process", e.process);
    o.field_str("command_line", e.command_line);
    o.field_str("src_ip", e.src_ip);
    o.field_str("dst_ip", e.dst_ip);
    o.field_u16("src_port", e.src_port);
    o.field_u16("dst_port", e.dst_port);
    o.field_str("protocol", e.protocol);
    o.field_str("direction", e.direction);
    o.field_opt_str("country_code", e.country_code);
    o.field_opt_str("city", e.city);
    // Coordinates that are not known go out as null, which keeps them distinct from a real
    // position at 0, 0.
    o.field_opt_f64("latitude", e.latitude);
    o.field_opt_f64("longitude", e.longitude);
    o.field_u64("bytes_sent", e.bytes_sent);
    o.field_u64("bytes_recv", e.bytes_recv);
    o.field_bool("is_vpn", e.is_vpn);
    o.field_opt_str("vpn_provider", e.vpn_provider);
    o.field_datetime("timestamp", e.timestamp);
    o.end();
}

void write_data(json::Writer& w, const AppStatsUpdateEvent& e) {
    json::ObjectWriter o(w);
    o.field_str("process", e.process);
    o.field_str("command_line", e.command_line);
    o.field_u64("bytes_sent", e.bytes_sent);
    o.field_u64("bytes_recv", e.bytes_recv);
    o.field_f64("risk_score", e.risk_score);
    o.field_datetime("timestamp", e.timestamp);
    o.end();
}

// The time key is "ts" here and in the heartbeat, but "timestamp" in the other events that carry a
// time.
void write_data(json::Writer& w, const HistoryPointEvent& e) {
    json::ObjectWriter o(w);
    o.field_u64("up", e.up);
    o.field_u64("down", e.down);
    o.field_datetime("ts", e.ts);
    o.end();
}

// Also the form used by write_firewall_alert, so a change to these keys reaches the alert listing
// as well as the live feed.
void write_data(json::Writer& w, const FirewallAlertEvent& e) {
    json::ObjectWriter o(w);
    o.field_str("id", e.id);
    o.key("kind").string(to_text(e.kind));
    o.field_str("process", e.process);
    o.field_str("exe_path", e.exe_path);
    o.field_str("dst_ip", e.dst_ip);
    o.field_u16("dst_port", e.dst_port);
    o.field_str("message", e.message);
    o.field_datetime("timestamp", e.timestamp);
    o.field_u64("timeout_secs", e.timeout_secs);
    o.field_bool("resolved", e.resolved);
    // An alert still without a decision keeps the key with null, so the object has the same eleven
    // keys whether or not one was made.
    if (e.decision) {
        o.key("decision").string(to_text(*e.decision));
    } else {
        o.field_null("decision");
    }
    o.end();
}

// Carries no time of its own, and neither does the community alert.
void write_data(json::Writer& w, const SignatureUpdatedEvent& e) {
    json::ObjectWriter o(w);
    o.field_str("app_name", e.app_name);
    o.field_f32("confidence", e.confidence);
    o.field_f32("risk_score", e.risk_score);
    o.field_str("classification", e.classification);
    o.end();
}

void write_data(json::Writer& w, const CommunityAlertEvent& e) {
    json::ObjectWriter o(w);
    o.field_str("severity", e.severity);
    o.field_str("message", e.message);
    o.field_opt_str("app_name", e.app_name);
    o.field_u32("seen_by_n_clients", e.seen_by_n_clients);
    o.end();
}

// The category and severity are already text in this event, unlike the enums of the firewall
// alert, so they are written as they stand and the publisher must fill in the proper names.
void write_data(json::Writer& w, const ThreatDetectedEvent& e) {
    json::ObjectWriter o(w);
    o.field_str("process", e.process);
    o.field_str("command_line", e.command_line);
    o.field_u32("pid", e.pid);
    o.field_str("src_ip", e.src_ip);
    o.field_str("dst_ip", e.dst_ip);
    o.field_u16("dst_port", e.dst_port);
    o.field_str("protocol", e.protocol);
    o.field_str("category", e.category);
    o.field_str("severity", e.severity);
    o.field_opt_str("threat_name", e.threat_name);
    o.field_opt_str("source", e.source);
    o.field_u8("confidence", e.confidence);
    o.field_opt_str("actor", e.actor);
    o.field_opt_str("matched_cidr", e.matched_cidr);
    o.field_opt_str("country_code", e.country_code);
    o.field_opt_u32("asn", e.asn);
    o.field_opt_str("asn_org", e.asn_org);
    o.field_bool("trusted_vendor", e.trusted_vendor);
    o.field_bool("baseline_known", e.baseline_known);
    // Null means that no age is given, which differs from an age of 0 days.
    o.field_opt_i64("baseline_age_days", e.baseline_age_days);
    o.field_f32("baseline_freshness", e.baseline_freshness);
    o.field_u8("anomaly_score", e.anomaly_score);
    o.field_opt_u8("abuseipdb_score", e.abuseipdb_score);
    o.field_bool("is_vpn", e.is_vpn);
    o.field_opt_str("vpn_provider", e.vpn_provider);
    o.field_opt_str("vpn_source", e.vpn_source);
    o.field_datetime("timestamp", e.timestamp);
    o.end();
}

void write_data(json::Writer& w, const HeartbeatEvent& e) {
    json::ObjectWriter o(w);
    o.field_datetime("ts", e.ts);
    o.end();
}

}  // namespace

// Gives other modules access to the overload above, which is local to this source. It does not
// check the writer's status; that is left to the caller who owns the writer.
void write_firewall_alert(json::Writer& w, const FirewallAlertEvent& alert) { write_data(w, alert); }

// The view points into the static table, so it stays valid after the event is gone.
std::string_view ws_event_type(const WsEvent& event) noexcept { return kTypeNames[event.payload.index()]; }

// The envelope stays open while the payload's object is written into the same writer, so the order
// is fixed: type, the "data" key, the payload, then the closing end().
core::Result<std::string> ws_event_json(const WsEvent& event) {
    auto w = json::Writer::compact();
    json::ObjectWriter o(w);
    o.field_str("type", ws_event_type(event));
    o.key("data");
    // The generic lambda resolves to the matching overload at compile time, so an alternative
    // without a write_data does not build.
    std::visit([&](const auto& payload) { write_data(w, payload); }, event.payload);
    o.end();
    // The individual writes are not checked; the writer's status is asked once, after the last of
    // them and before the text is taken, so a failed event returns the error and no partial text.
    if (auto s = w.status(); !s) return std::unexpected(s.error());
    return w.take();
}

}  // namespace corvantide::models
