/*
 * Reads and changes the whitelist table and keeps the in-memory domain list in step with it. Each
 * change runs as one job on a pool connection: the statement first, then refresh_domains on the
 * same connection, which re-reads the domain rows and swaps in the full set. A failed refresh does
 * not fail a change already made, whereas load_domain_whitelist reports it. Listing goes to the
 * table and never consults the in-memory list.
 */
#include "db/whitelist_ops.hpp"

#include <string_view>
#include <utility>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::db {

namespace {

constexpr std::string_view kListAll = "SELECT * FROM whitelist ORDER BY created_at DESC";
constexpr std::string_view kListType = "SELECT * FROM whitelist WHERE type = ? ORDER BY created_at DESC";
// Needs a unique index over (value, type), without which SQLite rejects the conflict clause.
// created_at is not updated, so an edited entry keeps its place in the listing, and a null
// description clears the earlier one. RETURNING gives the id on both paths.
constexpr std::string_view kUpsert =
    "INSERT INTO whitelist (value, type, description) VALUES (?, ?, ?) "
    "ON CONFLICT(value, type) DO UPDATE SET description=excluded.description RETURNING id";
constexpr std::string_view kDelete = "DELETE FROM whitelist WHERE id = ?";
constexpr std::string_view kDomainValues = "SELECT value FROM whitelist WHERE type = 'domain'";

// Runs on the connection's own thread, right after the change it follows.
core::Status refresh_domains(Connection& c, DomainWhitelist& list) {
    // A failed read returns before the replace, so the list keeps its content.
    auto rows = c.fetch_all(kDomainValues);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> values;
    values.reserve(rows->size());
    for (const Row& r : *rows) {
        // A value not stored as text is skipped, so the list may be shorter than the result.
        if (const std::string* v = r[0].as_text()) values.push_back(*v);
    }
    // Replacing the whole list is what makes deleted domains disappear from it.
    list.replace(std::move(values));
    return {};
}

}  // namespace

boost::asio::awaitable<core::Result<std::vector<WhitelistEntry>>> list_whitelist(Database& db,
                                                                                 std::optional<std::string> type) {
    co_return co_await list_whitelist(*db.pool, std::move(type));
}

boost::asio::awaitable<core::Result<std::vector<WhitelistEntry>>> list_whitelist(ConnectionPool& pool,
                                                                                 std::optional<std::string> type) {
    Params params;
    // Added only with kListType, since kListAll has no placeholder to bind.
    if (type) params.emplace_back(*type);
    auto rows = co_await pool.fetch_all(std::string(type ? kListType : kListAll), std::move(params));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<WhitelistEntry> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        WhitelistEntry e;
        // Columns are looked up by name, so the SELECT * statements do not depend on the table's
        // column order.
        e.id = column_int(r, "id").value_or(0);
        e.value = column_text(r, "value").value_or("");
        e.type = column_text(r, "type").value_or("");
        e.description = column_text(r, "description");
        e.created_at = column_text(r, "created_at").value_or("");
        out.push_back(std::move(e));
    }
    co_return out;
}

boost::asio::awaitable<core::Result<std::int64_t>> upsert_whitelist_entry(Database& db, std::string value,
                                                                          std::string type,
                                                                          std::optional<std::string> description) {
    // The job owns its strings and its own handle to the list, so it does not refer back to db or
    // to this function's parameters.
    auto job = [list = db.domain_whitelist, value = std::move(value), type = std::move(type),
                description = std::move(description)](Connection& c) -> core::Result<std::int64_t> {
        const Params params{Value(value), Value(type), Value(description)};
        auto row = c.fetch_optional(kUpsert, params);
        if (!row) return std::unexpected(std::move(row.error()));
        // A missing row and an id that is not an integer both end as the error below. The pointer
        // leads into row, so the number is copied out.
        const std::int64_t* id = *row ? (**row)[0].as_int() : nullptr;
        if (id == nullptr) return core::fail("whitelist upsert returned no id");
        const std::int64_t stored = *id;
        // The row is in; a list that could not be re-read keeps its previous content until the next change.
        (void)refresh_domains(c, *list);
        return stored;
    };
    co_return co_await db.pool->run(std::move(job));
}

boost::asio::awaitable<core::Result<std::uint64_t>> delete_whitelist_entry(Database& db, std::int64_t id) {
    auto job = [list = db.domain_whitelist, id](Connection& c) -> core::Result<std::uint64_t> {
        const Params params{Value(id)};
        auto deleted = c.execute(kDelete, params);
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // With no row deleted the table is unchanged and the re-read is spared. The type of a
        // deleted row is not known here, so deleting an address refreshes the domains too.
        if (*deleted > 0) (void)refresh_domains(c, *list);
        return *deleted;
    };
    co_return co_await db.pool->run(std::move(job));
}

boost::asio::awaitable<core::Status> load_domain_whitelist(Database& db) {
    // The bool only gives the job a value to return; success is turned into a plain Status below.
    auto job = [list = db.domain_whitelist](Connection& c) -> core::Result<bool> {
        if (auto st = refresh_domains(c, *list); !st) return std::unexpected(std::move(st.error()));
        return true;
    };
    auto done = co_await db.pool->run(std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return core::Status{};
}

}  // namespace corvantide::db
