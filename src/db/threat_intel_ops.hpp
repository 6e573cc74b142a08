#pragma once

// Table `threat_intel`: the indicators the feeds delivered, read back whole and merged in.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::db {

// Never rejects a row: a NULL or mistyped column takes its fallback (empty text, `unknown`,
// "medium", none, confidence 0; an integer confidence keeps its low 8 bits).
threat_intel::IocEntry ioc_entry_from_row(const Row& row);

// Every row in table order (rowid: first insertion), or the query's error. No storage switch.
boost::asio::awaitable<core::Result<std::vector<threat_intel::IocEntry>>> load_threat_intel(Database& db);

// Switch `store_threat_intel` off: nothing written, success. On: one upsert per entry, in order,
// inside one transaction with `timestamp` as first_seen and last_seen; the first failure rolls the
// whole merge back and is returned.
boost::asio::awaitable<core::Status> merge_threat_intel(Database& db, std::span<const threat_intel::IocEntry> entries,
                                                        std::string timestamp);

// The table as threat intelligence reaches it.
class IndicatorTable : public threat_intel::IndicatorDatabase {
public:
    explicit IndicatorTable(std::shared_ptr<Database> db) : db_(std::move(db)) {}
    boost::asio::awaitable<core::Result<std::vector<threat_intel::IocEntry>>> load_threat_intel() override;
    boost::asio::awaitable<core::Status> merge_threat_intel(std::span<const threat_intel::IocEntry> entries,
                                                           std::string timestamp) override;

private:
    std::shared_ptr<Database> db_;
};

}  // namespace corvantide::db
