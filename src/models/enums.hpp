#pragma once

// The agent's closed sets of values. Each value is one byte holding its position in declaration
// order; every set has a name (its JSON text), and some have further texts for the database,
// logs, display or particular requests.
//
//   to_text(v)                    the name: JSON, database and, unless noted, logs
//   enum_names<E>()               all names in declaration order (what the JSON reader matches)
//   from_name<E>(text)            exact match of a name, or none
//   severity_from_stored(text)    lenient reading of stored columns: never fails
//   threat_category_from_stored(text)
//   read_value(reader, e)         JSON: the name as a string, or {"Name":null}; exact match
//   write_value(writer, e)        JSON: the name as a string (an absent optional one is null)
//
// Severity is ordered by position: Critical > High > Medium > Low, so plain comparisons work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace corvantide::models {

enum class Severity : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

enum class ThreatCategory : std::uint8_t {
    MalwareC2 = 0,
    Botnet,
    Scanner,
    Spam,
    Phishing,
    TorExit,
    Compromised,
    Whitelisted,
    PortScan,
    ClosedPortProbe,
    BeaconC2,
    DgaDomain,
    Exfiltration,
    DnsTunneling,
    LivingOffTheLand,
    ReverseShell,
    NewlyRegisteredDomain,
    BruteForce,
    Flood,
    LateralMovement,
    ArpSpoofing,
    HttpAnomaly,
    Cryptomining,
    AnomalousBehavior,
    Honeytoken,
    Unknown,  // what a stored category outside the set reads as; written back as "unknown"
};

enum class ProfileKind : std::uint8_t { Domestic = 0, Server, Research };

enum class AnalysisLevel : std::uint8_t { Low = 0, Medium, High };

enum class AppClassification : std::uint8_t {
    Unknown = 0,
    Safe,
    Browser,
    MediaPlayer,
    EmailClient,
    SystemService,
    Suspicious,
    Malware,
};

enum class BurstPattern : std::uint8_t { Unknown = 0, Regular, Sporadic, Burst, Continuous, Beaconing };

enum class FirewallDecision : std::uint8_t { Allow = 0, Block, AlwaysAllow, AlwaysBlock };

enum class FirewallAlertKind : std::uint8_t {
    NewProcess = 0,
    SuspiciousBehavior,
    HighUpload,
    UnknownDestination,
    BlockedCountry,
};

enum class IntegrityStatus : std::uint8_t { Ok = 0, Warning, Critical, NotImplemented, NotApplicable };

enum class DecoyKind : std::uint8_t { Port = 0, Host, Account, File, Share };

namespace detail {
inline constexpr std::array<std::string_view, 4> severity_names{"low", "medium", "high", "critical"};
inline constexpr std::array<std::string_view, 26> threat_category_names{"malware_c2",
                                                                        "botnet",
                                                                        "scanner",
                                                                        "spam",
                                                                        "phishing",
                                                                        "tor_exit",
                                                                        "compromised",
                                                                        "whitelisted",
                                                                        "port_scan",
                                                                        "closed_port_probe",
                                                                        "beacon_c2",
                                                                        "dga_domain",
                                                                        "exfiltration",
                                                                        "dns_tunneling",
                                                                        "living_off_the_land",
                                                                        "reverse_shell",
                                                                        "newly_registered_domain",
                                                                        "brute_force",
                                                                        "flood",
                                                                        "lateral_movement",
                                                                        "arp_spoofing",
                                                                        "http_anomaly",
                                                                        "cryptomining",
                                                                        "anomalous_behavior",
                                                                        "honeytoken",
                                                                        "unknown"};
inline constexpr std::array<std::string_view, 26> threat_category_debug_names{"MalwareC2",
                                                                              "Botnet",
                                                                              "Scanner",
                                                                              "Spam",
                                                                              "Phishing",
                                                                              "TorExit",
                                                                              "Compromised",
                                                                              "Whitelisted",
                                                                              "PortScan",
                                                                              "ClosedPortProbe",
                                                                              "BeaconC2",
                                                                              "DgaDomain",
                                                                              "Exfiltration",
                                                                              "DnsTunneling",
                                                                              "LivingOffTheLand",
                                                                              "ReverseShell",
                                                                              "NewlyRegisteredDomain",
                                                                              "BruteForce",
                                                                              "Flood",
                                                                              "LateralMovement",
                                                                              "ArpSpoofing",
                                                                              "HttpAnomaly",
                                                                              "Cryptomining",
                                                                              "AnomalousBehavior",
                                                                              "Honeytoken",
                                                                              "Unknown"};
inline constexpr std::array<std::string_view, 3> profile_kind_names{"Domestic", "Server", "Research"};
inline constexpr std::array<std::string_view, 3> profile_kind_setup_names{"domestic", "server", "research"};
inline constexpr std::array<std::string_view, 3> analysis_level_names{"Low", "Medium", "High"};
inline constexpr std::array<std::string_view, 3> analysis_level_lower_names{"low", "medium", "high"};
inline constexpr std::array<std::string_view, 8> app_classification_names{
    "Unknown", "Safe", "Browser", "MediaPlayer", "EmailClient", "SystemService", "Suspicious", "Malware"};
inline constexpr std::array<std::string_view, 6> burst_pattern_names{"Unknown", "Regular",    "Sporadic",
                                                                     "Burst",   "Continuous", "Beaconing"};
inline constexpr std::array<std::string_view, 4> firewall_decision_names{"Allow", "Block", "AlwaysAllow",
                                                                         "AlwaysBlock"};
inline constexpr std::array<std::string_view, 4> firewall_decision_request_names{"allow", "block", "always_allow",
                                                                                 "always_block"};
inline constexpr std::array<std::string_view, 5> firewall_alert_kind_names{
    "NewProcess", "SuspiciousBehavior", "HighUpload", "UnknownDestination", "BlockedCountry"};
inline constexpr std::array<std::string_view, 5> integrity_status_names{"ok", "warning", "critical", "not_implemented",
                                                                        "not_applicable"};
inline constexpr std::array<std::string_view, 5> decoy_kind_names{"port", "host", "account", "file", "share"};

template <class E>
struct Names;
template <>
struct Names<Severity> {
    static constexpr auto& value = severity_names;
};
template <>
struct Names<ThreatCategory> {
    static constexpr auto& value = threat_category_names;
};
template <>
struct Names<ProfileKind> {
    static constexpr auto& value = profile_kind_names;
};
template <>
struct Names<AnalysisLevel> {
    static constexpr auto& value = analysis_level_names;
};
template <>
struct Names<AppClassification> {
    static constexpr auto& value = app_classification_names;
};
template <>
struct Names<BurstPattern> {
    static constexpr auto& value = burst_pattern_names;
};
template <>
struct Names<FirewallDecision> {
    static constexpr auto& value = firewall_decision_names;
};
template <>
struct Names<FirewallAlertKind> {
    static constexpr auto& value = firewall_alert_kind_names;
};
template <>
struct Names<IntegrityStatus> {
    static constexpr auto& value = integrity_status_names;
};
template <>
struct Names<DecoyKind> {
    static constexpr auto& value = decoy_kind_names;
};

template <std::size_t N>
constexpr std::optional<std::size_t> find_exact(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return i;
    }
    return std::nullopt;
}
}  // namespace detail

