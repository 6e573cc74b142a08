#include "capture/capture_service.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/analysis/component_adapters.hpp"
#include "capture/analysis/packet_analysis.hpp"
#include "capture/baseline_feed.hpp"
#include "capture/connection_flush_task.hpp"
#include "capture/detectors/detector_state.hpp"
#include "platform/memory.hpp"
#include "capture/pcap_buffer.hpp"
#include "capture/shared_connect_owners.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/spawn.hpp"
#include "db/app_stats_ops.hpp"
#include "db/connection_ops.hpp"
#include "db/database.hpp"

namespace corvantide::capture {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::capture";

core::WallNow or_system(core::WallNow clock) {
    return clock ? std::move(clock) : core::WallNow([] { return std::chrono::system_clock::now(); });
}

core::SteadyNow or_steady(core::SteadyNow clock) {
    return clock ? std::move(clock) : core::SteadyNow([] { return std::chrono::steady_clock::now(); });
}

core::SysNanos event_time(std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// A fixed-period tick whose first tick is immediate; a tick that comes late is followed at once
// by the ones it missed, so the number of ticks keeps up with the time that passed.
class Ticker {
public:
    Ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
        : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

    asio::awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
        next_ += period_;
    }

    // As tick(), or false at once when `finish` is requested first.
    asio::awaitable<bool> tick_unless(std::shared_ptr<core::StopSignal> finish) {
        if (!finish) {
            co_await tick();
            co_return true;
        }
        const bool finished = co_await finish->sleep_until(next_);
        if (!finished) next_ += period_;
        co_return !finished;
    }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

// Everything the capture thread takes with it.
struct CaptureThreadInputs {
    FrameSourceOpener open;
    std::shared_ptr<platform::SocketTable> sockets;
    std::shared_ptr<platform::ProcessList> processes;
    std::shared_ptr<platform::ConnectOwners> connect_owners;
    std::shared_ptr<platform::ProcessTable> process_table;
    ProcessEventLookup process_events;
    std::shared_ptr<analysis::PacketContext> packet_ctx;
    std::shared_ptr<FlowTable> flows;
    std::shared_ptr<AppTrafficMap> app_traffic;
    std::shared_ptr<PcapRing> ring;
    std::shared_ptr<const LocalAddrs> local;
    std::shared_ptr<CaptureCounters> counters;
    std::shared_ptr<core::StopSignal> stop;
    // Empty unless injected: the port map then keeps its coarse default clock.
    core::SteadyNow monotonic;
    core::WallNow wall;
    std::size_t workers = 1;
    WorkerSourcesOpener open_workers;
    std::function<void()> ready;
};

// One capture loop with its own port map, fed by `open`, analysing into `packet_ctx`.
void run_worker_loop(CaptureThreadInputs& in, const FrameSourceOpener& open,
                     std::shared_ptr<analysis::PacketContext> packet_ctx,
                     std::shared_ptr<platform::ConnectOwners> connect_owners) {
    try {
        // The port map belongs to this thread alone; it is built before the first frame and
        // refreshed once the channel is open.
        PortMapper port_map(in.sockets, in.process_events, in.processes, in.monotonic);
        port_map.set_connect_owners(std::move(connect_owners));
        port_map.set_process_table(in.process_table);
        analysis::AnalysisSink sink(std::move(packet_ctx), in.flows, in.app_traffic, port_map, *in.local);
        CaptureStopCheck stop;
        if (in.stop) stop = [s = in.stop] { return s->requested(); };
        (void)run_capture_loop(open, *in.ring, port_map, sink, CaptureLoopClocks{in.wall, in.monotonic},
                               in.counters.get(), stop);
    } catch (const std::exception& e) {
        // An abnormal end of capture ends capture alone, like a normal one; the flushes go on.
        CVT_ERROR(kTarget, "❌ Capture ended by a fault: {}", e.what());
    } catch (...) {
        CVT_ERROR(kTarget, "❌ Capture ended by a fault: unknown exception");
    }
}

// Several workers, each on its own thread with its own source, port map and per-source detector
// memory; the flows, the aggregates, the ring, the shared detector memory and the alert
// deduplication are the same objects for all. Returns once every worker has ended.
void run_workers(CaptureThreadInputs& in, std::vector<std::unique_ptr<platform::FrameSource>> sources) {
    const std::size_t n = sources.size();
    CVT_INFO(kTarget, "🧵 Capture: {} workers, frames spread by remote host", n);
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    auto owners = in.connect_owners ? std::make_shared<SharedConnectOwners>(in.connect_owners, n) : nullptr;
    const auto worker = [&in, &sources, &owners](std::size_t i) {
        auto ctx = std::make_shared<analysis::PacketContext>(*in.packet_ctx);
        auto& detection = ctx->detection;
        if (detection.detectors) detection.source_detectors = detectors::worker_detector_state(*detection.detectors);
        detection.evicts_shared = i == 0;
        FrameSourceOpener open = [&sources, i]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
            return std::move(sources[i]);
        };
        run_worker_loop(in, open, std::move(ctx), owners ? owners->reader(i) : nullptr);
    };
    for (std::size_t i = 1; i < n; ++i) threads.emplace_back(worker, i);
    worker(0);
    for (auto& t : threads) t.join();
}

void run_capture_thread(CaptureThreadInputs& in) {
    if (in.workers > 1 && in.open_workers) {
        auto sources = in.open_workers(in.workers);
        if (sources && sources->size() > 1) {
            if (in.ready) in.ready();
            run_workers(in, std::move(*sources));
            return;
        }
        CVT_WARN(kTarget, "⚠️  Capture: {} workers impossible ({}); one worker", in.workers,
                 sources ? std::string("one source") : sources.error().message());
    }
    const FrameSourceOpener open = [&in]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto source = in.open ? in.open() : core::fail("no source");
        if (source && *source && (*source)->link_type() == platform::kLinkTypeEthernet && in.ready) in.ready();
        return source;
    };
    run_worker_loop(in, open, in.packet_ctx, in.connect_owners);
}

