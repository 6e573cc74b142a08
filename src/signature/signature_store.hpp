#pragma once

// The application signatures in memory, one per application name, filled from table
// `signatures` at start-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "db/sqlite.hpp"
#include "models/app_signature.hpp"

namespace corvantide::db {
class Database;
}

namespace corvantide::signature {

// One process's traffic as the application-statistics flush hands it over.
struct BehaviorSample {
    std::string app_name;
    std::string exe_path;
    std::vector<std::uint16_t> ports;
    // Payload entropy of single packets, as fractions of 8 bits per byte (0 to 1).
    std::vector<float> entropy_samples;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    std::uint64_t unique_dests = 0;
    std::chrono::system_clock::time_point last_seen{};
};

using SignatureMap = std::unordered_map<std::string, models::AppSignature>;

// The signature stored in one row's `data` column, or none when the column is not text, not
// valid UTF-8, or not exactly one signature document.
std::optional<models::AppSignature> signature_from_row(const db::Row& row);

// Steps over fetched rows, passing over the ones that do not read.
class StoredSignatureCursor {
public:
    explicit StoredSignatureCursor(const std::vector<db::Row>& rows) : rows_(&rows) {}
    std::optional<models::AppSignature> next();

private:
    const std::vector<db::Row>* rows_;
    std::size_t pos_ = 0;
};

class SignatureStore {
public:
    // Empty; load() fills it.
    explicit SignatureStore(std::shared_ptr<db::Database> db);

    // Reads every stored signature; rows that do not read are passed over without a word. Fails
    // only when the query fails, leaving the store as it was.
    boost::asio::awaitable<core::Status> load();

    boost::asio::awaitable<std::size_t> count() const;
    // Copies, in the map's order.
    boost::asio::awaitable<std::vector<models::AppSignature>> list() const;
    boost::asio::awaitable<std::optional<models::AppSignature>> get(std::string app_name) const;

    // Creates or updates the application's behaviour profile and starts saving it.
    boost::asio::awaitable<void> update_behavior(BehaviorSample sample);

    const std::shared_ptr<db::Database>& database() const noexcept { return db_; }
    core::AsyncRwLock<SignatureMap>& signatures() noexcept { return signatures_; }

private:
    std::shared_ptr<db::Database> db_;
    mutable core::AsyncRwLock<SignatureMap> signatures_;
};

}  // namespace corvantide::signature
