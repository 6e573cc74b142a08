#include "capture/analysis/live_events.hpp"

#include "json/writer.hpp"

namespace corvantide::capture::analysis {

namespace {

std::chrono::sys_time<std::chrono::nanoseconds> nanos(std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

}  // namespace

std::string payload_json(const ThreatDetectedPayload& p) {
    json::Writer w = json::Writer::compact();
    json::ObjectWriter o(w, 27);
    o.field_str("process", p.process);
    o.field_str("command_line", p.command_line);
    o.field_u32("pid", p.pid);
    o.field_str("src_ip", p.src_ip);
    o.field_str("dst_ip", p.dst_ip);
    o.field_u16("dst_port", p.dst_port);
    o.field_str("protocol", p.protocol);
    o.field_str("category", p.category);
    o.field_str("severity", p.severity);
    o.field_opt_str("threat_name", p.threat_name);
    o.field_opt_str("source", p.source);
    o.field_u8("confidence", p.confidence);
    o.field_opt_str("actor", p.actor);
    o.field_opt_str("matched_cidr", p.matched_cidr);
    o.field_opt_str("country_code", p.country_code);
    o.field_opt_u32("asn", p.asn);
    o.field_opt_str("asn_org", p.asn_org);
    o.field_bool("trusted_vendor", p.trusted_vendor);
    o.field_bool("baseline_known", p.baseline_known);
    o.field_opt_i64("baseline_age_days", p.baseline_age_days);
    o.field_f32("baseline_freshness", p.baseline_freshness);
    o.field_u8("anomaly_score", p.anomaly_score);
    o.field_opt_u8("abuseipdb_score", p.abuseipdb_score);
    o.field_bool("is_vpn", p.is_vpn);
    o.field_opt_str("vpn_provider", p.vpn_provider);
    o.field_opt_str("vpn_source", p.vpn_source);
    o.field_datetime("timestamp", nanos(p.timestamp));
    o.end();
    return w.take();
}

std::string payload_json(const NewConnectionPayload& p) {
    json::Writer w = json::Writer::compact();
    json::ObjectWriter o(w, 17);
    o.field_str("process", p.process);
    o.field_str("command_line", p.command_line);
    o.field_str("src_ip", p.src_ip);
    o.field_str("dst_ip", p.dst_ip);
    o.field_u16("src_port", p.src_port);
    o.field_u16("dst_port", p.dst_port);
    o.field_str("protocol", p.protocol);
    o.field_str("direction", p.direction);
    o.field_opt_str("country_code", p.country_code);
    o.field_opt_str("city", p.city);
    o.field_opt_f64("latitude", p.latitude);
    o.field_opt_f64("longitude", p.longitude);
    o.field_u64("bytes_sent", p.bytes_sent);
    o.field_u64("bytes_recv", p.bytes_recv);
    o.field_bool("is_vpn", p.is_vpn);
    o.field_opt_str("vpn_provider", p.vpn_provider);
    o.field_datetime("timestamp", nanos(p.timestamp));
    o.end();
    return w.take();
}

models::WsEvent to_ws_event(const ThreatDetectedPayload& payload) {
    return models::WsEvent{"ThreatDetected", payload_json(payload)};
}

models::WsEvent to_ws_event(const NewConnectionPayload& payload) {
    return models::WsEvent{"NewConnection", payload_json(payload)};
}

}  // namespace corvantide::capture::analysis
