#include "db/firewall_rule_ops.hpp"

#include <chrono>

#include "db/pool.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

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

constexpr std::string_view kRemoveRule = R"SQL(
UPDATE firewall_rules SET removed_at = ?
WHERE target_type = ? AND target_value = ? AND action = ? AND removed_at IS NULL
)SQL";

// Built outside the coroutines: g++ 12 mishandles initializer lists inside coroutine bodies.
Params upsert_params(std::string_view type, std::string_view value, std::string_view action,
                     const std::optional<std::string>& reason, std::string_view applied_by, core::SysNanos now) {
    return Params{std::string(type),       std::string(value),   std::string(action), Value(reason),
                  std::string(applied_by), core::rfc3339_db(now)};
}

Params remove_params(std::string_view type, std::string_view value, std::string_view action, core::SysNanos now) {
    return Params{core::rfc3339_db(now), std::string(type), std::string(value), std::string(action)};
}

}  // namespace

asio::awaitable<core::Status> upsert_firewall_rule(Database& db, std::string_view target_type,
                                                   std::string_view target_value, std::string_view action,
                                                   std::optional<std::string> reason, std::string_view applied_by) {
    co_return co_await upsert_firewall_rule_at(db, target_type, target_value, action, std::move(reason), applied_by,
                                               std::chrono::system_clock::now());
}

asio::awaitable<core::Status> remove_firewall_rule(Database& db, std::string_view target_type,
                                                   std::string_view target_value, std::string_view action) {
    co_return co_await remove_firewall_rule_at(db, target_type, target_value, action,
                                               std::chrono::system_clock::now());
}

asio::awaitable<core::Status> upsert_firewall_rule_at(Database& db, std::string_view target_type,
                                                      std::string_view target_value, std::string_view action,
                                                      std::optional<std::string> reason, std::string_view applied_by,
                                                      core::SysNanos now) {
    // Copies first: the views may not outlive the caller's first suspension.
    Params params = upsert_params(target_type, target_value, action, reason, applied_by, now);
    if (!co_await db.storage_switch(&models::StorageConfig::store_firewall_rules)) co_return core::Status{};
    auto done = co_await db.pool->execute(std::string(kUpsertRule), std::move(params));
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

asio::awaitable<core::Status> remove_firewall_rule_at(Database& db, std::string_view target_type,
                                                      std::string_view target_value, std::string_view action,
                                                      core::SysNanos now) {
    Params params = remove_params(target_type, target_value, action, now);
    if (!co_await db.storage_switch(&models::StorageConfig::store_firewall_rules)) co_return core::Status{};
    auto done = co_await db.pool->execute(std::string(kRemoveRule), std::move(params));
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

}  // namespace corvantide::db
