#pragma once

// Alerts: the record stored as one row of `threat_alerts`, and the alert handed to notifications.

#include <cstdint>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "models/enums.hpp"

namespace corvantide::models {

// What the alert writers hand to the store: the endpoints and process, the match that raised it
// (category, severity, name, source, confidence, actor, matched entry) and its enrichment. The
// store adds the time, the anomaly score and whether the baseline knew the destination.
struct ThreatAlert {
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string process_name;
    std::uint32_t process_pid = 0;
    ThreatCategory category = ThreatCategory::Unknown;
    Severity severity = Severity::Medium;
    std::optional<std::string> threat_name;
    std::string source;
    std::uint8_t confidence = 0;
    std::optional<std::string> actor;
    std::string matched_cidr;
    std::optional<std::string> country_code;
    std::optional<std::uint32_t> asn;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;
    std::optional<std::uint8_t> abuseipdb_score;
    std::uint64_t bytes = 0;

    friend bool operator==(const ThreatAlert&, const ThreatAlert&) = default;
};

// base + min(confidence / divisor, cap) with the rule of the severity: low 10/10/20, medium
// 30/5/30, high 60/5/30, critical 90/10/10; so a higher severity never scores below a lower one.
std::uint8_t alert_anomaly_score(Severity severity, std::uint8_t confidence) noexcept;

// The alert handed to notifications; written whole as the webhook body.
struct AlertNotification {
    std::string alert_id;
    std::string timestamp;
    std::string severity;
    std::string category;
    std::optional<std::string> threat_name;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string process;
    std::int64_t anomaly_score = 0;
    std::optional<std::string> country_code;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;

    friend bool operator==(const AlertNotification&, const AlertNotification&) = default;
};

// The fourteen members in field order.
void write_value(json::Writer& w, const AlertNotification& alert);
std::string serialize(const AlertNotification& alert);

}  // namespace corvantide::models