asio::awaitable<void> capture_job(core::BlockingPool& pool, CaptureThreadInputs inputs,
                                  std::shared_ptr<std::atomic<bool>> ended) {
    auto job = [inputs = std::move(inputs)]() mutable {
        run_capture_thread(inputs);
        // Drop the thread's handles here, on the capture thread, as the loop ends.
        inputs = CaptureThreadInputs{};
    };
    co_await pool.run(std::move(job));
    ended->store(true);
}

// The cache the capture side reads command lines from. Nothing else fills it, so it is refreshed
// here on the same 30-s cadence as the command journal's own cache; the refresh reads /proc and
// runs on the blocking pool, and lookups stay plain map reads.
asio::awaitable<void> process_cache_refresh_task(core::BlockingPool& pool, std::shared_ptr<ProcessCache> cache,
                                                 std::chrono::steady_clock::duration period,
                                                 std::function<bool()> last_cycle,
                                                 std::shared_ptr<core::StopSignal> finish) {
    if (!cache) co_return;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Ticker ticker(executor, period);
    for (;;) {
        if (!co_await ticker.tick_unless(finish)) break;
        const bool last = last_cycle && last_cycle();
        auto job = [cache] { cache->refresh(); };
        co_await pool.run(std::move(job));
        if (last) break;
    }
}

std::shared_ptr<analysis::PacketContext> make_packet_context(const CaptureContext& ctx,
                                                             const asio::any_io_executor& executor,
                                                             const RunCaptureOptions& options, bool monotonic_given,
                                                             bool wall_given) {
    auto p = std::make_shared<analysis::PacketContext>();
    analysis::EnrichmentSources& enrichment = p->enrichment;
    enrichment.geoip = ctx.geoip;
    enrichment.vpn = ctx.vpn;
    if (ctx.baseline) enrichment.baseline = std::make_shared<analysis::StoreBaselineLookup>(ctx.baseline);
    if (ctx.process_cache) enrichment.process_cache = *ctx.process_cache;  // copies share the cache's state
    analysis::AlertOutlets& outlets = p->outlets;
    outlets.executor = executor;
    outlets.db = ctx.db;
    outlets.events = ctx.events;
    outlets.pcap = ctx.pcap;
    if (ctx.notifier) outlets.notifier = std::make_shared<analysis::ManagerNotifier>(ctx.notifier);
    outlets.alert_writes = ctx.alert_writes;
    analysis::IntelLookups& intel = p->intel;
    intel.iocs = ctx.iocs;
    intel.abuse = ctx.abuse;
    if (ctx.decoys) intel.decoys = std::make_shared<analysis::StoreDecoySource>(ctx.decoys);
    analysis::DetectorHandles& detection = p->detection;
    detection.detectors = ctx.detectors;
    detection.open_tcp_ports = ctx.open_tcp_ports;
    detection.nrd = ctx.nrd;
    // Else the context's coarse defaults, read several times per packet.
    if (monotonic_given) p->clocks.monotonic = options.monotonic;
    if (wall_given) p->clocks.wall = options.wall;
    return p;
}

}  // namespace

signature::BehaviorSample behavior_sample(const AppTraffic& t) {
    signature::BehaviorSample s;
    s.app_name = t.process_name;
    s.exe_path = t.exe_path;
    s.ports.assign(t.ports.begin(), t.ports.end());
    s.entropy_samples = t.entropy_samples;
    s.bytes_sent = t.bytes_sent;
    s.bytes_recv = t.bytes_recv;
    s.unique_dests = t.unique_dests.size();
    s.last_seen = t.last_seen;
    return s;
}

