#pragma once

// Table `threat_alerts`: storing an alert and listing the stored ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "json/value.hpp"
#include "models/threat_alert.hpp"

namespace corvantide::db {

// Stores one alert stamped with the current time (switch `store_threat_alerts`; off: success and
// nothing written). The anomaly score comes from severity and confidence; `baseline_known` is
// whether `connection_baseline` holds the process, address and port under any protocol (a
// failed probe counts as not known).
boost::asio::awaitable<core::Status> insert_threat_alert(Database& db, const models::ThreatAlert& alert);
// The same with the time given (tests and callers with a clock of their own).
boost::asio::awaitable<core::Status> insert_threat_alert_at(Database& db, const models::ThreatAlert& alert,
                                                            core::SysNanos now);

struct AlertQuery {
    std::optional<std::string> severity;  // the stored text, e.g. "high"
    std::optional<std::string> category;  // the stored text, e.g. "port_scan"
    std::optional<std::string> since;     // rows whose `ts` text sorts at or after it
    std::optional<std::int64_t> min_anomaly_score;
    std::int64_t limit = 100;  // negative: no limit
    std::int64_t offset = 0;
};

// Appends the query's filters (" AND ... = ?") and their values. `through_time_index` keeps the
// planner off the severity and category indexes, so a read that walks the time index stays on it.
void append_alert_filters(std::string& sql, Params& params, const AlertQuery& q, bool through_time_index = false);

// " ORDER BY ... LIMIT ? OFFSET ?" of a page: newest first and, among alerts of one time, the order the
// page always had. A page filtered by severity came from the severity index sorted by time, which
// keeps equal times in the order of the rows (the oldest stored first); any other page walked the time
// index backwards (the newest stored first). Written out, that order no longer rests on the plan, and
// idx_threat_alerts_severity_time gives the first one without a sort.
std::string_view alert_page_order(const AlertQuery& q);

// Newest first; each row as alert_from_row gives it.
boost::asio::awaitable<core::Result<std::vector<json::Value>>> query_threat_alerts(Database& db,
                                                                                   const AlertQuery& query);
// The same on the given pool (the views' read connections).
boost::asio::awaitable<core::Result<std::vector<json::Value>>> query_threat_alerts(ConnectionPool& pool,
                                                                                   const AlertQuery& query);

// One listed row as the API's alert object: the row's `id` and the 23 keys of the stored alert,
// each column falling back (null, 0, false or "") when it is NULL or not of its type.
json::Value alert_from_row(const Row& row);

}  // namespace corvantide::db
