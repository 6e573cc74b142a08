#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::db {
class ConnectionPool;
class Database;
}  // namespace corvantide::db

namespace corvantide::playbook {

// The automatic-response rules in table `playbook_rules`, on the database's one pool.
class PlaybookStore {
public:
    explicit PlaybookStore(std::shared_ptr<db::ConnectionPool> pool) : pool(std::move(pool)) {}
    // On the database's own pool (a clone of its handle, not a second pool).
    explicit PlaybookStore(const std::shared_ptr<db::Database>& db);

    // Creates the table and, when it holds no row, inserts the default rules.
    boost::asio::awaitable<core::Status> init();
    // The four default rules, each committed by its own insert; the first failure stops them.
    boost::asio::awaitable<core::Status> insert_defaults();

    std::shared_ptr<db::ConnectionPool> pool;
};

}  // namespace corvantide::playbook
