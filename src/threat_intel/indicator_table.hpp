/*
 * Lets code written against the abstract IndicatorDatabase work on a real database, passing its
 * calls on to a shared handle.
 */
#pragma once

// The `threat_intel` table as threat intelligence reaches it.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "models/ioc_entry.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::db {
// A declaration is enough for the shared_ptr member and spares includers the database header.
class Database;
}

namespace corvantide::threat_intel {

class IndicatorTable final : public IndicatorDatabase {
public:
    explicit IndicatorTable(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
    boost::asio::awaitable<core::Result<std::vector<models::IocEntry>>> load_threat_intel() override;
    boost::asio::awaitable<core::Status> merge_threat_intel(std::span<const models::IocEntry> entries,
                                                            std::string timestamp) override;

private:
    // Must not be null, since both overrides dereference it; sharing keeps the database alive as
    // long as this object.
    std::shared_ptr<db::Database> db_;
};

}  // namespace corvantide::threat_intel
