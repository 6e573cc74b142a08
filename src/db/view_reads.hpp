#pragma once

// Reads of the views that would otherwise aggregate a whole table that grows with time. Each one
// answers the rows of the plain statement it stands for, in the same order, but reads only the newest
// index entries it needs; each runs inside one read transaction, so its rows come from one snapshot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace corvantide::db {

// The statements behind the reads below, each served by an index (named for the tests that check the
// plans): the newest activity first with each row's group, one group's totals, the newest alerts with
// their sources.
extern const std::string_view kActivityScan;
extern const std::string_view kOneGroup;
extern const std::string_view kSourceScan;

// The busiest processes of the connections started at or after a time: the window's rows found
// through idx_connections_started (the "+" keeps the planner off the process_name index, which would
// read every row); the groups and their order are those of a plain GROUP BY process_name.
extern const std::string_view kTopAppsSql;

// The rows of
//   SELECT process_name, dst_ip, dst_port, protocol, COUNT(*) AS conn_count, SUM(bytes_sent) AS total_sent,
//          SUM(bytes_recv) AS total_recv, MIN(started_at) AS first_seen,
//          MAX(COALESCE(ended_at, started_at)) AS last_seen
//   FROM connections GROUP BY process_name, dst_ip, dst_port, protocol ORDER BY last_seen DESC LIMIT ?
// with groups of equal last_seen in ascending order of their four columns, as SQLite gives them.
core::Result<std::vector<Row>> newest_connection_groups(Connection& c, std::int64_t limit);

// The rows of
//   SELECT src_ip, country_code, severity, category FROM threat_alerts
//   WHERE src_ip IS NOT NULL AND src_ip != '' GROUP BY src_ip ORDER BY MAX(ts) DESC LIMIT ?
// each source's other columns taken from its first stored alert of its newest time, sources of equal
// newest time in descending order, as SQLite gives them.
core::Result<std::vector<Row>> newest_alert_sources(Connection& c, std::int64_t limit);

// SQLite's order of two values under the BINARY collation: NULL, then numbers, then texts, then blobs.
int compare_sql_values(const Value& a, const Value& b);

// Appends a key that two values share exactly when GROUP BY (or DISTINCT) puts them together under
// the BINARY collation; the keys of several columns appended one after the other stay apart. The text
// form is what append_key gives for a text value.
void append_key(std::string& out, const Value& v);
void append_text_key(std::string& out, std::string_view text);

}  // namespace corvantide::db
