#pragma once

// The endpoint baseline: for every local process, the remote endpoints it usually talks to.
// Loaded from `connection_baseline` at start-up; new observations go through an unbounded queue
// to a worker task that writes them back in batches, so the capture side never waits for SQLite.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/sharded_map.hpp"
#include "core/time_text.hpp"

namespace corvantide::db {
class Database;
}

namespace corvantide::baseline {

inline constexpr std::string_view kTarget = "corvantide_agent::baseline";
// The worker writes at least this often, and at once when this many observations have gathered.
inline constexpr std::size_t kFlushBatch = 512;
inline constexpr std::chrono::seconds kFlushPeriod{60};

// "{process}|{address}|{port}|{protocol}".
std::string baseline_key(std::string_view process_name, std::string_view dst_ip, std::int64_t dst_port,
                         std::string_view protocol);

struct BaselineEntry {
    std::optional<std::string> binary_hash;
    std::uint64_t hit_count = 0;
    core::SysNanos first_seen{};
    core::SysNanos last_seen{};
};

struct BaselineObservation {
    std::string process_name;
    std::string dst_ip;
    std::string protocol;
    std::string binary_hash;  // empty: no executable known
    std::optional<std::string> asn_org;
    std::optional<std::string> country_code;
    std::optional<std::uint32_t> asn;
    std::uint64_t bytes = 0;
    std::uint16_t dst_port = 0;
};

using EndpointMap = core::ShardedMap<std::string, BaselineEntry>;
using HashMap = core::ShardedMap<std::string, std::string>;

// The queue between the store and its worker. Closed for the worker once every sender is gone.
class ObservationQueue;

// The sending side; closing it (destroying it) lets the worker write what it holds and end.
class ObservationSender {
public:
    explicit ObservationSender(std::shared_ptr<ObservationQueue> queue);
    ~ObservationSender();
    ObservationSender(const ObservationSender&) = delete;
    ObservationSender& operator=(const ObservationSender&) = delete;

    // False when the worker is gone (the observation is dropped).
    bool send(BaselineObservation observation) const;

private:
    std::shared_ptr<ObservationQueue> queue_;
};

// Builds the queue; the receiving side goes to baseline_run.
std::pair<std::shared_ptr<ObservationSender>, std::shared_ptr<ObservationQueue>> observation_channel();

// The worker: drains the queue, writing a batch on every 60 s tick (the first at once) and at
// once when 512 have gathered; when the senders are gone it writes what is left and ends.
boost::asio::awaitable<void> baseline_run(std::shared_ptr<db::Database> db, std::shared_ptr<ObservationQueue> queue);

// Writes and empties one batch (switch `store_baseline`, read per observation): one upsert per
// observation with the same flush time for all; failures are logged and passed over.
boost::asio::awaitable<void> baseline_flush(db::Database& db, std::vector<BaselineObservation>& batch);

class BaselineStore {
public:
    BaselineStore(std::shared_ptr<EndpointMap> endpoints, std::shared_ptr<ObservationSender> sender,
                  std::shared_ptr<HashMap> hash_cache, std::shared_ptr<HashMap> process_hashes,
                  std::shared_ptr<db::Database> db);

    // Reads the table into a new store and starts its worker on `worker_executor` (by default the
    // caller's executor). Never fails: a failed query is logged and the store starts empty. The
    // worker's executor must outlive the store.
    static boost::asio::awaitable<std::shared_ptr<BaselineStore>> load(
        std::shared_ptr<db::Database> db, std::optional<boost::asio::any_io_executor> worker_executor = std::nullopt);

    // The number of known endpoints.
    std::size_t len() const { return endpoints_->size(); }

    // Copies of the endpoint keys that start with `prefix` byte for byte, one shard locked at a
    // time; the caller may then change the map.
    std::vector<std::string> keys_with_prefix(std::string_view prefix) const;

    const std::shared_ptr<EndpointMap>& endpoints() const noexcept { return endpoints_; }
    const std::shared_ptr<ObservationSender>& sender() const noexcept { return sender_; }
    // Executable path to digest, computed once per path.
    const std::shared_ptr<HashMap>& hash_cache() const noexcept { return hash_cache_; }
    // Process name to the executable digest last accepted for it.
    const std::shared_ptr<HashMap>& process_hashes() const noexcept { return process_hashes_; }
    const std::shared_ptr<db::Database>& database() const noexcept { return db_; }

private:
    std::shared_ptr<EndpointMap> endpoints_;
    std::shared_ptr<ObservationSender> sender_;
    std::shared_ptr<HashMap> hash_cache_;
    std::shared_ptr<HashMap> process_hashes_;
    std::shared_ptr<db::Database> db_;
};

// Fills the two maps from the table's rows (the load's reading rules); returns nothing, logs nothing.
struct BaselineRow {
    std::string key;
    std::string process_name;
    std::string first_seen;
    std::string last_seen;
    std::int64_t hit_count = 1;
    std::optional<std::string> binary_hash;
};
void fill_baseline(const std::vector<BaselineRow>& rows, EndpointMap& endpoints, HashMap& process_hashes);

}  // namespace corvantide::baseline
