/*
 * Stores threat alerts and reads them back as JSON objects. Both insert functions go through
 * `insert_alert`, which checks the storage switch, asks whether the connection is in the baseline,
 * and writes the row with that answer and a computed score. Queries build the SQL text and its
 * parameter list side by side, because values are bound to the `?` marks by position.
 * `alert_from_row` then shapes each row.
 */
#include "db/alert_ops.hpp"

#include <chrono>

#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

// Only the existence of a row matters, so the query selects a constant and stops at the first
// match.
constexpr std::string_view kBaselineProbe =
    "SELECT 1 FROM connection_baseline WHERE dst_ip = ? AND dst_port = ? AND process_name = ? LIMIT 1";

// Columns match the values of `insert_params` by position alone, so a column added, removed or
// moved here needs the same change there.
constexpr std::string_view kInsertAlert =
    "INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category, "
    "severity, threat_name, source, confidence, actor, matched_cidr, country_code, asn, is_vpn, vpn_provider, "
    "abuseipdb_score, bytes, anomaly_score, baseline_known) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// When `column_text` returns nothing, the field gets a default-constructed value, not the empty
// string that the `text` helper in `alert_from_row` gives.
json::Value opt_text(const Row& row, std::string_view name) {
    auto t = column_text(row, name);
    return t ? json::Value(std::move(*t)) : json::Value();
}

json::Value opt_int(const Row& row, std::string_view name) {
    auto i = column_int(row, name);
    return i ? json::Value(*i) : json::Value();
}

// Scores are kept in one byte: the stored integer's low 8 bits.
json::Value opt_low_byte(const Row& row, std::string_view name) {
    auto i = column_int(row, name);
    // A stored 300 comes out as 44 and -1 as 255. Going through the unsigned type first keeps the
    // masking well defined for negative numbers.
    return i ? json::Value(static_cast<std::uint8_t>(static_cast<std::uint64_t>(*i) & 0xff)) : json::Value();
}

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
Params probe_params(const models::ThreatAlert& a) { return Params{a.dst_ip, std::int64_t{a.dst_port}, a.process_name}; }

// The order follows the column list of `kInsertAlert`. Time, score and baseline flag are separate
// arguments because they are worked out at insert time, not read from the alert. An unset `asn` or
// `abuseipdb_score` is passed as an empty `Value`, so it stays distinct from 0.
Params insert_params(const models::ThreatAlert& a, core::SysNanos now, std::uint8_t score, bool baseline_known) {
    return Params{
        core::rfc3339_db(now),
        a.src_ip,
        a.dst_ip,
        std::int64_t{a.dst_port},
        a.protocol,
        a.process_name,
        std::int64_t{a.process_pid},
        std::string(models::to_text(a.category)),
        std::string(models::to_text(a.severity)),
        Value(a.threat_name),
        a.source,
        std::int64_t{a.confidence},
        Value(a.actor),
        a.matched_cidr,
        Value(a.country_code),
        a.asn ? Value(std::int64_t{*a.asn}) : Value(),
        a.is_vpn,
        Value(a.vpn_provider),
        a.abuseipdb_score ? Value(std::int64_t{*a.abuseipdb_score}) : Value(),
        a.bytes,
        std::int64_t{score},
        baseline_known,
    };
}

// `at` absent: the current time, taken once the probe has finished.
asio::awaitable<core::Status> insert_alert(Database& db, const models::ThreatAlert& a,
                                           std::optional<core::SysNanos> at) {
    // With alert storage switched off this reports success though nothing is written, so callers
    // cannot tell the two apart from the status.
    if (!co_await db.storage_switch(&models::StorageConfig::store_threat_alerts)) co_return core::Status{};
    const std::uint8_t score = models::alert_anomaly_score(a.severity, a.confidence);

    auto probe = co_await db.pool->fetch_optional(std::string(kBaselineProbe), probe_params(a));
    // True only when the probe succeeded and found a row. A probe that fails counts as not known,
    // and the alert is still stored.
    const bool baseline_known = probe && probe->has_value();

    const core::SysNanos now = at ? *at : core::SysNanos(std::chrono::system_clock::now());
    Params params = insert_params(a, now, score, baseline_known);
    auto done = co_await db.pool->execute(std::string(kInsertAlert), std::move(params));
    // Unlike a probe error, a failed insert is passed on to the caller.
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

}  // namespace

// The coroutine starts only when awaited and holds its arguments by reference, so `db` and `alert`
// must live until it has finished.
asio::awaitable<core::Status> insert_threat_alert(Database& db, const models::ThreatAlert& alert) {
    co_return co_await insert_alert(db, alert, std::nullopt);
}

