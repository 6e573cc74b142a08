#include "db/threat_ip_ops.hpp"

#include "db/pool.hpp"

namespace corvantide::db {

namespace {

constexpr std::string_view kUpsertThreatIp =
    "INSERT INTO threat_ips (ip, country_code, severity, source, category, last_seen)\n"
    "VALUES (?, ?, ?, ?, ?, datetime('now'))\n"
    "ON CONFLICT(ip) DO UPDATE SET\n"
    "country_code = excluded.country_code,\n"
    "severity = excluded.severity,\n"
    "source = excluded.source,\n"
    "category = excluded.category,\n"
    "last_seen = datetime('now')";

}  // namespace

boost::asio::awaitable<core::Status> upsert_threat_ip(Database& db, ThreatIpRow row) {
    if (!co_await db.storage_switch(&models::StorageConfig::store_threat_intel)) co_return core::Status{};
    Params params{std::move(row.ip), std::move(row.country_code), std::move(row.severity), std::move(row.source),
                  std::move(row.category)};
    auto changed = co_await db.pool->execute(std::string(kUpsertThreatIp), std::move(params));
    if (!changed) co_return core::fail(changed.error());
    co_return core::Status{};
}

}  // namespace corvantide::db
