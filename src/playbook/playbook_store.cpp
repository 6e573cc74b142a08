/*
 * Keeps the playbook rules in one SQLite table and lists, creates, updates and removes them
 * through coroutines. init has to succeed first, since it creates the table the other calls use;
 * it also fills an empty table with the default rules. Writes go through the database's own pool,
 * while list prefers the separate reader pool when one was given. Rules travel to the table
 * through editable_params and back through the column positions in list, so the SQL texts and both
 * of these must agree on the order.
 */
#include "playbook/playbook_store.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string_view>

#include "core/log.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace corvantide::playbook {

namespace {

// Harmless to run at every start, but a table that already exists is left as it is: a column
// changed here does not reach it. AUTOINCREMENT keeps the id of a deleted rule from being handed
// out again.
constexpr std::string_view kCreateTable = R"SQL(CREATE TABLE IF NOT EXISTS playbook_rules (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                categories TEXT NOT NULL DEFAULT '*',
                min_severity TEXT NOT NULL DEFAULT 'high',
                threshold INTEGER NOT NULL DEFAULT 1,
                window_secs INTEGER NOT NULL DEFAULT 300,
                block_src_ip INTEGER NOT NULL DEFAULT 0,
                block_dst_ip INTEGER NOT NULL DEFAULT 1,
                enabled INTEGER NOT NULL DEFAULT 1,
                created_at TEXT DEFAULT (datetime('now'))
            ))SQL";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM playbook_rules";

// list reads these columns by position, r[0] to r[9]; a column added or moved here must be moved
// there too.
constexpr std::string_view kList =
    "SELECT id, name, categories, min_severity, threshold, window_secs, block_src_ip, block_dst_ip, enabled, created_at "
    "FROM playbook_rules ORDER BY id";
// The eight placeholders take the values of editable_params in the order it adds them.
constexpr std::string_view kCreate =
    "INSERT INTO playbook_rules (name, categories, min_severity, threshold, window_secs, block_src_ip, block_dst_ip, "
    "enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// The first eight placeholders are again those of editable_params; the ninth, the id, is added by
// update.
constexpr std::string_view kUpdate =
    "UPDATE playbook_rules SET name=?, categories=?, min_severity=?, threshold=?, window_secs=?, block_src_ip=?, "
    "block_dst_ip=?, enabled=? WHERE id=?";
constexpr std::string_view kDelete = "DELETE FROM playbook_rules WHERE id=?";

// The editable fields in column order. A window beyond the signed 64-bit range is stored as its
// largest value rather than wrapped into a negative one; the count fits the column as it is.
db::Params editable_params(const models::PlaybookRule& rule) {
    // The limit is held as unsigned so that std::min compares two values of one type before the
    // cast to signed.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    db::Params p;
    p.emplace_back(rule.name);
    p.emplace_back(rule.categories);
    p.emplace_back(rule.min_severity);
    p.emplace_back(static_cast<std::int64_t>(rule.threshold));
    p.emplace_back(static_cast<std::int64_t>(std::min(rule.window_secs, kMax)));
    p.emplace_back(rule.block_src_ip);
    p.emplace_back(rule.block_dst_ip);
    p.emplace_back(rule.enabled);
    return p;
}

// as_int gives a null pointer when the value is not an integer, so such a column reads as 0
// instead of failing the whole list.
std::int64_t int_or_zero(const db::Value& v) { return v.as_int() ? *v.as_int() : 0; }
std::string text_or_empty(const db::Value& v) { return v.as_text() ? *v.as_text() : std::string(); }

// Leaves out `enabled`, so the default rules take the column's default of 1 and start switched on.
constexpr std::string_view kInsertRule =
    "INSERT INTO playbook_rules (name, categories, min_severity, threshold, window_secs, block_src_ip, block_dst_ip)\n"
    "                 VALUES (?, ?, ?, ?, ?, ?, ?)";

struct DefaultRule {
    std::string_view name;
    std::string_view categories;
    std::string_view min_severity;
    std::int32_t threshold;
    std::int32_t window_secs;
    bool block_src_ip;
    bool block_dst_ip;
};

// Only the first rule sets both block flags. The others set the source flag alone, the reverse of
// the table's own defaults, which is why both flags are always written out.
constexpr std::array<DefaultRule, 4> kDefaultRules{{
    {"C2 Auto-Block", "malware_c2,dns_tunneling", "critical", 1, 300, true, true},
    {"Brute Force Auto-Block", "brute_force", "high", 3, 300, true, false},
    {"Port Scan Auto-Block", "port_scan,closed_port_probe", "high", 5, 600, true, false},
    {"Flood Auto-Block", "flood", "critical", 1, 60, true, false},
}};

}  // namespace

