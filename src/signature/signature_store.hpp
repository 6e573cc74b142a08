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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "core/time_text.hpp"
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

// Ports whose use says nothing about an application; four or more others add to its risk.
inline constexpr std::uint16_t kWellKnownPorts[] = {22, 25, 53, 80, 443, 587, 993, 8080, 8443};

// A new application's signature from its first sample, made at `now`.
models::AppSignature first_signature(const BehaviorSample& sample, core::SysNanos now);

// Folds a further sample into a signature: the sample weighs 1/(n+1) against the n before it; the
// burst pattern comes from this sample alone; risk and confidence are worked out again.
void fold_sample(models::AppSignature& signature, const BehaviorSample& sample, core::SysNanos now);

// Writes the signature; a failure is logged and dropped.
boost::asio::awaitable<void> save_signature_task(std::shared_ptr<db::Database> db, models::AppSignature signature);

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
    // Empty; load() fills it. Saves run on `save_executor`, by default on the executor of the
    // task that updates; it must outlive the saves.
    explicit SignatureStore(std::shared_ptr<db::Database> db,
                            std::optional<boost::asio::any_io_executor> save_executor = std::nullopt);

    // Reads every stored signature; rows that do not read are passed over without a word. Fails
    // only when the query fails, leaving the store as it was.
    boost::asio::awaitable<core::Status> load();

    boost::asio::awaitable<std::size_t> count() const;
    // Copies, in the map's order.
    boost::asio::awaitable<std::vector<models::AppSignature>> list() const;
    boost::asio::awaitable<std::optional<models::AppSignature>> get(std::string app_name) const;

    // Creates or updates the application's behaviour profile and starts saving it; the write lock
    // is held until the save has been started, so saves start in update order.
    boost::asio::awaitable<void> update_behavior(BehaviorSample sample);

    // A known application becomes Suspicious and 0.3 riskier (at most 1), in memory only.
    boost::asio::awaitable<void> mark_suspicious(std::string app_name);

    const std::shared_ptr<db::Database>& database() const noexcept { return db_; }
    core::AsyncRwLock<SignatureMap>& signatures() noexcept { return signatures_; }

private:
    std::shared_ptr<db::Database> db_;
    std::optional<boost::asio::any_io_executor> save_executor_;
    mutable core::AsyncRwLock<SignatureMap> signatures_;
};

}  // namespace corvantide::signature
