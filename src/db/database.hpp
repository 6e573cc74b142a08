#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/connection_watch.hpp"
#include "db/domain_whitelist.hpp"
#include "models/settings.hpp"

namespace corvantide::core {
template <class T>
class AsyncRwLock;
}
namespace corvantide::core {
class DataProtection;
}

namespace corvantide::db {

class ConnectionPool;

using StorageConfigHandle = std::shared_ptr<core::AsyncRwLock<models::StorageConfig>>;

struct DatabaseOptions {
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
};

// The handle on the store: the pool of one connection and the storage switches. Every
// operation runs its statements on the pool and hands back SQLite's error as its own.
class Database {
public:
    // Opens (creating when absent) the file with every pragma and returns the handle; touches
    // no table. `path` is the file name, "corvantide.db" for the agent. `protection` keeps the AbuseIPDB
    // key at rest; start-up supplies the running user's.
    static boost::asio::awaitable<core::Result<std::shared_ptr<Database>>> open(
        std::filesystem::path path, StorageConfigHandle storage_config,
        std::shared_ptr<core::DataProtection> protection, DatabaseOptions options = {});

    Database(std::shared_ptr<ConnectionPool> pool, StorageConfigHandle storage_config,
             std::shared_ptr<core::DataProtection> protection);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The schema batch, then the three migrations with their outcomes discarded.
    boost::asio::awaitable<core::Status> init_schema();

    // Replaces the switches in `storage_config` with the stored ones, or the defaults when there
    // is no row or it does not read. Fails only when the query fails (the switches stay as they were).
    boost::asio::awaitable<core::Status> load_storage_config();

    // The stored profile with its key opened; a missing row is an error like any other.
    boost::asio::awaitable<core::Result<models::ProfileConfig>> load_profile();
    // Stores the profile whole under "profile", the key in protected form.
    boost::asio::awaitable<core::Status> save_profile(const models::ProfileConfig& profile);

    // The stored client id, or a new random UUID stored on the first call.
    boost::asio::awaitable<core::Result<std::string>> get_or_create_client_id();

    // Copies one switch under the read lock, never holding the lock across a statement.
    boost::asio::awaitable<bool> storage_switch(bool models::StorageConfig::* field) const;

    std::shared_ptr<ConnectionPool> pool;
    StorageConfigHandle storage_config;
    // The domain entries of table `whitelist`; only the whitelist operations replace it.
    std::shared_ptr<DomainWhitelist> domain_whitelist = std::make_shared<DomainWhitelist>();
    // The agent's deletes of connections and the other programs' commits, as readers that keep
    // figures over the connections need to know them.
    std::shared_ptr<ConnectionWatch> connection_watch = std::make_shared<ConnectionWatch>();

    // On a thread that may block (never the runtime's): the count of other programs' commits seen by
    // the writer connection, looked at now, after whatever the writer was doing. None when the look
    // failed or the writer's turn did not come.
    std::optional<std::uint64_t> foreign_commits_now();

private:
    std::shared_ptr<core::DataProtection> protection_;
};

// Read-only connections on the database's file for the views: in WAL mode they wait neither for one
// another nor for the writer, and the writer never waits for them. Opened with the writer's file
// rules (no symbolic link, owner-only files) and its time-outs; the first connection opens at once.
boost::asio::awaitable<core::Result<std::shared_ptr<ConnectionPool>>> open_read_pool(const Database& db,
                                                                                     std::size_t connections);
// One read connection per processor, at least 2 and at most 8.
std::size_t default_reader_count();

// Refuses a database, WAL or shared-memory file that is a symbolic link, and narrows an existing one
// that others could read to its owner.
core::Status guard_database_files(const std::string& path);

// "sqlite:{path}" (or "sqlite://{path}") to the file name; no query parameters are taken.
core::Result<std::string> parse_sqlite_url(std::string_view url);

}  // namespace corvantide::db
