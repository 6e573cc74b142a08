/*
 * Holds the SQL text that lays out the store's base tables and their plain indexes; nothing here
 * runs it. A table that already exists is left as it is, so a column added to a CREATE TABLE below
 * reaches new databases alone, and existing ones need an ALTER TABLE in kMigrations as well.
 * binary_hash stands in both places: on a new database its migration fails as a duplicate column,
 * which is expected. connections_set_aside copies the columns of connections once, when it is
 * first created, so a later change to connections does not reach it by itself.
 */
#include "db/schema.hpp"

namespace corvantide::db {

// The header's extern gives this const external linkage, so its include must stay. Uniqueness
// rules decide what a second insert meets: app_stats has one row per process name whatever the
// pid, and connection_baseline has one per endpoint, so a process reaching one address over TCP on
// ports 80 and 443 has two rows. In firewall_rules a row with removed_at set still occupies its
// key, so a plain INSERT of the same rule conflicts with it. ended_at may be NULL, hence the
// COALESCE in the last-activity index. The datetime('now') defaults give UTC text without an
// offset, unlike the "+00:00" form of captured_at.
const std::string_view kSchemaBatch = R"SQL(
-- Settings as key and value: the profile, the storage switches, the client id.
CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- Traffic totals per process.
CREATE TABLE IF NOT EXISTS app_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    process_name TEXT NOT NULL,
    exe_path TEXT NOT NULL,
    pid INTEGER,
    bytes_sent INTEGER DEFAULT 0,
    bytes_recv INTEGER DEFAULT 0,
    packets_sent INTEGER DEFAULT 0,
    packets_recv INTEGER DEFAULT 0,
    unique_dests INTEGER DEFAULT 0,
    entropy_avg REAL DEFAULT 0,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    UNIQUE(process_name)
);

-- Finished flows.
CREATE TABLE IF NOT EXISTS connections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    src_ip TEXT,
    dst_ip TEXT,
    src_port INTEGER,
    dst_port INTEGER,
    protocol TEXT,
    process_name TEXT,
    bytes_sent INTEGER DEFAULT 0,
    bytes_recv INTEGER DEFAULT 0,
    started_at TEXT NOT NULL,
    ended_at TEXT
);

-- Compacted connections, one row per group and compaction.
CREATE TABLE IF NOT EXISTS connection_summary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dst_ip TEXT NOT NULL,
    process_name TEXT,
    protocol TEXT,
    conn_count INTEGER DEFAULT 0,
    bytes_sent INTEGER DEFAULT 0,
    bytes_recv INTEGER DEFAULT 0,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    summarized_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_summary_dst ON connection_summary(dst_ip);
CREATE INDEX IF NOT EXISTS idx_summary_date ON connection_summary(summarized_at);

