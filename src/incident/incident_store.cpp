#include "incident/incident_store.hpp"

#include <string_view>

#include "db/database.hpp"
#include "db/pool.hpp"

namespace corvantide::incident {

namespace {

constexpr std::string_view kCreateTable = R"SQL(CREATE TABLE IF NOT EXISTS incidents (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                src_ip TEXT NOT NULL,
                first_seen TEXT NOT NULL,
                last_seen TEXT NOT NULL,
                alert_count INTEGER NOT NULL DEFAULT 1,
                categories TEXT NOT NULL DEFAULT '',
                max_severity TEXT NOT NULL DEFAULT 'low',
                country_code TEXT,
                is_vpn INTEGER NOT NULL DEFAULT 0,
                vpn_provider TEXT,
                status TEXT NOT NULL DEFAULT 'open',
                notes TEXT,
                UNIQUE(src_ip, status)
            ))SQL";

}  // namespace

IncidentStore::IncidentStore(const std::shared_ptr<db::Database>& db) : pool(db->pool) {}

boost::asio::awaitable<core::Status> IncidentStore::init() {
    auto created = co_await pool->execute(std::string(kCreateTable));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return core::Status{};
}

}  // namespace corvantide::incident
