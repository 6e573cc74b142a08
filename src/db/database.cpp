#include "db/database.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/async_rwlock.hpp"
#include "core/data_protection.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/schema.hpp"

namespace corvantide::db {

using core::Error;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::db";

constexpr std::string_view kSelectStorageConfig = "SELECT value FROM config WHERE key = 'storage_config'";
constexpr std::string_view kSelectProfile = "SELECT value FROM config WHERE key = 'profile'";
constexpr std::string_view kSaveProfile = "INSERT OR REPLACE INTO config(key, value) VALUES('profile', ?)";
constexpr std::string_view kSelectClientId = "SELECT value FROM config WHERE key = 'client_id'";
constexpr std::string_view kInsertClientId = "INSERT INTO config(key, value) VALUES('client_id', ?)";

constexpr std::string_view kRowNotFound = "no rows returned by a query that expected to return at least one row";

// Each read connection of the views runs these. The journal mode is the file's own (the writer set
// WAL); a smaller page cache than the writer's, since the file's pages stay in the system's cache
// and several of these run at once.
std::vector<std::pair<std::string, std::string>> reader_pragmas() {
    return {
        {"busy_timeout", "5000"},
        {"cache_size", "-8000"},
        // Pages read through a mapping of the file (the kernel's cached pages, shared by every reader)
        // rather than copied into each connection's own cache by a read call per page: the views'
        // walks and seeks over large indexes touch far more pages than a connection's cache holds.
        // SQLite's own ceiling on a mapping (2 GiB) applies; pages past it are read as before.
        {"mmap_size", "2147418112"},
    };
}

// Each opened connection runs these, in this order.
std::vector<std::pair<std::string, std::string>> connection_pragmas() {
    return {
        {"journal_mode", "WAL"},  {"foreign_keys", "ON"},   {"synchronous", "NORMAL"},
        {"busy_timeout", "5000"}, {"cache_size", "-64000"}, {"journal_size_limit", "67108864"},
    };
}

// The first column of an optional row as text; a value of another type is an error.
Result<std::optional<std::string>> text_of(const std::optional<Row>& row, std::string_view key) {
    if (!row) return std::optional<std::string>();
    const Value& v = (*row)[0];
    if (const auto* s = v.as_text()) return std::optional<std::string>(*s);
    return core::fail(fmt::format("config value `{}` is not text", key));
}

}  // namespace

Result<std::string> parse_sqlite_url(std::string_view url) {
    constexpr std::string_view scheme = "sqlite:";
    if (!url.starts_with(scheme)) return core::fail(fmt::format("not a sqlite connection string: {}", url));
    std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (rest.empty()) return core::fail("sqlite connection string without a file name");
    return std::string(rest);
}

Database::Database(std::shared_ptr<ConnectionPool> p, StorageConfigHandle storage,
                   std::shared_ptr<core::DataProtection> protection)
    : pool(std::move(p)), storage_config(std::move(storage)), protection_(std::move(protection)) {}

Database::~Database() = default;

Status guard_database_files(const std::string& path) {
    for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
        struct stat st{};
        if (::lstat(name.c_str(), &st) != 0) continue;
        // A link would put the agent's data wherever whoever planted it chose.
        if (S_ISLNK(st.st_mode))
            return core::fail(fmt::format("refusing to open the database through a symbolic link: {}", name));
        if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        const int rc = ::fchmod(fd, st.st_mode & 0700);
        const int err = errno;
        ::close(fd);
        if (rc != 0)
            return core::fail(fmt::format("cannot make {} private to its owner: {}", name, std::strerror(err)));
    }
    return {};
}

boost::asio::awaitable<Result<std::shared_ptr<Database>>> Database::open(
    std::filesystem::path path, StorageConfigHandle storage_config, std::shared_ptr<core::DataProtection> protection,
    DatabaseOptions options) {
    if (!protection) co_return core::fail("no data protection for the stored secrets");
    auto file = parse_sqlite_url(fmt::format("sqlite:{}", path.string()));
    if (!file) co_return std::unexpected(std::move(file.error()));

    if (auto st = guard_database_files(*file); !st) co_return std::unexpected(std::move(st.error()));

    // Created empty and owner-only before SQLite sees it, whatever the umask: SQLite gives the
    // WAL and shared-memory files the database file's own mode.
    if (const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
        ::close(fd);
    }

    PoolOptions po;
    po.connection.path = std::move(*file);
    po.connection.busy_timeout = std::chrono::seconds(10);
    po.connection.statement_cache_capacity = 100;
    po.pragmas = connection_pragmas();
    po.acquire_timeout = options.acquire_timeout;
    po.idle_timeout = options.idle_timeout;
    po.max_lifetime = options.max_lifetime;
    po.test_before_acquire = true;
    auto pool = std::make_shared<ConnectionPool>(std::move(po));

    // Connecting opens the one connection at once, so a file that cannot be opened fails here.
    if (auto st = co_await pool->connect(); !st) co_return std::unexpected(std::move(st.error()));

    co_return std::make_shared<Database>(std::move(pool), std::move(storage_config), std::move(protection));
}