// Lets the caller set the stored time instead of taking the clock's.
asio::awaitable<core::Status> insert_threat_alert_at(Database& db, const models::ThreatAlert& alert,
                                                     core::SysNanos now) {
    co_return co_await insert_alert(db, alert, now);
}

asio::awaitable<core::Result<std::vector<json::Value>>> query_threat_alerts(Database& db, const AlertQuery& q) {
    co_return co_await query_threat_alerts(*db.pool, q);
}

// Each piece begins with AND, so `sql` must already end in a WHERE condition. Text and value are
// added together for each filter; splitting or reordering one without the other would bind values
// to the wrong marks.
void append_alert_filters(std::string& sql, Params& params, const AlertQuery& q, bool through_time_index) {
    if (q.severity) {
        // In SQLite a unary `+` leaves the value alone but keeps the term from using an index on
        // that column, which steers the planner toward an index on the time instead.
        sql += through_time_index ? " AND +severity = ?" : " AND severity = ?";
        params.emplace_back(*q.severity);
    }
    if (q.category) {
        sql += through_time_index ? " AND +category = ?" : " AND category = ?";
        params.emplace_back(*q.category);
    }
    if (q.since) {
        // The bound is inclusive: an alert stamped exactly `since` is returned.
        sql += " AND ts >= ?";
        params.emplace_back(*q.since);
    }
    if (q.min_anomaly_score) {
        sql += " AND anomaly_score >= ?";
        params.emplace_back(*q.min_anomaly_score);
    }
}

// Newest first, with `id` settling the order of alerts that share a `ts`; without such a
// tie-break, pages cut by OFFSET could repeat or miss rows. Ties run upward by `id` when a
// severity is given and downward otherwise. Callers must bind the limit and then the offset, after
// the filter values.
std::string_view alert_page_order(const AlertQuery& q) {
    return q.severity ? " ORDER BY ts DESC, id ASC LIMIT ? OFFSET ?" : " ORDER BY ts DESC, id DESC LIMIT ? OFFSET ?";
}

asio::awaitable<core::Result<std::vector<json::Value>>> query_threat_alerts(ConnectionPool& pool, const AlertQuery& q) {
    // The condition that is always true gives the filters something to attach their AND to, and
    // keeps the statement valid when no filter is set.
    std::string sql = "SELECT * FROM threat_alerts WHERE 1=1";
    Params params;
    append_alert_filters(sql, params, q);
    sql += alert_page_order(q);
    // These two come last because their marks stand at the end of the statement.
    params.emplace_back(q.limit);
    params.emplace_back(q.offset);

    auto rows = co_await pool.fetch_all(std::move(sql), std::move(params));
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<json::Value> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(alert_from_row(row));
    co_return out;
}

// Two kinds of field are built here. The local helpers fall back to "", 0 or false when the column
// reader returns nothing, so those fields always hold a value of their type; the `opt_` functions
// leave the value empty instead.
json::Value alert_from_row(const Row& row) {
    auto text = [&](std::string_view name) { return json::Value(column_text(row, name).value_or("")); };
    auto integer = [&](std::string_view name) { return json::Value(column_int(row, name).value_or(0)); };
    auto flag = [&](std::string_view name) { return json::Value(column_int(row, name).value_or(0) != 0); };

    json::ObjectBuilder o;
    o.field("id", opt_int(row, "id"));
    o.field("abuseipdb_score", opt_low_byte(row, "abuseipdb_score"));
    o.field("actor", opt_text(row, "actor"));
    o.field("anomaly_score", opt_low_byte(row, "anomaly_score"));
    o.field("asn", opt_int(row, "asn"));
    o.field("baseline_known", flag("baseline_known"));
    o.field("bytes", integer("bytes"));
    o.field("category", text("category"));
    o.field("confidence", integer("confidence"));
    o.field("country_code", opt_text(row, "country_code"));
    o.field("dst_ip", text("dst_ip"));
    o.field("dst_port", integer("dst_port"));
    o.field("is_vpn", flag("is_vpn"));
    o.field("matched_cidr", opt_text(row, "matched_cidr"));
    // The JSON name differs from the column, which is `process_name`.
    o.field("process", text("process_name"));
    o.field("process_pid", integer("process_pid"));
    o.field("protocol", text("protocol"));
    o.field("severity", text("severity"));
    o.field("source", opt_text(row, "source"));
    o.field("src_ip", opt_text(row, "src_ip"));
    o.field("threat_name", opt_text(row, "threat_name"));
    // The same column goes out under two names, `timestamp` and `ts`, so a change to one should
    // cover both.
    o.field("timestamp", text("ts"));
    o.field("ts", text("ts"));
    o.field("vpn_provider", opt_text(row, "vpn_provider"));
    // `finish` is called on the builder as an rvalue, so `o` must not be used after this.
    return std::move(o).finish();
}

}  // namespace corvantide::db
