/*
 * Turns the settings records into compact JSON and back, and maps field names to positions.
 * Writing goes through a json::Writer whose text is taken once the object is closed; reading goes
 * from the text through json::from_json to the read_value overload of the record, which lists its
 * members by name. StorageConfig is also reachable by position: its name table, the switch in
 * storage_field and the member list in read_value must agree on names and order. ProfileConfig is
 * written member by member, and NotificationConfig is only read here.
 */
#include "models/settings.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace corvantide::models {

// A linear scan by whole-string comparison: "store_commands" gives 2, while "Store_commands" runs
// off the end and gives 9. Callers must test for that 9 before using the result as a position,
// since storage_field does not reject it.
std::size_t storage_config_field_index(std::string_view key) noexcept {
    for (std::size_t i = 0; i < kStorageConfigFields.size(); ++i) {
        if (kStorageConfigFields[i] == key) return i;
    }
    return kStorageConfigFields.size();
}

// The case numbers are the positions in kStorageConfigFields, so a switch added or moved there
// must be added or moved here too. Position 8 is served by the default branch, which also catches
// every larger index: the 9 of an unknown key would reach store_firewall_rules. The reference
// points into the record passed in and lives no longer than it.
bool& storage_field(StorageConfig& c, std::size_t index) {
    switch (index) {
        case 0: return c.store_connections;
        case 1: return c.store_app_stats;
        case 2: return c.store_commands;
        case 3: return c.store_traceroutes;
        case 4: return c.store_community_alerts;
        case 5: return c.store_threat_intel;
        case 6: return c.store_threat_alerts;
        case 7: return c.store_baseline;
        default: return c.store_firewall_rules;
    }
}

// Reuses the mutable overload so that the position mapping exists once. The cast is used for
// reading alone: the switch is copied out as a plain bool and no reference to the const record
// leaves this function.
bool storage_field(const StorageConfig& c, std::size_t index) {
    return storage_field(const_cast<StorageConfig&>(c), index);
}

// One index picks both the name and the switch, so the output order is the table's order. If the
// table and storage_field disagreed, a value would be written under another switch's name.
void write_value(json::Writer& w, const StorageConfig& config) {
    json::ObjectWriter o(w);
    for (std::size_t i = 0; i < kStorageConfigFields.size(); ++i) {
        o.field_bool(kStorageConfigFields[i], storage_field(config, i));
    }
    o.end();
}

// The text is taken only after write_value has closed the object.
std::string write_storage_config(const StorageConfig& config) {
    auto w = json::Writer::compact();
    write_value(w, config);
    return w.take();
}

// The listed order is also the element order of the array form, so a new switch belongs at the
// end: inserted earlier, it would shift the meaning of arrays already stored.
core::Status read_value(json::Reader& r, StorageConfig& v) {
    // Every switch has its default, so any subset of keys and any prefix of the array reads.
    return json::read_record(r, "StorageConfig", v,
                             json::defaulted("store_connections", &StorageConfig::store_connections),
                             json::defaulted("store_app_stats", &StorageConfig::store_app_stats),
                             json::defaulted("store_commands", &StorageConfig::store_commands),
                             json::defaulted("store_traceroutes", &StorageConfig::store_traceroutes),
                             json::defaulted("store_community_alerts", &StorageConfig::store_community_alerts),
                             json::defaulted("store_threat_intel", &StorageConfig::store_threat_intel),
                             json::defaulted("store_threat_alerts", &StorageConfig::store_threat_alerts),
                             json::defaulted("store_baseline", &StorageConfig::store_baseline),
                             json::defaulted("store_firewall_rules", &StorageConfig::store_firewall_rules));
}

core::Result<StorageConfig> read_storage_config(std::string_view text) { return json::from_json<StorageConfig>(text); }

// Same contract as the storage lookup, over the profile's table: "blocked_countries" gives 8 and
// an unknown key gives the table's size, 12.
std::size_t profile_config_field_index(std::string_view key) noexcept {
    for (std::size_t i = 0; i < kProfileConfigFields.size(); ++i) {
        if (kProfileConfigFields[i] == key) return i;
    }
    return kProfileConfigFields.size();
}

