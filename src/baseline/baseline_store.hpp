#pragma once

// The endpoint baseline: for every local process, the remote endpoints it usually talks to.
// Loaded from `connection_baseline` at start-up; new observations go through an unbounded queue
// to a worker task that writes them back in batches, so the capture side never waits for SQLite.
// Observations of one endpoint that wait together are merged into one write of the same result, so
// the queue grows with the endpoints seen, not with the connections: a flood of connections to one
// port is one entry, not a million.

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
#include "core/spawn.hpp"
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
void append_baseline_key(std::string& out, std::string_view process_name, std::string_view dst_ip,
                         std::int64_t dst_port, std::string_view protocol);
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
    std::string exe_path;  // empty when the flow's process had none
    std::string dst_ip;
    std::string protocol;
    std::string binary_hash;  // empty: no executable known
    std::optional<std::string> asn_org;
    std::optional<std::string> country_code;
    std::optional<std::uint32_t> asn;
    std::uint64_t bytes = 0;
    std::uint16_t dst_port = 0;
};

// Observations of one endpoint merged while they waited for the worker: written as one upsert that
// counts `hits` and carries the sum of the bytes and the last of each optional value given.
struct QueuedObservation {
    BaselineObservation observation;
    std::uint64_t hits = 1;
};

// What the baseline knows of one endpoint, for alert enrichment.
struct BaselineLookup {
    bool known = false;
    std::optional<std::int64_t> age_days;  // whole days since first seen; present whenever known
    float freshness = 0.0F;                // 1 - d/60 clamped to 0..1, d the whole days since last seen
};

// The lookup's answer for one entry at `now`: ages are whole days truncated toward zero, and a last
// sighting in the future counts as today.
BaselineLookup lookup_answer(const BaselineEntry& entry, std::chrono::system_clock::time_point now);

// SHA-256 of a whole file as 64 lower-case hexadecimal digits, read in chunks; "path:{path}" when
// the file cannot be read.
std::string file_digest(const std::string& path);

// The first `n` characters of a UTF-8 text, never cutting inside a character.
std::string_view leading_characters(std::string_view text, std::size_t n);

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
    // The same, with the observation's baseline_key already made.
    bool send(std::string key, BaselineObservation observation) const;
    // As if every sender were gone: the worker writes what it holds and ends. Later sends still
    // queue until the worker has ended.
    void close() const;

private:
    std::shared_ptr<ObservationQueue> queue_;
};

// Builds the queue; the receiving side goes to baseline_run.
std::pair<std::unique_ptr<ObservationSender>, std::shared_ptr<ObservationQueue>> observation_channel();

// The worker: drains the queue, writing a batch on every 60 s tick (the first at once) and at
// once when 512 endpoints wait; when the senders are gone it writes what is left and ends.
boost::asio::awaitable<void> baseline_run(std::shared_ptr<db::Database> db, std::shared_ptr<ObservationQueue> queue);

// Deletes the process's stored endpoints unless `store_baseline` is off; a failure is logged.
boost::asio::awaitable<void> reset_baseline_db(std::shared_ptr<db::Database> db, std::string process_name);

// Writes and empties one batch (switch `store_baseline`, read per entry): one upsert per entry with
// the same flush time for all, the stored row ending as if each merged observation had been
// upserted alone; failures are logged and passed over.
boost::asio::awaitable<void> baseline_flush(db::Database& db, std::vector<QueuedObservation>& batch);

class BaselineStore {
public:
    // `executor` runs the database resets; without one (or without a database) a reset changes
    // memory only.
    BaselineStore(std::unique_ptr<EndpointMap> endpoints, std::unique_ptr<ObservationSender> sender,
                  std::unique_ptr<HashMap> hash_cache, std::unique_ptr<HashMap> process_hashes,
                  std::shared_ptr<db::Database> db,
                  std::optional<boost::asio::any_io_executor> executor = std::nullopt);

    // Reads the table into a new store and starts its worker on `worker_executor` (by default the
    // caller's executor), which also runs the store's database resets. Never fails: a failed query
    // is logged and the store starts empty. The executor must outlive the store.
    static boost::asio::awaitable<std::shared_ptr<BaselineStore>> load(
        std::shared_ptr<db::Database> db, std::optional<boost::asio::any_io_executor> worker_executor = std::nullopt);

    // The number of known endpoints.
    std::size_t len() const { return endpoints_->size(); }

    // The executable's digest (see file_digest), read once per path and then kept for the run;
    // an empty path gives the empty text.
    std::string executable_hash(const std::string& exe_path);

    // Records `digest` as the process's executable. When it replaces a different one, everything
    // learned for the process is forgotten: its endpoints leave memory at once and its rows are
    // deleted by a task of their own. Does nothing when either text is empty.
    void check_binary(const std::string& process_name, const std::string& digest);

    // Learns the endpoint in memory (a new one is first seen now; a known one counts one more hit
    // and takes the observation's digest when it had none) and queues it for the database.
    void observe(BaselineObservation observation);

    // Read-only; one shard read-locked, only the key allocated.
    BaselineLookup lookup(std::string_view process_name, std::string_view dst_ip, std::uint16_t dst_port,
                          std::string_view protocol,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // Copies of the endpoint keys that start with `prefix` byte for byte, one shard locked at a
    // time; the caller may then change the map.
    std::vector<std::string> keys_with_prefix(std::string_view prefix) const;

    const std::unique_ptr<EndpointMap>& endpoints() const noexcept { return endpoints_; }
    const std::unique_ptr<ObservationSender>& sender() const noexcept { return sender_; }
    // Executable path to digest, computed once per path.
    const std::unique_ptr<HashMap>& hash_cache() const noexcept { return hash_cache_; }
    // Process name to the executable digest last accepted for it.
    const std::unique_ptr<HashMap>& process_hashes() const noexcept { return process_hashes_; }
    const std::shared_ptr<db::Database>& database() const noexcept { return db_; }

    // For an orderly stop: the worker writes every observation queued so far and ends; completes
    // when it has. Nothing is written after that.
    boost::asio::awaitable<void> finish();
    // The worker load() started, for finish().
    void adopt_worker(core::JoinHandle worker) { worker_ = std::move(worker); }

private:
    std::unique_ptr<EndpointMap> endpoints_;
    std::unique_ptr<ObservationSender> sender_;
    std::unique_ptr<HashMap> hash_cache_;
    std::unique_ptr<HashMap> process_hashes_;
    std::shared_ptr<db::Database> db_;
    std::optional<boost::asio::any_io_executor> executor_;
    std::optional<core::JoinHandle> worker_;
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
