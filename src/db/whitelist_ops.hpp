#pragma once

// Table `whitelist`: the user's trusted domains and addresses. Every change also replaces the
// database's in-memory domain list, in the same turn of the connection, so the list the detectors
// read follows the table in the order the changes were made.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::db {

class Database;
class ConnectionPool;

struct WhitelistEntry {
    std::int64_t id = 0;
    std::string value;
    std::string type;
    std::optional<std::string> description;
    std::string created_at;
};

// Newest first; only rows of `type` when given (compared exactly). A column that does not read gives
// 0, null or the empty text.
boost::asio::awaitable<core::Result<std::vector<WhitelistEntry>>> list_whitelist(Database& db,
                                                                                 std::optional<std::string> type);
// The same on the given pool (the views' read connections).
boost::asio::awaitable<core::Result<std::vector<WhitelistEntry>>> list_whitelist(ConnectionPool& pool,
                                                                                 std::optional<std::string> type);
// Inserts the pair or, when it exists, replaces only its description; the stored row's id.
boost::asio::awaitable<core::Result<std::int64_t>> upsert_whitelist_entry(Database& db, std::string value,
                                                                          std::string type,
                                                                          std::optional<std::string> description);
// The number of rows deleted.
boost::asio::awaitable<core::Result<std::uint64_t>> delete_whitelist_entry(Database& db, std::int64_t id);
// Fills the in-memory domain list from the table.
boost::asio::awaitable<core::Status> load_domain_whitelist(Database& db);

}  // namespace corvantide::db
