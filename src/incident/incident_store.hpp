#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "models/incident.hpp"

namespace corvantide::db {
class ConnectionPool;
class Database;
}  // namespace corvantide::db

namespace corvantide::incident {

// Alerts of one source address grouped into incidents, in table `incidents`. Writes go through the
// database's one pool; reads through the read-only connections when there are some.
class IncidentStore {
public:
    explicit IncidentStore(std::shared_ptr<db::ConnectionPool> pool, std::shared_ptr<db::ConnectionPool> readers = {})
        : pool(std::move(pool)), readers(std::move(readers)) {}
    // On the database's own pool (a clone of its handle, not a second pool), reading through `readers`
    // when given.
    explicit IncidentStore(const std::shared_ptr<db::Database>& db, std::shared_ptr<db::ConnectionPool> readers = {});

    // Creates the table when it is missing; writes no rows.
    boost::asio::awaitable<core::Status> init();

    // All incidents, or those whose status is exactly `status`; newest `last_seen` first.
    boost::asio::awaitable<core::Result<std::vector<models::Incident>>> list(std::optional<std::string> status);

    // Groups the alerts of the last `hours` hours (their times compared as instants) by source address
    // and upserts one open incident per source with two alerts or more, worst severity first. The
    // incidents as built, or the first database error (upserts before it stay).
    boost::asio::awaitable<core::Result<std::vector<models::Incident>>> correlate(
        std::int64_t hours, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    struct AlertRow {
        std::int64_t id = 0;
        std::string ts;
        std::optional<std::string> src_ip, dst_ip, protocol, process_name, country_code, vpn_provider, category;
        std::optional<std::int64_t> dst_port, process_pid, asn, anomaly_score;
        bool is_vpn = false;
    };
    // The newest 100 alerts of a source address.
    boost::asio::awaitable<core::Result<std::vector<AlertRow>>> alerts_for_ip(std::string src_ip);

    // Sets status and notes of one incident; whether a row changed.
    boost::asio::awaitable<core::Result<bool>> update(std::int64_t id, std::string status,
                                                      std::optional<std::string> notes);

    std::shared_ptr<db::ConnectionPool> pool;
    // Empty: reads share `pool`.
    std::shared_ptr<db::ConnectionPool> readers;

private:
    db::ConnectionPool& read_pool() const { return readers ? *readers : *pool; }
};

// The statement behind alerts_for_ip (named for the test of its plan): idx_threat_alerts_source_time
// read backwards, in the order the time index gave (equal times, the later stored first). `ts` is
// never NULL; saying so is what lets the planner take that partial index.
inline constexpr std::string_view kAlertsForIpSql =
    "SELECT id, ts, src_ip, dst_ip, dst_port, protocol, category, process_pid, process_name, country_code, asn, "
    "is_vpn, vpn_provider, anomaly_score FROM threat_alerts WHERE src_ip = ? AND ts IS NOT NULL "
    "ORDER BY ts DESC, id DESC LIMIT 100";

// The severity's rank, critical highest; any other text ranks as low.
int severity_rank(std::string_view severity) noexcept;

}  // namespace corvantide::incident
