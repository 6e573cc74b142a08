#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::db {
class ConnectionPool;
class Database;
}  // namespace corvantide::db

namespace corvantide::incident {

// Alerts of one source address grouped into incidents, in table `incidents`, on the database's one pool.
class IncidentStore {
public:
    explicit IncidentStore(std::shared_ptr<db::ConnectionPool> pool) : pool(std::move(pool)) {}
    // On the database's own pool (a clone of its handle, not a second pool).
    explicit IncidentStore(const std::shared_ptr<db::Database>& db);

    // Creates the table when it is missing; writes no rows.
    boost::asio::awaitable<core::Status> init();

    std::shared_ptr<db::ConnectionPool> pool;
};

}  // namespace corvantide::incident
