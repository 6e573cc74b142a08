#include "api/router.hpp"

#include <array>

namespace corvantide::api {

namespace {

// Routes whose handlers belong to modules that have not landed yet; each answers 501 naming itself.
// A module that lands removes its names here and adds its handlers to `built_handlers`.
constexpr auto kPending = std::to_array<std::string_view>({
    "integrity_report",
    "list_decoys",
    "add_decoy",
    "delete_decoy",
    "set_setup_profile",
    "update_config",
    "set_analysis_level",
    "set_storage_config",
    "list_firewall_alerts",
    "resolve_firewall_alert",
    "list_firewall_policies",
    "set_firewall_policy",
    "list_firewall_rules",
    "firewall_status",
    "block_ip",
    "unblock_ip",
    "block_program",
    "unblock_program",
    "delete_all_firewall_rules",
    "list_whitelist",
    "add_whitelist_entry",
    "delete_whitelist_entry",
    "list_safe_ranges",
    "dump_pcap",
    "download_pcap",
    "list_playbook_rules",
    "create_playbook_rule",
    "update_playbook_rule",
    "delete_playbook_rule",
    "list_incidents",
    "correlate_incidents",
    "update_incident",
    "incident_alerts",
});

}  // namespace

std::span<const std::string_view> pending_handlers() { return kPending; }

}  // namespace corvantide::api
