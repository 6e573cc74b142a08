#include "api/router.hpp"

#include <array>

namespace corvantide::api {

namespace {

// Routes whose handlers belong to modules that have not landed yet; each answers 501 naming itself.
// A module that lands removes its names here and adds its handlers to `built_handlers`.
constexpr std::array<std::string_view, 43> kPending{{
    "health",
    "get_metrics",
    "setup_status",
    "get_config",
    "get_analysis_level",
    "get_storage_config",
    "list_processes",
    "list_connections",
    "get_stats_overview",
    "top_apps",
    "list_ports",
    "get_baseline",
    "list_signatures",
    "get_signature",
    "list_firewall_alerts",
    "resolve_firewall_alert",
    "list_firewall_policies",
    "set_firewall_policy",
    "sync_now",
    "list_community_alerts",
    "list_threats",
    "threat_stats",
    "refresh_threats",
    "list_threat_alerts",
    "lookup_threat_ip",
    "world_attacks",
    "reverse_dns",
    "list_firewall_rules",
    "firewall_status",
    "block_ip",
    "unblock_ip",
    "block_program",
    "unblock_program",
    "delete_all_firewall_rules",
    "list_commands",
    "recent_etw_events",
    "vpn_check",
    "get_vpn_stats",
    "abuseipdb_check",
    "abuseipdb_report",
    "abuseipdb_blacklist",
    "abuseipdb_status",
    "export_alerts",
}};

}  // namespace

std::span<const std::string_view> pending_handlers() { return kPending; }

}  // namespace corvantide::api