std::optional<std::uint64_t> Database::foreign_commits_now() {
    auto watch = connection_watch;
    ConnectionPool* writer = pool.get();
    auto seen = pool->run_blocking([watch, writer](Connection& c) -> Result<std::optional<std::uint64_t>> {
        return watch->observe_writer(c, writer->stats().connections_opened);
    });
    if (!seen) return std::nullopt;
    return *seen;
}

std::size_t default_reader_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

boost::asio::awaitable<Result<std::shared_ptr<ConnectionPool>>> open_read_pool(const Database& db,
                                                                               std::size_t connections) {
    const std::string& path = db.pool->options().connection.path;
    if (auto st = guard_database_files(path); !st) co_return std::unexpected(std::move(st.error()));
    PoolOptions po;
    po.connection.path = path;
    po.connection.read_only = true;
    po.connection.busy_timeout = std::chrono::seconds(10);
    po.connection.statement_cache_capacity = 100;
    po.pragmas = reader_pragmas();
    po.acquire_timeout = db.pool->options().acquire_timeout;
    po.idle_timeout = db.pool->options().idle_timeout;
    po.max_lifetime = db.pool->options().max_lifetime;
    po.test_before_acquire = true;
    po.max_connections = std::max<std::size_t>(connections, 1);
    auto pool = std::make_shared<ConnectionPool>(std::move(po));
    if (auto st = co_await pool->connect(); !st) co_return std::unexpected(std::move(st.error()));
    co_return pool;
}

boost::asio::awaitable<Status> Database::init_schema() {
    auto job = [](Connection& c) -> Status {
        if (auto st = c.execute_batch(kSchemaBatch); !st) return st;
        // A migration fails with "duplicate column" once its column exists, the usual case on a restart;
        // any other failure is worth a line, and start-up still goes on.
        for (auto migration : kMigrations) {
            auto st = c.execute_batch(migration);
            if (!st && st.error().message().find("duplicate column") == std::string::npos) {
                CVT_WARN(kTarget, "⚠️ Migration ignorée ({}): {}", migration, st.error().message());
            }
        }
        // Without it what a stop writes past its first seconds fails, and the stop says so.
        if (auto st = c.execute_batch(kSetAsideTable); !st) {
            CVT_WARN(kTarget, "⚠️ Table non créée (connections_set_aside): {}", st.error().message());
        }
        for (auto index : kViewIndexes) {
            if (auto st = c.execute_batch(index); !st) {
                CVT_WARN(kTarget, "⚠️ Index non créé ({}): {}", index, st.error().message());
            }
        }
        return {};
    };
    auto result = co_await pool->run(std::move(job));
    co_return result;
}

boost::asio::awaitable<Status> Database::load_storage_config() {
    auto row = co_await pool->fetch_optional(std::string(kSelectStorageConfig));
    if (!row) co_return std::unexpected(std::move(row.error()));
    models::StorageConfig config;
    if (auto text = text_of(*row, "storage_config"); text && *text) {
        if (auto read = models::read_storage_config(**text)) config = *read;
    }
    auto guard = co_await storage_config->write();
    *guard = config;
    co_return Status{};
}

boost::asio::awaitable<Result<models::ProfileConfig>> Database::load_profile() {
    auto row = co_await pool->fetch_optional(std::string(kSelectProfile));
    if (!row) co_return std::unexpected(std::move(row.error()));
    auto text = text_of(*row, "profile");
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return core::fail(std::string(kRowNotFound));
    auto profile = models::read_profile_config(**text);
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    profile->abuse_ipdb_api_key = core::read_stored_secret(*protection_, profile->abuse_ipdb_api_key, "Clé AbuseIPDB");
    co_return std::move(*profile);
}

boost::asio::awaitable<Status> Database::save_profile(const models::ProfileConfig& profile) {
    models::ProfileConfig stored = profile;
    if (stored.abuse_ipdb_api_key) {
        auto protected_key = protection_->protect(*stored.abuse_ipdb_api_key);
        if (!protected_key) co_return std::unexpected(std::move(protected_key.error()));
        stored.abuse_ipdb_api_key = std::move(*protected_key);
    }
    Params params;
    params.emplace_back(models::write_profile_config(stored));
    auto done = co_await pool->execute(std::string(kSaveProfile), std::move(params));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Status{};
}

boost::asio::awaitable<Result<std::string>> Database::get_or_create_client_id() {
    auto row = co_await pool->fetch_optional(std::string(kSelectClientId));
    if (!row) co_return std::unexpected(std::move(row.error()));
    auto text = text_of(*row, "client_id");
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (*text) co_return std::move(**text);

    std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    Params params;
    params.emplace_back(id);
    auto done = co_await pool->execute(std::string(kInsertClientId), std::move(params));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return id;
}

boost::asio::awaitable<bool> Database::storage_switch(bool models::StorageConfig::* field) const {
    auto guard = co_await storage_config->read();
    co_return (*guard).*field;
}

}  // namespace corvantide::db
