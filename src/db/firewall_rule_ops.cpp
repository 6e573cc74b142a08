/*
 * Records blocks in `firewall_rules`, marks them lifted and lists the latest ones. Lifting sets
 * `removed_at` and keeps the row, so the table serves as a history. The writers without a time
 * take the system clock and pass on to their `_at` forms, which build the parameters, ask the
 * storage switch and then run one statement on the pool. Reading does not ask the switch.
 */
#include "db/firewall_rule_ops.hpp"

#include <chrono>

#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

// The conflict clause needs a unique constraint on the three target columns. Updating in place
// keeps the row's id, where a replacement would give a new row. The new reason overwrites the old
// one even when it is NULL.
constexpr std::string_view kUpsertRule = R"SQL(
INSERT INTO firewall_rules
(target_type, target_value, action, reason, applied_by, created_at, removed_at)
VALUES (?, ?, ?, ?, ?, ?, NULL)
ON CONFLICT(target_type, target_value, action) DO UPDATE SET
reason     = excluded.reason,
applied_by = excluded.applied_by,
created_at = excluded.created_at,
removed_at = NULL
)SQL";

// The test on `removed_at` keeps the time of the first lift: a second removal finds no active row
// and changes nothing.
constexpr std::string_view kRemoveRule = R"SQL(
UPDATE firewall_rules SET removed_at = ?
WHERE target_type = ? AND target_value = ? AND action = ? AND removed_at IS NULL
)SQL";

// The times are bound as text, so newest first relies on the text of `rfc3339_db` sorting in time
// order.
constexpr std::string_view kRecentRules = "SELECT * FROM firewall_rules ORDER BY created_at DESC LIMIT 500";

// Columns are read by name, so the `SELECT *` does not depend on their order in the table.
// `reason`, `applied_by` and `removed_at` stay optional to keep NULL apart from the empty text; a
// NULL `removed_at` marks an active block.
models::FirewallRule rule_from_row(const Row& row) {
    models::FirewallRule rule;
    rule.id = column_int(row, "id").value_or(0);
    rule.target_type = column_text(row, "target_type").value_or("");
    rule.target_value = column_text(row, "target_value").value_or("");
    rule.action = column_text(row, "action").value_or("");
    rule.reason = column_text(row, "reason");
    rule.applied_by = column_text(row, "applied_by");
    rule.created_at = column_text(row, "created_at").value_or("");
    rule.removed_at = column_text(row, "removed_at");
    return rule;
}

// Built outside the coroutines: g++ 12 mishandles initializer lists inside coroutine bodies.
Params upsert_params(std::string_view type, std::string_view value, std::string_view action,
                     const std::optional<std::string>& reason, std::string_view applied_by, core::SysNanos now) {
    // The order must follow the six placeholders of `kUpsertRule`; `removed_at` is a literal NULL
    // there and takes no parameter.
    return Params{std::string(type), std::string(value),      std::string(action),
                  Value(reason),     std::string(applied_by), core::rfc3339_db(now)};
}

// The time goes first here, because the placeholder in SET comes before those in WHERE.
Params remove_params(std::string_view type, std::string_view value, std::string_view action, core::SysNanos now) {
    return Params{core::rfc3339_db(now), std::string(type), std::string(value), std::string(action)};
}

}  // namespace

// The clock is read when the awaitable starts to run, not when it is created.
asio::awaitable<core::Status> upsert_firewall_rule(Database& db, std::string_view target_type,
                                                   std::string_view target_value, std::string_view action,
                                                   std::optional<std::string> reason, std::string_view applied_by) {
    co_return co_await upsert_firewall_rule_at(db, target_type, target_value, action, std::move(reason), applied_by,
                                               std::chrono::system_clock::now());
}

asio::awaitable<core::Status> remove_firewall_rule(Database& db, std::string_view target_type,
                                                   std::string_view target_value, std::string_view action) {
    co_return co_await remove_firewall_rule_at(db, target_type, target_value, action, std::chrono::system_clock::now());
}

asio::awaitable<core::Result<std::vector<models::FirewallRule>>> recent_firewall_rules(Database& db) {
    co_return co_await recent_firewall_rules(*db.pool);
}

// Needs only a pool, so the views can read without going through the writer. The query's limit
// bounds what is held in memory, and an empty table gives an empty list, not an error.
asio::awaitable<core::Result<std::vector<models::FirewallRule>>> recent_firewall_rules(ConnectionPool& pool) {
    auto rows = co_await pool.fetch_all(std::string(kRecentRules));
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<models::FirewallRule> rules;
    rules.reserve(rows->size());
    for (const Row& row : *rows) rules.push_back(rule_from_row(row));
    co_return rules;
}

asio::awaitable<core::Status> upsert_firewall_rule_at(Database& db, std::string_view target_type,
                                                      std::string_view target_value, std::string_view action,
                                                      std::optional<std::string> reason, std::string_view applied_by,
                                                      core::SysNanos now) {
    // Copies first: the views may not outlive the caller's first suspension.
    Params params = upsert_params(target_type, target_value, action, reason, applied_by, now);
    // A switch that is off counts as success, so the caller cannot tell a skipped write from a
    // stored one.
    if (!co_await db.storage_switch(&models::StorageConfig::store_firewall_rules)) co_return core::Status{};
    auto done = co_await db.pool->execute(std::string(kUpsertRule), std::move(params));
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

asio::awaitable<core::Status> remove_firewall_rule_at(Database& db, std::string_view target_type,
                                                      std::string_view target_value, std::string_view action,
                                                      core::SysNanos now) {
    // Built before the first `co_await` for the same reason as in the upsert: the views may be
    // gone afterwards.
    Params params = remove_params(target_type, target_value, action, now);
    if (!co_await db.storage_switch(&models::StorageConfig::store_firewall_rules)) co_return core::Status{};
    // Only a failure is passed on. The number `execute` returns is dropped, so lifting a block
    // that has no active row succeeds too.
    auto done = co_await db.pool->execute(std::string(kRemoveRule), std::move(params));
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

}  // namespace corvantide::db
