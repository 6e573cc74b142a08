#pragma once

// Table `connections`: the finished flows that the 120-s connection flush writes in batches, and
// the purge of rows older than the retention.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/connection_flush_task.hpp"
#include "capture/flow_table.hpp"
#include "core/error.hpp"
#include "db/database.hpp"

namespace corvantide::db {

// Every row in one transaction, rows without a byte either way left out. The first failing
// statement rolls the whole batch back and is the result.
boost::asio::awaitable<core::Status> insert_connection_batch(Database& db, std::vector<capture::ConnectionRow> rows);

// Deletes the rows whose started_at text sorts before `cutoff`; the number deleted.
boost::asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(Database& db, std::string cutoff);
// The same with the cutoff `days` before now.
boost::asio::awaitable<core::Result<std::uint64_t>> purge_old_connections(Database& db, std::int64_t days);

// The connection flush's view of the database.
class DatabaseConnectionStore final : public capture::ConnectionStore {
public:
    explicit DatabaseConnectionStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    boost::asio::awaitable<bool> store_connections() override;
    boost::asio::awaitable<core::Status> insert_connection_batch(std::vector<capture::ConnectionRow> rows) override;
    boost::asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(std::string cutoff) override;

private:
    std::shared_ptr<Database> db_;
};

}  // namespace corvantide::db
