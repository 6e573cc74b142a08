#include "db/threat_intel_ops.hpp"

#include <string_view>

#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

// Parameters in order: ip_or_cidr, category text ("unknown" for Unknown), severity text, threat_name,
// description, source, confidence, actor, report_url, first_seen, last_seen; absent texts are NULL.
constexpr std::string_view kThreatIntelUpsertSql =
    "INSERT INTO threat_intel (ip_or_cidr, category, severity, threat_name, description, source, confidence, "
    "actor, report_url, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(ip_or_cidr) DO UPDATE SET category = excluded.category, severity = excluded.severity, "
    "threat_name = excluded.threat_name, description = excluded.description, source = excluded.source, "
    "confidence = MAX(threat_intel.confidence, excluded.confidence), "
    "actor = COALESCE(excluded.actor, threat_intel.actor), "
    "report_url = COALESCE(excluded.report_url, threat_intel.report_url), last_seen = excluded.last_seen";

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
std::vector<Params> merge_params(std::span<const models::IocEntry> entries, const std::string& timestamp) {
    std::vector<Params> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        out.push_back(Params{e.ip_or_cidr, std::string(models::to_text(e.category)),
                             std::string(models::to_text(e.severity)), Value(e.threat_name), Value(e.description),
                             e.source, std::int64_t{e.confidence}, Value(e.actor), Value(e.report_url), timestamp,
                             timestamp});
    }
    return out;
}

}  // namespace

models::IocEntry ioc_entry_from_row(const Row& row) {
    models::IocEntry e;
    e.ip_or_cidr = column_text(row, "ip_or_cidr").value_or("");
    e.category = models::threat_category_from_stored(view(column_text(row, "category")));
    e.severity = models::severity_from_stored(view(column_text(row, "severity")));
    e.threat_name = column_text(row, "threat_name");
    e.description = column_text(row, "description");
    e.source = column_text(row, "source").value_or("");
    e.confidence = static_cast<std::uint8_t>(static_cast<std::uint64_t>(column_int(row, "confidence").value_or(0)) &
                                             0xff);
    e.actor = column_text(row, "actor");
    e.report_url = column_text(row, "report_url");
    return e;
}

asio::awaitable<core::Result<std::vector<models::IocEntry>>> load_threat_intel(Database& db) {
    auto rows = co_await db.pool->fetch_all("SELECT * FROM threat_intel");
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<models::IocEntry> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(ioc_entry_from_row(row));
    co_return out;
}

asio::awaitable<core::Status> merge_threat_intel(Database& db, std::span<const models::IocEntry> entries,
                                                 std::string timestamp) {
    std::vector<Params> batch = merge_params(entries, timestamp);
    if (!co_await db.storage_switch(&models::StorageConfig::store_threat_intel)) co_return core::Status{};
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto job = [batch = std::move(batch)](Connection& c) -> core::Status {
        return in_transaction(c, [&batch](Connection& tx) -> core::Status {
            for (const Params& params : batch) {
                if (auto st = tx.execute(kThreatIntelUpsertSql, params); !st) return core::fail(st.error());
            }
            return {};
        });
    };
    core::Status st = co_await db.pool->run(std::move(job));
    co_return st;
}

}  // namespace corvantide::db
