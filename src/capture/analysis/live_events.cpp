#include "capture/analysis/live_events.hpp"

namespace corvantide::capture::analysis {

namespace {

std::chrono::sys_time<std::chrono::nanoseconds> nanos(std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

}  // namespace

models::WsEvent to_ws_event(const ThreatDetectedPayload& p) {
    models::ThreatDetectedEvent e;
    e.process = p.process;
    e.command_line = p.command_line;
    e.pid = p.pid;
    e.src_ip = p.src_ip;
    e.dst_ip = p.dst_ip;
    e.dst_port = p.dst_port;
    e.protocol = p.protocol;
    e.category = p.category;
    e.severity = p.severity;
    e.threat_name = p.threat_name;
    e.source = p.source;
    e.confidence = p.confidence;
    e.actor = p.actor;
    e.matched_cidr = p.matched_cidr;
    e.country_code = p.country_code;
    e.asn = p.asn;
    e.asn_org = p.asn_org;
    e.trusted_vendor = p.trusted_vendor;
    e.baseline_known = p.baseline_known;
    e.baseline_age_days = p.baseline_age_days;
    e.baseline_freshness = p.baseline_freshness;
    e.anomaly_score = p.anomaly_score;
    e.abuseipdb_score = p.abuseipdb_score;
    e.is_vpn = p.is_vpn;
    e.vpn_provider = p.vpn_provider;
    e.vpn_source = p.vpn_source;
    e.timestamp = nanos(p.timestamp);
    return models::WsEvent(std::move(e));
}

models::WsEvent to_ws_event(const NewConnectionPayload& p) {
    models::NewConnectionEvent e;
    e.process = p.process;
    e.command_line = p.command_line;
    e.src_ip = p.src_ip;
    e.dst_ip = p.dst_ip;
    e.src_port = p.src_port;
    e.dst_port = p.dst_port;
    e.protocol = p.protocol;
    e.direction = p.direction;
    e.country_code = p.country_code;
    e.city = p.city;
    e.latitude = p.latitude;
    e.longitude = p.longitude;
    e.bytes_sent = p.bytes_sent;
    e.bytes_recv = p.bytes_recv;
    e.is_vpn = p.is_vpn;
    e.vpn_provider = p.vpn_provider;
    e.timestamp = nanos(p.timestamp);
    return models::WsEvent(std::move(e));
}

}  // namespace corvantide::capture::analysis
