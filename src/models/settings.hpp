#pragma once

// The agent's settings records: the storage switches and the profile (both kept as JSON in the
// `config` table) and the notification settings (memory only), with their JSON forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/enums.hpp"

namespace corvantide::json {
class Reader;
class Writer;
}  // namespace corvantide::json

namespace corvantide::core {
template <class T>
class AsyncRwLock;
}

namespace corvantide::models {

struct StorageConfig {
    bool store_connections = true;
    bool store_app_stats = true;
    bool store_commands = true;
    bool store_traceroutes = true;
    bool store_community_alerts = true;
    bool store_threat_intel = true;
    bool store_threat_alerts = true;
    bool store_baseline = true;
    bool store_firewall_rules = true;

    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

inline constexpr std::array<std::string_view, 9> kStorageConfigFields{
    "store_connections",  "store_app_stats",     "store_commands", "store_traceroutes",    "store_community_alerts",
    "store_threat_intel", "store_threat_alerts", "store_baseline", "store_firewall_rules",
};

// The field's position for an exact, case-sensitive key; 9 for any other key (skip it).
std::size_t storage_config_field_index(std::string_view key) noexcept;

// The switch at a field position (0..8).
bool& storage_field(StorageConfig& config, std::size_t index);
bool storage_field(const StorageConfig& config, std::size_t index);

// Compact JSON, the nine keys in field order: the stored text and the API's answer.
std::string write_storage_config(const StorageConfig& config);
void write_value(json::Writer& writer, const StorageConfig& config);
// Object or array form; fails with the JSON reader's message on the first broken rule.
core::Result<StorageConfig> read_storage_config(std::string_view json);
core::Status read_value(json::Reader& reader, StorageConfig& out);

struct ProfileConfig {
    ProfileKind profile = ProfileKind::Domestic;
    bool firewall_enabled = true;
    bool stateful_mode = true;
    bool interactive_alerts = true;
    std::uint64_t alert_timeout_secs = 30;
    bool alert_default_block = true;
    bool sync_enabled = true;
    bool log_payload_entropy = true;
    std::vector<std::string> blocked_countries;
    std::uint64_t max_upload_alert_mb = 100;
    AnalysisLevel analysis_level = AnalysisLevel::Medium;
    // A secret: never logged, never answered; at rest only in protected form.
    std::optional<std::string> abuse_ipdb_api_key;

    friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};

// The profile as the agent shares it: behind one reader-writer lock that the API writes through.
using ProfileHandle = std::shared_ptr<core::AsyncRwLock<ProfileConfig>>;

inline constexpr std::array<std::string_view, 12> kProfileConfigFields{
    "profile",
    "firewall_enabled",
    "stateful_mode",
    "interactive_alerts",
    "alert_timeout_secs",
    "alert_default_block",
    "sync_enabled",
    "log_payload_entropy",
    "blocked_countries",
    "max_upload_alert_mb",
    "analysis_level",
    "abuse_ipdb_api_key",
};

// The field's number for an exact key (escapes already decoded); 12 for any other key.
std::size_t profile_config_field_index(std::string_view key) noexcept;

// Compact JSON, the twelve keys in declaration order. The key is written exactly as the record
// holds it: the stored text must be given a record whose key is already in protected form.
std::string write_profile_config(const ProfileConfig& config);
// Object or array form. The key comes back as it stands in the text (protected or not).
core::Result<ProfileConfig> read_profile_config(std::string_view json);
core::Status read_value(json::Reader& reader, ProfileConfig& out);

// Packets per sampled packet for a level: Low 100, Medium 10, High 1.
constexpr std::uint32_t sampling_ratio(AnalysisLevel level) noexcept {
    switch (level) {
        case AnalysisLevel::Low: return 100;
        case AnalysisLevel::Medium: return 10;
        case AnalysisLevel::High: return 1;
    }
    return 10;
}

// What a level costs, in the words of the settings answers.
constexpr std::string_view analysis_level_description(AnalysisLevel level) noexcept {
    switch (level) {
        case AnalysisLevel::Low: return "1 paquet sur 100 (<1% CPU)";
        case AnalysisLevel::Medium: return "1 paquet sur 10 (2-5% CPU)";
        case AnalysisLevel::High: return "tous les paquets (10-20% CPU)";
    }
    return "";
}

struct NotificationConfig {
    std::optional<std::string> webhook_url;
    // Secret values: never logged or answered.
    std::vector<std::pair<std::string, std::string>> webhook_headers;
    std::string min_severity = "high";
    std::vector<std::string> email_recipients;
    std::optional<std::string> smtp_host;
    std::uint16_t smtp_port = 587;
    std::optional<std::string> smtp_user;
    std::optional<std::string> smtp_pass;  // a secret
    std::optional<std::string> email_from;
    bool enabled = false;

    friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;
};

inline constexpr std::array<std::string_view, 10> kNotificationConfigFields{
    "webhook_url", "webhook_headers", "min_severity", "email_recipients", "smtp_host",
    "smtp_port",   "smtp_user",       "smtp_pass",    "email_from",       "enabled",
};

// Object or array form (the array must hold all ten). The record for request bodies too:
// json::from_body<NotificationConfig>(body).
core::Result<NotificationConfig> read_notification_config(std::string_view json);
core::Status read_value(json::Reader& reader, NotificationConfig& out);

}  // namespace corvantide::models