AppStatsFlush::AppStatsFlush(std::shared_ptr<AppTrafficMap> traffic, std::shared_ptr<db::Database> db,
                             std::shared_ptr<signature::SignatureStore> signatures, models::EventSender events,
                             AppStatsFlushOptions options)
    : traffic_(std::move(traffic)),
      db_(std::move(db)),
      signatures_(std::move(signatures)),
      events_(std::move(events)),
      options_(std::move(options)) {
    options_.wall = or_system(std::move(options_.wall));
}

asio::awaitable<void> AppStatsFlush::run_cycle() {
    // Each entry is copied under its shard's read lock; everything below works on the copies,
    // so the capture thread never waits for the database or the signatures.
    const std::vector<std::pair<std::string, AppTraffic>> snapshot = traffic_->snapshot();
    std::uint64_t total_sent = 0;
    std::uint64_t total_recv = 0;
    for (const auto& entry : snapshot) {
        const AppTraffic& traffic = entry.second;
        total_sent += traffic.bytes_sent;
        total_recv += traffic.bytes_recv;

        if (db_ && co_await db_->storage_switch(&models::StorageConfig::store_app_stats)) {
            const models::AppStatsRow row = deltas_.row_for(traffic);
            const core::Status written = co_await db::upsert_app_stats(*db_, row);
            if (written) {
                deltas_.stored(row);
            } else {
                // The amounts stay unmarked and go with this process's next upsert.
                CVT_ERROR(kTarget, "DB flush error: {}", written.error().message());
            }
        }

        signature::BehaviorSample sample = behavior_sample(traffic);
        if (options_.update_behavior) {
            co_await options_.update_behavior(std::move(sample));
        } else if (signatures_) {
            co_await signatures_->update_behavior(std::move(sample));
        }
    }

    models::AppStatsUpdateEvent summary;
    summary.process = "summary";
    summary.bytes_sent = total_sent;
    summary.bytes_recv = total_recv;
    summary.risk_score = 0.0;
    summary.timestamp = event_time(options_.wall());
    (void)events_.send(models::WsEvent(std::move(summary)));  // no listener: dropped
}

asio::awaitable<void> app_stats_flush_task(std::shared_ptr<AppTrafficMap> traffic, std::shared_ptr<db::Database> db,
                                           std::shared_ptr<signature::SignatureStore> signatures,
                                           models::EventSender events, AppStatsFlushOptions options) {
    const auto period = options.period;
    const auto max_cycles = options.max_cycles;
    const auto last_cycle = options.last_cycle;
    const auto finish = options.finish;
    AppStatsFlush flush(std::move(traffic), std::move(db), std::move(signatures), std::move(events),
                        std::move(options));
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Ticker ticker(executor, period);
    for (std::uint64_t done = 0; max_cycles == 0 || done < max_cycles; ++done) {
        const bool ticked = co_await ticker.tick_unless(finish);
        const bool last = !ticked || (last_cycle && last_cycle());
        co_await flush.run_cycle();
        if (last) break;
    }
}

asio::awaitable<void> capture_stats_task(std::shared_ptr<AppTrafficMap> traffic, models::EventSender events,
                                         CaptureStatsOptions options) {
    const core::WallNow wall = or_system(std::move(options.wall));
    ThroughputMeter meter;
    DropReport drops;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Ticker ticker(executor, options.period);
    for (std::uint64_t done = 0; options.max_ticks == 0 || done < options.max_ticks; ++done) {
        co_await ticker.tick();
        if (options.counters) {
            if (const auto lost = drops.tick(*options.counters))
                CVT_WARN(kTarget, "📉 Capture: {} trames perdues en 5 s (noyau: {}, agent: {})", lost->total,
                         lost->kernel, lost->agent);
        }
        const auto rates = meter.tick(*traffic);
        if (!rates) continue;  // the first tick only sets the starting totals
        models::HistoryPointEvent point;
        point.up = rates->up;
        point.down = rates->down;
        point.ts = event_time(wall());
        (void)events.send(models::WsEvent(point));  // no listener: dropped
    }
}

namespace {

// The capture's statistics once it has ended: what was read and lost, and why the headers of the
// IP packets it dropped unanalysed were refused.
void log_capture_end(const CaptureCounters& counters) {
    const std::uint64_t kernel = counters.kernel_dropped.load(std::memory_order_relaxed);
    const std::uint64_t agent = counters.agent_dropped.load(std::memory_order_relaxed);
    CVT_INFO(kTarget, "📊 Capture ended: {} frames read, {} lost (kernel: {}, agent: {}), headers refused: {}",
             counters.frames_read.load(std::memory_order_relaxed), kernel + agent, kernel, agent,
             counters.packet_errors.summary());
}

}  // namespace

