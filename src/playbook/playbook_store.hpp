#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "models/api_bodies.hpp"

namespace corvantide::db {
class ConnectionPool;
class Database;
}  // namespace corvantide::db

namespace corvantide::playbook {

// The automatic-response rules in table `playbook_rules`. Writes go through the database's one pool;
// the list through the read-only connections when there are some.
class PlaybookStore {
public:
    explicit PlaybookStore(std::shared_ptr<db::ConnectionPool> pool, std::shared_ptr<db::ConnectionPool> readers = {})
        : pool(std::move(pool)), readers(std::move(readers)) {}
    // On the database's own pool (a clone of its handle, not a second pool), listing through `readers`
    // when given.
    explicit PlaybookStore(const std::shared_ptr<db::Database>& db, std::shared_ptr<db::ConnectionPool> readers = {});

    // Creates the table and, when it holds no row, inserts the default rules.
    boost::asio::awaitable<core::Status> init();
    // The four default rules, each committed by its own insert; the first failure stops them.
    boost::asio::awaitable<core::Status> insert_defaults();

    // Every rule, by id.
    boost::asio::awaitable<core::Result<std::vector<models::PlaybookRule>>> list();
    // Stores the eight editable fields; the table assigns the id and the time. The new row's id.
    boost::asio::awaitable<core::Result<std::int64_t>> create(const models::PlaybookRule& rule);
    // Replaces the eight editable fields of the row `rule.id`; whether a row changed.
    boost::asio::awaitable<core::Result<bool>> update(const models::PlaybookRule& rule);
    // Whether a row was deleted.
    boost::asio::awaitable<core::Result<bool>> remove(std::int64_t id);

    std::shared_ptr<db::ConnectionPool> pool;
    // Empty: the list shares `pool`.
    std::shared_ptr<db::ConnectionPool> readers;
};

}  // namespace corvantide::playbook
