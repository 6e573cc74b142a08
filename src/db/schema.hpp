#pragma once

#include <array>
#include <string_view>

namespace corvantide::db {

// Every table and index of the store except the playbook and incident tables, which their own
// stores create. Idempotent: each statement is IF NOT EXISTS, and there is no transaction, so a
// failing statement leaves the ones before it applied.
extern const std::string_view kSchemaBatch;

// Columns added after the first layout; on an up-to-date database each one fails and is ignored.
inline constexpr std::array<std::string_view, 3> kMigrations{
    "ALTER TABLE connection_baseline ADD COLUMN binary_hash TEXT",
    "ALTER TABLE threat_alerts ADD COLUMN anomaly_score INTEGER DEFAULT 0",
    "ALTER TABLE threat_alerts ADD COLUMN baseline_known INTEGER DEFAULT 0",
};

// The flows a stop had no time left to index (a flood left it more than it could write into
// `connections` with its indexes in time), as they would have gone into `connections`, whose columns
// it takes (its rows' order is the rowid's; `id` stays empty); the next start moves them there, oldest
// first. Created after the migrations, like the indexes below.
inline constexpr std::string_view kSetAsideTable =
    "CREATE TABLE IF NOT EXISTS connections_set_aside AS SELECT * FROM connections WHERE 0";

// Indexes that the views read through, where their statements would otherwise scan a table that
// grows with time: the start of a connection (the recent-window totals and the purge), a
// connection's last activity with its group's columns (the newest groups found without reading
// the rest of the table), and the group itself with the columns of its totals (one group's totals
// read from the index alone, without a visit per row to the table); the alerts of one severity by
// time, newest first and the oldest stored first among equal times, as a page of one severity lists
// them; and the alerts of one source by time, for an incident's alerts. That last one is partial on a
// condition no other statement states, so that the world map's plain GROUP BY src_ip keeps its plan
// (and with it which alert's columns stand for a source). Created after the migrations in new and
// existing databases alike; a failure leaves the views slower, never wrong.
inline constexpr std::array<std::string_view, 5> kViewIndexes{
    "CREATE INDEX IF NOT EXISTS idx_connections_started ON connections(started_at)",
    "CREATE INDEX IF NOT EXISTS idx_connections_last_activity ON connections(COALESCE(ended_at, started_at), "
    "process_name, dst_ip, dst_port, protocol)",
    "CREATE INDEX IF NOT EXISTS idx_connections_group ON connections(process_name, dst_ip, dst_port, protocol, "
    "started_at, ended_at, bytes_sent, bytes_recv)",
    "CREATE INDEX IF NOT EXISTS idx_threat_alerts_severity_time ON threat_alerts(severity, ts DESC)",
    "CREATE INDEX IF NOT EXISTS idx_threat_alerts_source_time ON threat_alerts(src_ip, ts) WHERE ts IS NOT NULL",
};

}  // namespace corvantide::db
