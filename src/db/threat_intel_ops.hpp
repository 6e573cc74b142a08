#pragma once

// Table `threat_intel`: the indicators the feeds delivered, read back whole and merged in.

#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "models/ioc_entry.hpp"

namespace corvantide::db {

// Never rejects a row: a NULL or mistyped column takes its fallback (empty text, `unknown`,
// "medium", none, confidence 0; an integer confidence keeps its low 8 bits).
models::IocEntry ioc_entry_from_row(const Row& row);

// Every row in table order (rowid: first insertion), or the query's error. No storage switch.
boost::asio::awaitable<core::Result<std::vector<models::IocEntry>>> load_threat_intel(Database& db);

// Switch `store_threat_intel` off: nothing written, success. On: one upsert per entry, in order,
// inside one transaction with `timestamp` as first_seen and last_seen; the first failure rolls the
// whole merge back and is returned.
boost::asio::awaitable<core::Status> merge_threat_intel(Database& db, std::span<const models::IocEntry> entries,
                                                        std::string timestamp);

}  // namespace corvantide::db