-- Application behaviour signatures, one row per application.
CREATE TABLE IF NOT EXISTS signatures (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_name TEXT NOT NULL UNIQUE,
    app_hash TEXT,
    data TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Alerts shared by the sync server.
CREATE TABLE IF NOT EXISTS community_alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    severity TEXT,
    message TEXT,
    app_name TEXT,
    seen_by_n INTEGER,
    received_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_connections_process ON connections(process_name);
CREATE INDEX IF NOT EXISTS idx_connections_dst ON connections(dst_ip);

-- Indicators of compromise, one row per address or network.
CREATE TABLE IF NOT EXISTS threat_intel (
    ip_or_cidr TEXT PRIMARY KEY,
    category TEXT NOT NULL,
    severity TEXT NOT NULL,
    threat_name TEXT,
    description TEXT,
    source TEXT NOT NULL,
    confidence INTEGER NOT NULL DEFAULT 50,
    actor TEXT,
    report_url TEXT,
    country_code TEXT,
    country_name TEXT,
    asn INTEGER,
    asn_org TEXT,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_threat_category ON threat_intel(category);
CREATE INDEX IF NOT EXISTS idx_threat_severity ON threat_intel(severity);
CREATE INDEX IF NOT EXISTS idx_threat_source ON threat_intel(source);

-- Every stored alert; anomaly_score and baseline_known come from the migrations.
CREATE TABLE IF NOT EXISTS threat_alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    src_ip TEXT,
    dst_ip TEXT NOT NULL,
    dst_port INTEGER,
    protocol TEXT,
    process_name TEXT,
    process_pid INTEGER,
    category TEXT NOT NULL,
    severity TEXT NOT NULL,
    threat_name TEXT,
    source TEXT,
    confidence INTEGER,
    actor TEXT,
    matched_cidr TEXT,
    country_code TEXT,
    asn INTEGER,
    is_vpn INTEGER DEFAULT 0,
    vpn_provider TEXT,
    abuseipdb_score INTEGER,
    bytes INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_threat_alerts_ts ON threat_alerts(ts);
CREATE INDEX IF NOT EXISTS idx_threat_alerts_severity ON threat_alerts(severity);
CREATE INDEX IF NOT EXISTS idx_threat_alerts_dst ON threat_alerts(dst_ip);

-- History of the firewall rules the agent applied.
CREATE TABLE IF NOT EXISTS firewall_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_type TEXT NOT NULL,
    target_value TEXT NOT NULL,
    action TEXT NOT NULL,
    reason TEXT,
    applied_by TEXT,
    created_at TEXT NOT NULL,
    removed_at TEXT,
    UNIQUE(target_type, target_value, action)
);
CREATE INDEX IF NOT EXISTS idx_firewall_rules_target ON firewall_rules(target_value);
CREATE INDEX IF NOT EXISTS idx_firewall_rules_active ON firewall_rules(removed_at);

-- The usual endpoints of each process.
CREATE TABLE IF NOT EXISTS connection_baseline (
    process_name TEXT NOT NULL,
    dst_ip TEXT NOT NULL,
    dst_port INTEGER NOT NULL,
    protocol TEXT NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    hit_count INTEGER NOT NULL DEFAULT 1,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    asn INTEGER,
    asn_org TEXT,
    country_code TEXT,
    binary_hash TEXT,
    PRIMARY KEY (process_name, dst_ip, dst_port, protocol)
);
CREATE INDEX IF NOT EXISTS idx_baseline_proc ON connection_baseline(process_name);
CREATE INDEX IF NOT EXISTS idx_baseline_last_seen ON connection_baseline(last_seen);

-- Journal of process command lines.
CREATE TABLE IF NOT EXISTS process_commands (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pid INTEGER NOT NULL,
    parent_pid INTEGER,
    process_name TEXT NOT NULL,
    exe_path TEXT,
    command_line TEXT NOT NULL,
    working_dir TEXT,
    username TEXT,
    suspicious_flags TEXT,
    captured_at TEXT NOT NULL,
    linked_alert_id INTEGER,
    FOREIGN KEY(linked_alert_id) REFERENCES threat_alerts(id)
);
CREATE INDEX IF NOT EXISTS idx_process_commands_pid ON process_commands(pid);
CREATE INDEX IF NOT EXISTS idx_process_commands_time ON process_commands(captured_at);
CREATE INDEX IF NOT EXISTS idx_process_commands_name ON process_commands(process_name);

-- Domains and addresses never to be flagged.
CREATE TABLE IF NOT EXISTS whitelist (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    value TEXT NOT NULL,
    type TEXT NOT NULL CHECK(type IN ('domain','ip')),
    description TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(value, type)
);
CREATE INDEX IF NOT EXISTS idx_whitelist_value ON whitelist(value);
CREATE INDEX IF NOT EXISTS idx_whitelist_type ON whitelist(type);

-- The latest traced route of each target, one row per hop.
CREATE TABLE IF NOT EXISTS traceroute_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_ip TEXT NOT NULL,
    hop_index INTEGER NOT NULL,
    hop_ip TEXT,
    rtt_ms REAL,
    latitude REAL,
    longitude REAL,
    country_code TEXT,
    city TEXT,
    asn TEXT,
    asn_org TEXT,
    cached_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_traceroute_ip ON traceroute_cache(target_ip);
CREATE INDEX IF NOT EXISTS idx_traceroute_cached ON traceroute_cache(cached_at);

-- Feed addresses for the world map, one row per address.
CREATE TABLE IF NOT EXISTS threat_ips (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip TEXT NOT NULL UNIQUE,
    country_code TEXT,
    severity TEXT,
    source TEXT,
    category TEXT,
    last_seen TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_threat_ips_country ON threat_ips(country_code);
CREATE INDEX IF NOT EXISTS idx_threat_ips_last_seen ON threat_ips(last_seen);
)SQL";

}  // namespace corvantide::db
