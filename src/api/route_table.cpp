/*
 * Lists the API's routes as constant data: method, path, path parameter type, input kind, handler
 * name and, for query routes, the structure the query must fit. build_router walks the rows in
 * order, looks up each handler by its name and passes the row to Router::add, which splits the
 * path into segments. The columns have to agree: a path with a ":" segment carries Text or Int,
 * and an Input::Query row names its QueryType, since the default None would make query_error
 * accept anything. A handler name that is neither built nor pending stops the program at start.
 */
#include "api/router.hpp"

#include <array>

namespace corvantide::api {

namespace {

// Registration order matters only for the Allow header of a path with several methods.
constexpr std::array<RouteRow, 72> kRoutes{{
    {Method::Get, "/api/health", ParamType::None, Input::None, "health"},
    {Method::Get, "/api/metrics", ParamType::None, Input::None, "get_metrics"},
    {Method::Get, "/api/integrity", ParamType::None, Input::None, "integrity_report"},
    {Method::Get, "/api/deception", ParamType::None, Input::None, "list_decoys"},
    {Method::Post, "/api/deception", ParamType::None, Input::Json, "add_decoy"},
    {Method::Delete, "/api/deception/:id", ParamType::Text, Input::None, "delete_decoy"},
    {Method::Get, "/api/setup/status", ParamType::None, Input::None, "setup_status"},
    {Method::Post, "/api/setup/profile", ParamType::None, Input::Json, "set_setup_profile"},
    {Method::Get, "/api/config", ParamType::None, Input::None, "get_config"},
    {Method::Put, "/api/config", ParamType::None, Input::Json, "update_config"},
    {Method::Get, "/api/config/analysis-level", ParamType::None, Input::None, "get_analysis_level"},
    {Method::Put, "/api/config/analysis-level", ParamType::None, Input::Json, "set_analysis_level"},
    {Method::Get, "/api/config/storage", ParamType::None, Input::None, "get_storage_config"},
    {Method::Put, "/api/config/storage", ParamType::None, Input::Json, "set_storage_config"},
    {Method::Get, "/api/processes", ParamType::None, Input::None, "list_processes"},
    {Method::Get, "/api/connections", ParamType::None, Input::Query, "list_connections", QueryType::Connections},
    {Method::Get, "/api/stats/overview", ParamType::None, Input::None, "get_stats_overview"},
    {Method::Get, "/api/stats/top-apps", ParamType::None, Input::Query, "top_apps", QueryType::TopApps},
    {Method::Get, "/api/ports", ParamType::None, Input::None, "list_ports"},
    {Method::Get, "/api/baseline", ParamType::None, Input::Query, "get_baseline", QueryType::Baseline},
    {Method::Get, "/api/signatures", ParamType::None, Input::None, "list_signatures"},
    {Method::Get, "/api/signatures/:name", ParamType::Text, Input::None, "get_signature"},
    {Method::Get, "/api/firewall/alerts", ParamType::None, Input::None, "list_firewall_alerts"},
    {Method::Post, "/api/firewall/resolve", ParamType::None, Input::Json, "resolve_firewall_alert"},
    {Method::Get, "/api/firewall/policies", ParamType::None, Input::None, "list_firewall_policies"},
    {Method::Put, "/api/firewall/policies", ParamType::None, Input::Json, "set_firewall_policy"},
    {Method::Post, "/api/sync/now", ParamType::None, Input::None, "sync_now"},
    {Method::Get, "/api/sync/community-alerts", ParamType::None, Input::None, "list_community_alerts"},
    {Method::Get, "/api/threats", ParamType::None, Input::Query, "list_threats", QueryType::ThreatList},
    {Method::Get, "/api/threats/stats", ParamType::None, Input::None, "threat_stats"},
    {Method::Post, "/api/threats/refresh", ParamType::None, Input::None, "refresh_threats"},
    {Method::Get, "/api/threats/alerts", ParamType::None, Input::Query, "list_threat_alerts", QueryType::ThreatAlerts},
    {Method::Get, "/api/threats/lookup/:ip", ParamType::Text, Input::None, "lookup_threat_ip"},
    {Method::Get, "/api/world-attacks", ParamType::None, Input::None, "world_attacks"},
    {Method::Get, "/api/rdns/:ip", ParamType::Text, Input::None, "reverse_dns"},
    {Method::Get, "/api/geoipupdate/status", ParamType::None, Input::None, "geoipupdate_status"},
    {Method::Post, "/api/geoipupdate/run", ParamType::None, Input::None, "trigger_geoipupdate"},
    {Method::Get, "/api/traceroute/:ip", ParamType::Text, Input::None, "traceroute_ip"},
    {Method::Get, "/api/firewall/rules", ParamType::None, Input::None, "list_firewall_rules"},
    {Method::Get, "/api/firewall/status", ParamType::None, Input::None, "firewall_status"},
    {Method::Post, "/api/firewall/block-ip", ParamType::None, Input::Json, "block_ip"},
    {Method::Post, "/api/firewall/unblock-ip", ParamType::None, Input::Json, "unblock_ip"},
    {Method::Post, "/api/firewall/block-program", ParamType::None, Input::Json, "block_program"},
    {Method::Post, "/api/firewall/unblock-program", ParamType::None, Input::Json, "unblock_program"},
    {Method::Post, "/api/firewall/delete-all", ParamType::None, Input::None, "delete_all_firewall_rules"},
    {Method::Get, "/api/commands", ParamType::None, Input::Query, "list_commands", QueryType::Map},
    {Method::Get, "/api/etw/recent", ParamType::None, Input::None, "recent_etw_events"},
    {Method::Get, "/api/vpn/check", ParamType::None, Input::Query, "vpn_check", QueryType::VpnCheck},
    {Method::Get, "/api/vpn/stats", ParamType::None, Input::None, "get_vpn_stats"},
    {Method::Post, "/api/abuseipdb/check", ParamType::None, Input::Json, "abuseipdb_check"},
    {Method::Post, "/api/abuseipdb/report", ParamType::None, Input::Json, "abuseipdb_report"},
    {Method::Get, "/api/abuseipdb/blacklist", ParamType::None, Input::Query, "abuseipdb_blacklist", QueryType::Blacklist},
    {Method::Get, "/api/abuseipdb/status", ParamType::None, Input::None, "abuseipdb_status"},
    {Method::Get, "/api/whitelist", ParamType::None, Input::Query, "list_whitelist", QueryType::Whitelist},
    {Method::Post, "/api/whitelist", ParamType::None, Input::Json, "add_whitelist_entry"},
    {Method::Delete, "/api/whitelist/:id", ParamType::Int, Input::None, "delete_whitelist_entry"},
    {Method::Get, "/api/safe-ranges", ParamType::None, Input::None, "list_safe_ranges"},
    {Method::Get, "/api/pcap/dump", ParamType::None, Input::Query, "dump_pcap", QueryType::Map},
    {Method::Get, "/api/pcap/download/:name", ParamType::Text, Input::None, "download_pcap"},
    {Method::Get, "/api/notifications/config", ParamType::None, Input::None, "get_notification_config"},
    {Method::Post, "/api/notifications/config", ParamType::None, Input::Json, "set_notification_config"},
    {Method::Post, "/api/notifications/test", ParamType::None, Input::None, "test_notification"},
    {Method::Get, "/api/playbook/rules", ParamType::None, Input::None, "list_playbook_rules"},
    {Method::Post, "/api/playbook/rules", ParamType::None, Input::Json, "create_playbook_rule"},
    {Method::Put, "/api/playbook/rules/:id", ParamType::Int, Input::Json, "update_playbook_rule"},
    {Method::Delete, "/api/playbook/rules/:id", ParamType::Int, Input::None, "delete_playbook_rule"},
    {Method::Get, "/api/incidents", ParamType::None, Input::Query, "list_incidents", QueryType::Map},
    {Method::Post, "/api/incidents/correlate", ParamType::None, Input::Query, "correlate_incidents", QueryType::Map},
    {Method::Put, "/api/incidents/:id", ParamType::Int, Input::Json, "update_incident"},
    {Method::Get, "/api/incidents/:id/alerts", ParamType::Int, Input::None, "incident_alerts"},
    {Method::Get, "/api/export/alerts", ParamType::None, Input::Query, "export_alerts", QueryType::Map},
    {Method::Get, "/ws", ParamType::None, Input::None, "ws_handler"},
}};

}  // namespace

// The span views a constant array with static storage, and the rows' texts are string literals, so
// both stay valid for the whole run and rows can be copied freely. The array's size is written
// out: one row too many does not compile, while one too few leaves an empty row whose blank
// handler name build_router must look up like any other. Order shows up in answers:
// "/api/deception" lists its GET before its POST, so its Allow header reads "GET,HEAD,POST". A
// literal path also shadows a parameter beside it: PUT on "/api/incidents/correlate" meets the
// POST-only route, not "/api/incidents/:id".
std::span<const RouteRow> route_table() { return kRoutes; }

}  // namespace corvantide::api
