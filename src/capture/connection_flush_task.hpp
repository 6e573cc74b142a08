#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/flow_table.hpp"
#include "core/error.hpp"
#include "core/now.hpp"
#include "core/stop_signal.hpp"

namespace corvantide::db {
class Database;
}

namespace corvantide::capture {

// What the connection flush needs from the database; tests stand in for it.
class ConnectionStore {
public:
    virtual ~ConnectionStore() = default;
    // The `store_connections` switch, read under the storage settings' read lock.
    virtual boost::asio::awaitable<bool> store_connections() = 0;
    // Inserts every row in one transaction.
    virtual boost::asio::awaitable<core::Status> insert_connection_batch(std::vector<models::ConnectionRow> rows) = 0;
    // Rows a stop has no time left to write into `connections` with its indexes: kept as they are in
    // one transaction, and moved into `connections` at the next start.
    virtual boost::asio::awaitable<core::Status> set_aside_connection_batch(
        std::vector<models::ConnectionRow> rows) = 0;
    // Deletes the rows whose started_at text sorts before `cutoff`; the number deleted.
    virtual boost::asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(std::string cutoff) = 0;
    // Before the stop's writes, the last ones: the store may trade later upkeep for their speed.
    virtual boost::asio::awaitable<void> begin_stop_writes() { co_return; }
};

// The connection flush's view of the database.
class DatabaseConnectionStore final : public ConnectionStore {
public:
    explicit DatabaseConnectionStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    boost::asio::awaitable<bool> store_connections() override;
    boost::asio::awaitable<core::Status> insert_connection_batch(std::vector<models::ConnectionRow> rows) override;
    boost::asio::awaitable<core::Status> set_aside_connection_batch(std::vector<models::ConnectionRow> rows) override;
    boost::asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(std::string cutoff) override;
    boost::asio::awaitable<void> begin_stop_writes() override;

private:
    std::shared_ptr<db::Database> db_;
};

struct ConnectionFlushOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(120);
    // Each expired record, before the batch is considered (the baseline feed).
    std::function<void(const FlowRecord&)> observe;
    // Stops the task after this many cycles; 0 runs for ever. For tests.
    std::uint64_t max_cycles = 0;
    // Asked before each cycle: true makes that cycle the last. Empty: never.
    std::function<bool()> last_cycle;
    // The cycle times; empty: the system's clocks.
    core::SteadyNow monotonic;
    core::WallNow wall;
    // How often, between cycles, the flows that the table's bound ended are taken, so a flood
    // past the bound does not pile them up for a whole period.
    std::chrono::steady_clock::duration ended_check = std::chrono::seconds(1);
    // Called after a cycle that left the table at less than half of the most it held since the
    // previous call (and that most was large): memory a flood took goes back. Empty: nothing.
    std::function<void()> release_memory;
    // Requested once capture has ended for a stop: the task ends every flow it holds, writes them
    // with everything pending, and ends. Null: never.
    std::shared_ptr<core::StopSignal> finish;
    // How long the stop writes into `connections`; what it writes after that is set aside. A full
    // table (a million flows after a flood) takes some 9 s of one core to index here, more than the
    // stop has, and a fifth of that to set aside.
    std::chrono::steady_clock::duration stop_indexed_writes = std::chrono::seconds(3);
};

// Every `period` (the first cycle at once; late cycles are caught up at once): expires idle flows,
// hands them to `observe`, writes the pending batch when it is due, purges rows older than 30 days
// every 60th cycle. Between cycles, every `ended_check`, flows ended by the table's bound are
// handed on and written as the expired ones are.
boost::asio::awaitable<void> connection_flush_task(std::shared_ptr<FlowTable> flows,
                                                   std::shared_ptr<ConnectionStore> store,
                                                   std::shared_ptr<ConnectionFlush> flush,
                                                   ConnectionFlushOptions options);

}  // namespace corvantide::capture