template <class E>
concept NamedEnum = requires { detail::Names<E>::value; };

// The set's names in declaration order.
template <NamedEnum E>
constexpr std::span<const std::string_view> enum_names() {
    return detail::Names<E>::value;
}

template <NamedEnum E>
constexpr std::size_t enum_count() {
    return detail::Names<E>::value.size();
}

// The name of a value; total over the set.
template <NamedEnum E>
constexpr std::string_view to_text(E value) {
    return detail::Names<E>::value[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match of a name.
template <NamedEnum E>
constexpr std::optional<E> from_name(std::string_view text) {
    if (auto i = detail::find_exact(detail::Names<E>::value, text)) return static_cast<E>(*i);
    return std::nullopt;
}

// A value from its position, when the position is inside the set.
template <NamedEnum E>
constexpr std::optional<E> from_position(std::uint8_t position) {
    if (position < enum_count<E>()) return static_cast<E>(position);
    return std::nullopt;
}

// "one of `a`, `b`, `c`": the expected part of the JSON reader's unknown-variant message.
std::string expected_one_of(std::span<const std::string_view> names);

// Stored texts (threat_intel columns): never fail. NULL or unreadable columns are passed as
// std::nullopt and read like any text outside the set.
Severity severity_from_stored(std::optional<std::string_view> text) noexcept;
ThreatCategory threat_category_from_stored(std::optional<std::string_view> text) noexcept;

// The form used where a category is shown without its text form (the world-map view).
constexpr std::string_view debug_text(ThreatCategory value) {
    return detail::threat_category_debug_names[static_cast<std::size_t>(value)];
}

// Lower-case forms: profile kinds in the first-run setup request, analysis levels in logs and
// the analysis-level view, firewall decisions in the resolving request.
constexpr std::string_view setup_text(ProfileKind value) {
    return detail::profile_kind_setup_names[static_cast<std::size_t>(value)];
}
constexpr std::string_view lower_text(AnalysisLevel value) {
    return detail::analysis_level_lower_names[static_cast<std::size_t>(value)];
}
constexpr std::string_view request_text(FirewallDecision value) {
    return detail::firewall_decision_request_names[static_cast<std::size_t>(value)];
}

// The analysis-level request: ASCII letters compared without case. A text outside the set gives
// the error "niveau invalide: {text} (attendu: low/medium/high)" with the text as given.
core::Result<AnalysisLevel> analysis_level_from_request(std::string_view text);

// The setup request: exact lower-case names only ("Domestic" is refused).
std::optional<ProfileKind> profile_kind_from_setup(std::string_view text) noexcept;

// The resolving request of a firewall alert: exact request texts only ("Allow" is refused).
std::optional<FirewallDecision> firewall_decision_from_request(std::string_view text) noexcept;

// JSON enumeration values (record fields of these types read through json/record.hpp).
template <NamedEnum E>
core::Status read_value(json::Reader& reader, E& out) {
    auto index = reader.read_variant(enum_names<E>());
    if (!index) return std::unexpected(index.error());
    out = static_cast<E>(*index);
    return {};
}

template <NamedEnum E>
void write_value(json::Writer& writer, E value) {
    writer.string(to_text(value));
}

template <NamedEnum E>
void write_value(json::Writer& writer, std::optional<E> value) {
    value ? writer.string(to_text(*value)) : writer.null();
}

}  // namespace corvantide::models