// Names are spelled out here as well as in kProfileConfigFields and read_value, so a renamed or
// added member has to change in all three, or stored text stops reading back.
std::string write_profile_config(const ProfileConfig& c) {
    auto w = json::Writer::compact();
    json::ObjectWriter o(w);
    // Enums go out as their text form rather than as numbers, so renumbering the enumerators does
    // not alter stored settings, but renaming their text does.
    o.key("profile").string(to_text(c.profile));
    o.field_bool("firewall_enabled", c.firewall_enabled);
    o.field_bool("stateful_mode", c.stateful_mode);
    o.field_bool("interactive_alerts", c.interactive_alerts);
    o.field_u64("alert_timeout_secs", c.alert_timeout_secs);
    o.field_bool("alert_default_block", c.alert_default_block);
    o.field_bool("sync_enabled", c.sync_enabled);
    o.field_bool("log_payload_entropy", c.log_payload_entropy);
    o.field_str_list("blocked_countries", c.blocked_countries);
    o.field_u64("max_upload_alert_mb", c.max_upload_alert_mb);
    o.key("analysis_level").string(to_text(c.analysis_level));
    // A missing key is still written, as null. A present one is copied into the text unchanged, so
    // the caller decides beforehand what form of it may leave memory.
    o.field_opt_str("abuse_ipdb_api_key", c.abuse_ipdb_api_key);
    o.end();
    return w.take();
}

// Ten members must be present and the last two fall back to the record's initial values, Medium
// and no key. Text written before those two existed therefore still reads. A later member should
// be defaulted and appended for the same reason.
core::Status read_value(json::Reader& r, ProfileConfig& v) {
    // The level and the key came later than the other fields: they may be left out, in an
    // object and at the end of the array form alike.
    return json::read_record(r, "ProfileConfig", v, json::required("profile", &ProfileConfig::profile),
                             json::required("firewall_enabled", &ProfileConfig::firewall_enabled),
                             json::required("stateful_mode", &ProfileConfig::stateful_mode),
                             json::required("interactive_alerts", &ProfileConfig::interactive_alerts),
                             json::required("alert_timeout_secs", &ProfileConfig::alert_timeout_secs),
                             json::required("alert_default_block", &ProfileConfig::alert_default_block),
                             json::required("sync_enabled", &ProfileConfig::sync_enabled),
                             json::required("log_payload_entropy", &ProfileConfig::log_payload_entropy),
                             json::required("blocked_countries", &ProfileConfig::blocked_countries),
                             json::required("max_upload_alert_mb", &ProfileConfig::max_upload_alert_mb),
                             json::defaulted("analysis_level", &ProfileConfig::analysis_level),
                             json::defaulted("abuse_ipdb_api_key", &ProfileConfig::abuse_ipdb_api_key));
}

core::Result<ProfileConfig> read_profile_config(std::string_view text) { return json::from_json<ProfileConfig>(text); }

// Stricter than the storage switches: the initial values in the struct do not make a member
// omissible, so an object without "smtp_port" fails instead of taking 587. Only the members held
// as std::optional may be missing from an object.
core::Status read_value(json::Reader& r, NotificationConfig& v) {
    return json::read_record(r, "NotificationConfig", v,
                             json::optional("webhook_url", &NotificationConfig::webhook_url),
                             json::required("webhook_headers", &NotificationConfig::webhook_headers),
                             json::required("min_severity", &NotificationConfig::min_severity),
                             json::required("email_recipients", &NotificationConfig::email_recipients),
                             json::optional("smtp_host", &NotificationConfig::smtp_host),
                             json::required("smtp_port", &NotificationConfig::smtp_port),
                             json::optional("smtp_user", &NotificationConfig::smtp_user),
                             json::optional("smtp_pass", &NotificationConfig::smtp_pass),
                             json::optional("email_from", &NotificationConfig::email_from),
                             json::required("enabled", &NotificationConfig::enabled));
}

core::Result<NotificationConfig> read_notification_config(std::string_view text) {
    return json::from_json<NotificationConfig>(text);
}

}  // namespace corvantide::models
