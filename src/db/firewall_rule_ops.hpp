#pragma once

// Table `firewall_rules`: the history of the blocks the agent applied, one row per target and action.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/database.hpp"
#include "models/firewall_rule.hpp"

namespace corvantide::db {

// Records a block (or records it again): a new active row, or the existing row of the triple
// with the new reason, applied-by and time, active again. Switch `store_firewall_rules`.
boost::asio::awaitable<core::Status> upsert_firewall_rule(Database& db, std::string_view target_type,
                                                          std::string_view target_value, std::string_view action,
                                                          std::optional<std::string> reason,
                                                          std::string_view applied_by);
// Marks the active row of the triple lifted; a lifted or missing row is left as it is.
// Switch `store_firewall_rules`.
boost::asio::awaitable<core::Status> remove_firewall_rule(Database& db, std::string_view target_type,
                                                          std::string_view target_value, std::string_view action);

// The latest 500 rows by `created_at`, newest first, lifted ones included. A column that does not read gives 0 for
// the id, none for the optional texts and the empty text for the others; the row is still listed.
// No storage switch.
boost::asio::awaitable<core::Result<std::vector<models::FirewallRule>>> recent_firewall_rules(Database& db);
// The same on the given pool (the views' read connections).
boost::asio::awaitable<core::Result<std::vector<models::FirewallRule>>> recent_firewall_rules(ConnectionPool& pool);

// The same two with the time given.
boost::asio::awaitable<core::Status> upsert_firewall_rule_at(Database& db, std::string_view target_type,
                                                             std::string_view target_value, std::string_view action,
                                                             std::optional<std::string> reason,
                                                             std::string_view applied_by, core::SysNanos now);
boost::asio::awaitable<core::Status> remove_firewall_rule_at(Database& db, std::string_view target_type,
                                                             std::string_view target_value, std::string_view action,
                                                             core::SysNanos now);

}  // namespace corvantide::db
