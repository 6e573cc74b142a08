#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "db/database.hpp"

namespace corvantide::db::testing {

// Sets one storage switch the way the settings API does, under the write lock.
inline boost::asio::awaitable<core::Status> set_switch(Database& db, bool models::StorageConfig::* field, bool on) {
    auto guard = co_await db.storage_config->write();
    (*guard).*field = on;
    co_return core::Status{};
}

}  // namespace corvantide::db::testing
