#pragma once

// The live event that capture and detection publish to every connected dashboard. Each variant's
// payload members are written in declaration order, every member always present (absent optional
// values as null).
//
// FirewallAlert and CommunityAlert carry the whole records of the firewall manager and of the sync
// exchange; they are declared here with exactly the members their JSON forms hold, so that the live
// feed does not depend on those modules (no component publishes either variant).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "models/enums.hpp"

namespace corvantide::json {
class Writer;
}

namespace corvantide::models {

struct NewConnectionEvent {
    std::string process;
    std::string command_line;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string direction;
    std::optional<std::string> country_code;
    std::optional<std::string> city;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;
    core::SysNanos timestamp{};
};

struct AppStatsUpdateEvent {
    std::string process;
    std::string command_line;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    double risk_score = 0.0;
    core::SysNanos timestamp{};
};

struct HistoryPointEvent {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    core::SysNanos ts{};
};

struct FirewallAlertEvent {
    std::string id;
    FirewallAlertKind kind = FirewallAlertKind::NewProcess;
    std::string process;
    std::string exe_path;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string message;
    core::SysNanos timestamp{};
    std::uint64_t timeout_secs = 0;
    bool resolved = false;
    std::optional<FirewallDecision> decision;
};

struct SignatureUpdatedEvent {
    std::string app_name;
    float confidence = 0.0f;
    float risk_score = 0.0f;
    std::string classification;
};

struct CommunityAlertEvent {
    std::string severity;
    std::string message;
    std::optional<std::string> app_name;
    std::uint32_t seen_by_n_clients = 0;
};

struct ThreatDetectedEvent {
    std::string process;
    std::string command_line;
    std::uint32_t pid = 0;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string category;  // a ThreatCategory name
    std::string severity;  // a Severity name
    std::optional<std::string> threat_name;
    std::optional<std::string> source;
    std::uint8_t confidence = 0;
    std::optional<std::string> actor;
    std::optional<std::string> matched_cidr;
    std::optional<std::string> country_code;
    std::optional<std::uint32_t> asn;
    std::optional<std::string> asn_org;
    bool trusted_vendor = false;
    bool baseline_known = false;
    std::optional<std::int64_t> baseline_age_days;
    float baseline_freshness = 0.0f;
    std::uint8_t anomaly_score = 0;
    std::optional<std::uint8_t> abuseipdb_score;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;
    std::optional<std::string> vpn_source;
    core::SysNanos timestamp{};
};

struct HeartbeatEvent {
    core::SysNanos ts{};
};

// In declaration order: the index of the variant is its position in the live event's type.
using WsEventPayload = std::variant<NewConnectionEvent, AppStatsUpdateEvent, HistoryPointEvent, FirewallAlertEvent,
                                    SignatureUpdatedEvent, CommunityAlertEvent, ThreatDetectedEvent, HeartbeatEvent>;

struct WsEvent {
    WsEventPayload payload;

    WsEvent() = default;
    template <class P>
        requires std::is_constructible_v<WsEventPayload, P&&>
    WsEvent(P&& p) : payload(std::forward<P>(p)) {}  // NOLINT: an event is its payload
};

// "NewConnection", "AppStatsUpdate", "history_point", "FirewallAlert", "SignatureUpdated",
// "CommunityAlert", "ThreatDetected", "Heartbeat".
std::string_view ws_event_type(const WsEvent& event) noexcept;

// The alert's object alone, its eleven keys in record order, as the firewall alert listing writes it.
void write_firewall_alert(json::Writer& w, const FirewallAlertEvent& alert);

// The compact JSON text {"type":"...","data":{...}}.
core::Result<std::string> ws_event_json(const WsEvent& event);

}  // namespace corvantide::models
