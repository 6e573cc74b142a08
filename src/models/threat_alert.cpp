/*
 * Scores an alert from its severity and confidence, and writes the notification form of an alert
 * as compact JSON.
 */
#include "models/threat_alert.hpp"

#include <algorithm>

namespace corvantide::models {

std::uint8_t alert_anomaly_score(Severity severity, std::uint8_t confidence) noexcept {
    struct Rule {
        unsigned base, divisor, cap;
    };
    // Indexed by the numeric value of Severity, so the rows must follow the enumerators' order:
    // low, medium, high, critical.
    static constexpr Rule kRules[] = {{10, 10, 20}, {30, 5, 30}, {60, 5, 30}, {90, 10, 10}};
    const Rule& rule = kRules[static_cast<std::size_t>(severity)];
    // The division drops the remainder. High severity with confidence 85 gives 60 + min(17, 30) =
    // 77. The caps hold the result to 100 even for confidence 255, where critical gives 90 +
    // min(25, 10), so the narrowing cast loses nothing.
    return static_cast<std::uint8_t>(rule.base + std::min(confidence / rule.divisor, rule.cap));
}

// Member names and their order form the webhook body, so renaming one changes what receivers see.
void write_value(json::Writer& w, const AlertNotification& a) {
    json::ObjectWriter o(w);
    o.field_str("alert_id", a.alert_id);
    o.field_str("timestamp", a.timestamp);
    o.field_str("severity", a.severity);
    o.field_str("category", a.category);
    o.field_opt_str("threat_name", a.threat_name);
    o.field_str("src_ip", a.src_ip);
    o.field_str("dst_ip", a.dst_ip);
    o.field_u16("dst_port", a.dst_port);
    o.field_str("protocol", a.protocol);
    o.field_str("process", a.process);
    o.field_i64("anomaly_score", a.anomaly_score);
    o.field_opt_str("country_code", a.country_code);
    o.field_bool("is_vpn", a.is_vpn);
    o.field_opt_str("vpn_provider", a.vpn_provider);
    o.end();
}

std::string serialize(const AlertNotification& alert) {
    auto w = json::Writer::compact();
    write_value(w, alert);
    return w.take();
}

}  // namespace corvantide::models
