#pragma once

// The capture service: the capture thread and, beside it, the periodic jobs that turn what it
// gathers into stored data (the connection flush, the application-statistics flush) and keep the
// process cache filled; also the 5-s throughput task of the live feed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/app_stats.hpp"
#include "capture/capture_context.hpp"
#include "capture/capture_loop.hpp"
#include "capture/direction.hpp"
#include "capture/traffic_aggregates.hpp"
#include "core/now.hpp"
#include "core/stop_signal.hpp"
#include "models/event_sender.hpp"
#include "platform/frame_source.hpp"
#include "signature/signature_store.hpp"

namespace corvantide::core {
class BlockingPool;
}
namespace corvantide::db {
class Database;
}
namespace corvantide::platform {
class SocketTable;
class ProcessList;
class ConnectOwners;
class ProcessTable;
}  // namespace corvantide::platform

namespace corvantide::capture {

struct AppStatsFlushOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
    // Tests: the task ends after this many cycles (0: never), or after the cycle for which
    // `last_cycle` answered true.
    std::uint64_t max_cycles = 0;
    std::function<bool()> last_cycle;
    core::WallNow wall;  // empty: the system clock
    // Where each process's behaviour goes; empty: the signature store's update_behavior.
    std::function<boost::asio::awaitable<void>(signature::BehaviorSample)> update_behavior;
    // Requested once capture has ended for a stop: one more cycle at once, then the task ends.
    std::shared_ptr<core::StopSignal> finish;
};

// One process's aggregate as the signature update takes it.
signature::BehaviorSample behavior_sample(const AppTraffic& traffic);

// One cycle of the application-statistics flush, with the per-process memory of what has been
// stored already (the aggregates are cumulative, the upsert adds).
class AppStatsFlush {
public:
    AppStatsFlush(std::shared_ptr<AppTrafficMap> traffic, std::shared_ptr<db::Database> db,
                  std::shared_ptr<signature::SignatureStore> signatures, models::EventSender events,
                  AppStatsFlushOptions options = {});

    // Copies the map, upserts each process's row while `store_app_stats` is on, updates each
    // process's signature, then publishes the cycle's "summary" event.
    boost::asio::awaitable<void> run_cycle();

private:
    std::shared_ptr<AppTrafficMap> traffic_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<signature::SignatureStore> signatures_;
    models::EventSender events_;
    AppStatsFlushOptions options_;
    AppStatsDeltas deltas_;
};

// Every 60 s, the first cycle at once, missed cycles caught up at once. Endless.
boost::asio::awaitable<void> app_stats_flush_task(std::shared_ptr<AppTrafficMap> traffic,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<signature::SignatureStore> signatures,
                                                  models::EventSender events, AppStatsFlushOptions options = {});

struct CaptureStatsOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(5);
    // The capture's loss counts; a tick on which they grew logs the loss. Empty: none logged.
    std::shared_ptr<const CaptureCounters> counters;
    std::uint64_t max_ticks = 0;  // tests: 0 runs for ever
    core::WallNow wall;           // empty: the system clock
};

// Every 5 s (the first tick at once, and it only sets the starting totals): the growth of the
// byte totals as a `history_point` event, in bytes per second, and a WARN line when frames were
// lost before analysis in that period. Endless.
boost::asio::awaitable<void> capture_stats_task(std::shared_ptr<AppTrafficMap> traffic, models::EventSender events,
                                                CaptureStatsOptions options = {});

// `n` sources over which the system spreads the frames by remote host (platform::fanout_worker),
// one per capture worker.
using WorkerSourcesOpener =
    std::function<core::Result<std::vector<std::unique_ptr<platform::FrameSource>>>(std::size_t n)>;

struct RunCaptureOptions {
    // Required: where frames come from and what owner resolution reads.
    FrameSourceOpener open;
    // Capture workers: with more than one and `open_workers`, each worker reads its own source;
    // otherwise one reads `open` (also when the workers' sources cannot be opened).
    std::size_t workers = 1;
    WorkerSourcesOpener open_workers;
    // Called once on the capture thread when frames are being taken: the source is open (every
    // worker's, the fanout group whole). Not called when no source opens.
    std::function<void()> ready;
    std::shared_ptr<platform::SocketTable> sockets;
    std::shared_ptr<platform::ProcessList> processes;
    // Optional: owners recorded at connect time, taken before the tables.
    std::shared_ptr<platform::ConnectOwners> connect_owners;
    // Names the owners the process monitor has not met yet; none: they stay "pid:{}".
    std::shared_ptr<platform::ProcessTable> process_table;
    std::chrono::steady_clock::duration connection_flush_period = std::chrono::seconds(120);
    std::chrono::steady_clock::duration app_stats_period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration process_cache_period = std::chrono::seconds(30);
    // Tests: each periodic job ends after its first cycle that begins once capture has ended, so
    // that run_capture completes.
    bool stop_after_capture = false;
    // The packet context's clocks, also those of the flush bookkeeping; empty: the system's.
    core::SteadyNow monotonic;
    core::WallNow wall;
};

// Runs the capture thread on `pool` (it holds one of its threads for as long as capture lasts)
// beside the connection flush, the application-statistics flush and the process-cache refresh,
// and completes when all of them have. The end of capture, whatever its cause, is dropped here
// without a word; the other jobs go on. When the context's stop is requested, capture ends, then
// the flushes write everything they hold and every job ends, so this completes.
boost::asio::awaitable<void> run_capture(core::BlockingPool& pool, CaptureContext ctx,
                                         std::shared_ptr<const LocalAddrs> local, RunCaptureOptions options);

}  // namespace corvantide::capture