// Only the pool is kept from `db`, not the database object itself. `readers` may be null, in which
// case list falls back to that pool.
PlaybookStore::PlaybookStore(const std::shared_ptr<db::Database>& db, std::shared_ptr<db::ConnectionPool> readers)
    : pool(db->pool), readers(std::move(readers)) {}

// The count alone decides whether defaults are inserted, so a table whose rules have all been
// deleted gets them back at the next init.
boost::asio::awaitable<core::Status> PlaybookStore::init() {
    if (auto created = co_await pool->execute(std::string(kCreateTable)); !created) {
        co_return std::unexpected(std::move(created.error()));
    }
    auto row = co_await pool->fetch_optional(std::string(kCount));
    if (!row) co_return std::unexpected(std::move(row.error()));
    // A missing row and a value that is not an integer both end as a null pointer, and the check
    // below reports them alike.
    const std::int64_t* count = *row ? (**row)[0].as_int() : nullptr;
    if (count == nullptr) co_return core::fail("row count of playbook_rules is not an integer");
    if (*count == 0) co_return co_await insert_defaults();
    co_return core::Status{};
}

// Inserts the rules in array order, so on a new table their ids follow that order, and stops at
// the first error.
boost::asio::awaitable<core::Status> PlaybookStore::insert_defaults() {
    for (const auto& rule : kDefaultRules) {
        db::Params params;
        params.emplace_back(rule.name);
        params.emplace_back(rule.categories);
        params.emplace_back(rule.min_severity);
        params.emplace_back(rule.threshold);
        params.emplace_back(static_cast<std::int64_t>(rule.window_secs));
        params.emplace_back(rule.block_src_ip);
        params.emplace_back(rule.block_dst_ip);
        auto done = co_await pool->execute(std::string(kInsertRule), std::move(params));
        if (!done) co_return std::unexpected(std::move(done.error()));
    }
    CVT_INFO("corvantide_agent::playbook", "📋 Default playbook rules inserted");
    co_return core::Status{};
}

boost::asio::awaitable<core::Result<std::vector<models::PlaybookRule>>> PlaybookStore::list() {
    auto rows = co_await (readers ? *readers : *pool).fetch_all(std::string(kList));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<models::PlaybookRule> out;
    out.reserve(rows->size());
    for (const db::Row& r : *rows) {
        models::PlaybookRule rule;
        rule.id = int_or_zero(r[0]);
        rule.name = text_or_empty(r[1]);
        rule.categories = text_or_empty(r[2]);
        rule.min_severity = text_or_empty(r[3]);
        // Brings a stored number into the field's range instead of letting the cast wrap it: -5
        // becomes 0 and 5000000000 becomes 4294967295.
        rule.threshold = static_cast<std::uint32_t>(std::clamp<std::int64_t>(int_or_zero(r[4]), 0, UINT32_MAX));
        // A negative window would turn into a huge unsigned one, so it is raised to 0 first.
        rule.window_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(int_or_zero(r[5]), 0));
        rule.block_src_ip = int_or_zero(r[6]) != 0;
        rule.block_dst_ip = int_or_zero(r[7]) != 0;
        rule.enabled = int_or_zero(r[8]) != 0;
        // The column may hold NULL; created_at then keeps its initial value.
        if (const std::string* t = r[9].as_text()) rule.created_at = *t;
        out.push_back(std::move(rule));
    }
    co_return out;
}

boost::asio::awaitable<core::Result<std::int64_t>> PlaybookStore::create(const models::PlaybookRule& rule) {
    // The insert and the rowid query share one connection because SQLite keeps the last rowid per
    // connection; taken separately from the pool, they could meet different ones. The job owns its
    // parameters, so it holds no reference to `rule`.
    auto job = [params = editable_params(rule)](db::Connection& c) -> core::Result<std::int64_t> {
        auto done = c.execute(kCreate, params);
        if (!done) return std::unexpected(std::move(done.error()));
        return c.last_insert_rowid();
    };
    co_return co_await pool->run(std::move(job));
}

boost::asio::awaitable<core::Result<bool>> PlaybookStore::update(const models::PlaybookRule& rule) {
    db::Params params = editable_params(rule);
    // A rule without an id is sent as 0. The table numbers its rows from 1, so that matches
    // nothing and the answer is false rather than an error.
    params.emplace_back(rule.id.value_or(0));
    auto done = co_await pool->execute(std::string(kUpdate), std::move(params));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // False means that no row has this id, which is kept apart from a database error.
    co_return *done > 0;
}

// Removing an id that is not there is no error either: it gives false, so a second removal of the
// same rule does no harm.
boost::asio::awaitable<core::Result<bool>> PlaybookStore::remove(std::int64_t id) {
    db::Params params{db::Value(id)};
    auto done = co_await pool->execute(std::string(kDelete), std::move(params));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return *done > 0;
}

}  // namespace corvantide::playbook