asio::awaitable<void> run_capture(core::BlockingPool& pool, CaptureContext ctx, std::shared_ptr<const LocalAddrs> local,
                                  RunCaptureOptions options) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const bool monotonic_given = static_cast<bool>(options.monotonic);
    options.monotonic = or_steady(std::move(options.monotonic));
    const bool wall_given = static_cast<bool>(options.wall);
    options.wall = or_system(std::move(options.wall));
    if (!local) local = std::make_shared<const LocalAddrs>();
    if (!ctx.flows) ctx.flows = std::make_shared<FlowTable>();
    if (!ctx.app_traffic) ctx.app_traffic = std::make_shared<AppTrafficMap>();
    if (!ctx.pcap) ctx.pcap = std::make_shared<PcapRing>(std::string());

    auto capture_ended = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> last_cycle;
    if (options.stop_after_capture) last_cycle = [capture_ended] { return capture_ended->load(); };

    // Job 0: the capture thread.
    CaptureThreadInputs inputs;
    inputs.open = options.open;
    inputs.sockets = options.sockets;
    inputs.processes = options.processes;
    inputs.connect_owners = options.connect_owners;
    inputs.process_table = options.process_table;
    inputs.process_events = ctx.process_events;
    inputs.packet_ctx = make_packet_context(ctx, executor, options, monotonic_given, wall_given);
    inputs.flows = ctx.flows;
    inputs.app_traffic = ctx.app_traffic;
    inputs.ring = ctx.pcap;
    inputs.local = local;
    inputs.counters = ctx.capture_counters;
    inputs.stop = ctx.stop;
    if (monotonic_given) inputs.monotonic = options.monotonic;
    inputs.wall = options.wall;
    inputs.workers = options.workers;
    inputs.open_workers = options.open_workers;
    inputs.ready = options.ready;
    core::JoinHandle capture = core::spawn(executor, capture_job(pool, std::move(inputs), capture_ended));

    // Set once capture has ended for a stop, never before: the flushes' last writes must come
    // after the last frame.
    auto finish = ctx.stop ? std::make_shared<core::StopSignal>() : nullptr;

    // Job 1: the connection flush, feeding expired flows to the endpoint baseline.
    ConnectionFlushOptions flush_options;
    flush_options.finish = finish;
    flush_options.period = options.connection_flush_period;
    flush_options.last_cycle = last_cycle;
    flush_options.monotonic = options.monotonic;
    flush_options.wall = options.wall;
    flush_options.release_memory = platform::return_free_memory;
    if (ctx.baseline) {
        flush_options.observe = [baseline = ctx.baseline, geoip = ctx.geoip](const FlowRecord& record) {
            observe_flow(record, *baseline, geoip.get());
        };
    }
    auto store = std::make_shared<DatabaseConnectionStore>(ctx.db);
    auto flush = std::make_shared<ConnectionFlush>(options.monotonic());
    core::JoinHandle connections = core::spawn(
        executor, connection_flush_task(ctx.flows, std::move(store), std::move(flush), std::move(flush_options)));

    // Job 2: the application-statistics flush.
    AppStatsFlushOptions stats_options;
    stats_options.period = options.app_stats_period;
    stats_options.last_cycle = last_cycle;
    stats_options.wall = options.wall;
    stats_options.finish = finish;
    core::JoinHandle app_stats = core::spawn(
        executor, app_stats_flush_task(ctx.app_traffic, ctx.db, ctx.signatures, ctx.events, std::move(stats_options)));

    // Job 3: the process cache that owner resolution and alerts read command lines from.
    core::JoinHandle process_cache = core::spawn(
        executor,
        process_cache_refresh_task(pool, ctx.process_cache, options.process_cache_period, last_cycle, finish));

    // Capture's end and any job's fault are dropped.
    const core::TaskOutcome capture_end = co_await capture.wait();
    if (ctx.capture_counters) log_capture_end(*ctx.capture_counters);
    if (ctx.stop) {
        // Capture that ended on its own leaves the flushes running until the stop comes.
        co_await ctx.stop->wait();
        finish->request();
    }
    const core::TaskOutcome connections_end = co_await connections.wait();
    const core::TaskOutcome app_stats_end = co_await app_stats.wait();
    const core::TaskOutcome process_cache_end = co_await process_cache.wait();
    (void)capture_end, (void)connections_end, (void)app_stats_end, (void)process_cache_end;
}

}  // namespace corvantide::capture
