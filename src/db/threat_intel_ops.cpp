#include "db/threat_intel_ops.hpp"

#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::db {

StoredIoc stored_ioc_from_row(const Row& row) {
    StoredIoc e;
    e.ip_or_cidr = column_text(row, "ip_or_cidr").value_or("");
    auto category = column_text(row, "category");
    e.category = models::threat_category_from_stored(category ? std::optional<std::string_view>(*category) : std::nullopt);
    auto severity = column_text(row, "severity");
    e.severity = models::severity_from_stored(severity ? std::optional<std::string_view>(*severity) : std::nullopt);
    e.threat_name = column_text(row, "threat_name");
    e.description = column_text(row, "description");
    e.source = column_text(row, "source").value_or("");
    e.confidence = static_cast<std::uint8_t>(static_cast<std::uint64_t>(column_int(row, "confidence").value_or(0)) & 0xff);
    e.actor = column_text(row, "actor");
    e.report_url = column_text(row, "report_url");
    return e;
}

boost::asio::awaitable<core::Result<std::vector<StoredIoc>>> load_threat_intel(Database& db) {
    auto rows = co_await db.pool->fetch_all("SELECT * FROM threat_intel");
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<StoredIoc> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(stored_ioc_from_row(row));
    co_return out;
}

}  // namespace corvantide::db
