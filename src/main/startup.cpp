#include "main/startup.hpp"

#include <memory>
#include <thread>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "api/server.hpp"
#include "core/blocking_pool.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/spawn.hpp"
#include "capture/capture_start.hpp"
#include "capture/detectors/detector_state.hpp"
#include "main/service_join.hpp"
#include "db/connection_ops.hpp"
#include "db/pool.hpp"
#include "db/profile_step.hpp"
#include "db/read_memo.hpp"
#include "db/top_apps_totals.hpp"
#include "db/threat_intel_ops.hpp"
#include "platform/linux/bpf_connect_owners.hpp"
#include "platform/linux/nft_firewall_backend.hpp"
#include "db/whitelist_ops.hpp"
#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "baseline/baseline_store.hpp"
#include "capture/capture_context.hpp"
#include "capture/pcap_buffer.hpp"
#include "capture/process_cache.hpp"
#include "decoy/decoy_store.hpp"
#include "etw/etw_monitor.hpp"
#include "firewall/firewall_manager.hpp"
#include "geoipupdate/geoip_updater.hpp"
#include "incident/incident_store.hpp"
#include "sync/sync_exchange.hpp"
#include "notification/notification_manager.hpp"
#include "periodic/command_journal_task.hpp"
#include "periodic/compaction_task.hpp"
#include "periodic/stats_task.hpp"
#include "periodic/sync_loop.hpp"
#include "periodic/threat_intel_loops.hpp"
#include "playbook/playbook_store.hpp"
#include "signature/signature_store.hpp"
#include "metrics/agent_metrics.hpp"
#include "state/app_state.hpp"
#include "sync/sync_client.hpp"
#include "threat_intel/feeds.hpp"
#include "threat_intel/threat_intel.hpp"
#include "traceroute/traceroute_runner.hpp"
#include "traceroute/traceroute_task.hpp"
#include "threat_intel/indicator_table.hpp"
#include "webui/dashboard_assets.hpp"
#include "platform/data_protection.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "platform/linux/traceroute_command.hpp"

namespace corvantide::main {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent";
constexpr const char* kDatabaseFile = "corvantide.db";
constexpr std::size_t kEventCapacity = 1024;

// A completion handle as a member of the join: its task's fault or cancellation becomes the member's error.
ServiceMember completion_member(std::string name, core::JoinHandle handle) {
    return {std::move(name), [handle]() mutable -> asio::awaitable<core::Status> {
                core::TaskOutcome outcome = co_await handle.wait();
                if (outcome.kind == core::TaskOutcome::Kind::Finished) co_return core::Status{};
                co_return core::fail(outcome.kind == core::TaskOutcome::Kind::Cancelled ? "cancelled" : outcome.reason);
            }};
}

template <class F>
ServiceMember void_member(std::string name, F make) {
    return {std::move(name), [make = std::move(make)]() mutable -> asio::awaitable<core::Status> {
                co_await make();
                co_return core::Status{};
            }};
}

// The monitor's record of a pid, as owner resolution reads it: one shard read, a copy of three texts.
capture::ProcessEventLookup monitor_records(std::shared_ptr<etw::EtwMonitor> monitor) {
    return [monitor = std::move(monitor)](std::uint32_t pid) -> std::optional<capture::ProcessEventRecord> {
        auto event = monitor->recent.get(pid);
        if (!event) return std::nullopt;
        return capture::ProcessEventRecord{std::move(event->name), std::move(event->exe_path),
                                           std::move(event->command_line)};
    };
}

// The process's one route tracer over the system's tool, made on first use. Its pool is never destroyed:
// a run may still hold one of its threads when the process ends. The pool's threads are the tracer's
// places, so a trace neither waits behind other blocking work nor holds it up.
std::shared_ptr<traceroute::TracerouteRunner> route_tracer() {
    static const auto tracer = [] {
        auto* pool = new core::BlockingPool(traceroute::RunnerSettings{}.concurrent_runs);
        return std::make_shared<traceroute::TracerouteRunner>(
            std::make_shared<platform::linux_impl::TracerouteCommand>(), *pool);
    }();
    return tracer;
}

// Connect-time owners where this kernel takes the program; otherwise the reason the socket tables
// serve alone. CORVANTIDE_EBPF=off keeps them off (to compare both ways on one machine).
void choose_connect_owners(capture::CapturePlatform& os) {
    if (auto setting = core::env_var("CORVANTIDE_EBPF"); setting && *setting == "off") {
        os.connect_owners_off = "CORVANTIDE_EBPF=off";
        return;
    }
    auto opened = platform::linux_impl::BpfConnectOwners::open();
    if (opened)
        os.connect_owners = std::move(*opened);
    else
        os.connect_owners_off = "eBPF: " + opened.error().message();
}

// The capture service on the runtime's workers; `done` is requested when it has ended, whatever the
// way, so a stop never waits on a capture that is gone.
asio::awaitable<core::Status> capture_member(core::BlockingPool& pool, asio::any_io_executor workers,
                                             capture::CaptureContext ctx, capture::CapturePlatform os,
                                             std::shared_ptr<core::StopSignal> done) {
    struct Ended {
        std::shared_ptr<core::StopSignal> done;
        ~Ended() { done->request(); }
    } ended{std::move(done)};
    co_return co_await asio::co_spawn(workers, capture::start_capture(pool, std::move(ctx), std::move(os)),
                                      asio::use_awaitable);
}

// The store and its read connections. The database comes before anything that reads settings from
// it: the storage-settings lock, open, schema and migrations, then the stored switches.
struct Storage {
    std::shared_ptr<db::Database> database;
    // The views read through connections of their own; without them they share the writer's.
    std::shared_ptr<db::ConnectionPool> readers;
    std::shared_ptr<db::ConnectionPool> short_readers;
};

asio::awaitable<core::Result<Storage>> open_storage() {
    db::StorageConfigHandle storage_lock = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
    auto opened = co_await db::Database::open(kDatabaseFile, storage_lock,
                                              platform::make_user_data_protection(platform::default_secret_dir()));
    if (!opened) co_return core::fail(opened.error());
    Storage storage;
    storage.database = *opened;
    db::Database& database = *storage.database;
    if (auto st = co_await database.init_schema(); !st) co_return core::fail(st.error());
    // Unreadable settings leave the defaults in force; start-up goes on.
    if (auto st = co_await database.load_storage_config(); !st) {
        CVT_WARN(kTarget, "⚠️ Storage settings not loaded, defaults kept: {}", st.error().message());
    }
    // DNS analysis reads the domain whitelist from memory; without it nothing is whitelisted.
    if (auto st = co_await db::load_domain_whitelist(database); !st) {
        CVT_WARN(kTarget, "⚠️ Domain whitelist unavailable: {}", st.error().message());
    }
    CVT_INFO(kTarget, "✅ Base de données prête");
    if (auto opened_readers = co_await db::open_read_pool(database, db::default_reader_count())) {
        storage.readers = std::move(*opened_readers);
    } else {
        CVT_WARN(kTarget, "⚠️ Read connections unavailable, views share the writer: {}",
                 opened_readers.error().message());
    }
    if (storage.readers) {
        if (auto opened_short = co_await db::open_read_pool(database, 1)) {
            storage.short_readers = std::move(*opened_short);
        }
    }
    co_return storage;
}

// The live-event channel. Its first receiver is dropped at once: each dashboard client subscribes
// on its own, and a channel nobody listens to drops what is sent.
models::EventSender event_channel() {
    auto [events, first_receiver] = core::Broadcast<models::WsEvent>::channel(kEventCapacity);
    {
        auto dropped = std::move(first_receiver);
    }
    return events;
}

// Application signatures, which the firewall is built on.
asio::awaitable<core::Result<std::shared_ptr<signature::SignatureStore>>> load_signatures(
    std::shared_ptr<db::Database> database) {
    auto signatures = std::make_shared<signature::SignatureStore>(std::move(database));
    if (auto st = co_await signatures->load(); !st) co_return core::fail(st.error());
    if (core::log::enabled(core::log::Level::Info, kTarget)) {
        CVT_INFO(kTarget, "✅ {} signatures chargées", co_await signatures->count());
    }
    co_return signatures;
}

// The firewall, on the nftables backend of this platform.
asio::awaitable<std::shared_ptr<firewall::FirewallManager>> start_firewall(core::Runtime& runtime,
                                                                           models::ProfileHandle profile,
                                                                           models::EventSender events) {
    using platform::linux_impl::NftFirewallBackend;
    auto backend = std::make_shared<NftFirewallBackend>(
        NftFirewallBackend::Options{NftFirewallBackend::default_program()});
    auto firewall = co_await firewall::FirewallManager::create(std::move(profile), std::move(events),
                                                               std::move(backend), &runtime.blocking());
    CVT_INFO(kTarget, "✅ Pare-feu initialisé");
    co_return firewall;
}

// The sync client, with the client id the server knows this machine by.
asio::awaitable<core::Result<std::shared_ptr<sync::SyncClient>>> make_sync_client(db::Database& database) {
    std::string sync_url = sync::sync_base_url_from_env();
    auto client_id = co_await database.get_or_create_client_id();
    if (!client_id) co_return core::fail(client_id.error());
    co_return sync::SyncClient::create(sync_url, *client_id);
}

// Threat intelligence: indicators, GeoIP, newly registered domains, VPN lists and AbuseIPDB.
asio::awaitable<core::Result<std::shared_ptr<threat_intel::ThreatIntel>>> start_threat_intel(
    core::Runtime& runtime, std::shared_ptr<db::Database> database) {
    threat_intel::ThreatIntelConfig intel_config;
    intel_config.geoip_dir = core::env_var("CORVANTIDE_GEOIP_DIR");
    intel_config.abuseipdb_key = core::env_var("ABUSEIPDB_API_KEY");
    intel_config.background = runtime.executor();
    auto indicators = std::make_shared<threat_intel::IndicatorTable>(std::move(database));
    auto intel = co_await threat_intel::ThreatIntel::create(std::move(indicators), runtime.blocking(),
                                                            std::move(intel_config));
    if (!intel) co_return core::fail(intel.error());
    CVT_INFO(kTarget, "✅ Threat Intel initialisé");
    co_return *intel;
}

// Dumps go to a private directory of ours under the system's temporary directory; when it cannot be
// made, each dump fails with its own warning and capture goes on.
std::shared_ptr<capture::PcapRing> packet_ring() {
    auto dump_dir = capture::prepare_dump_directory();
    if (!dump_dir) CVT_WARN(kTarget, "⚠️ PCAP dump directory unavailable: {}", dump_dir.error().message());
    return std::make_shared<capture::PcapRing>(dump_dir ? dump_dir->string() : std::string());
}

// Playbook and incident tables. A failure is logged and start-up goes on: the agent still watches
// traffic without them, and the stores stay in use.
template <class Store>
asio::awaitable<std::shared_ptr<Store>> open_case_store(const Storage& storage, std::string_view what) {
    auto store = std::make_shared<Store>(storage.database, storage.readers);
    if (auto st = co_await store->init(); !st) {
        CVT_ERROR(kTarget, "Failed to init {} tables: {}", what, st.error().message());
    }
    co_return store;
}

// Capture-side state. The detector thresholds are fixed here, from the analysis level read without
// waiting; a later change of level through the API changes only the sampling ratio.
struct CaptureInputs {
    std::shared_ptr<db::Database> database;
    std::shared_ptr<signature::SignatureStore> signatures;
    models::ProfileHandle profile;
    models::EventSender events;
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel;
    std::shared_ptr<baseline::BaselineStore> baseline;
    std::shared_ptr<etw::EtwMonitor> etw;
    std::shared_ptr<capture::PcapRing> pcap;
    std::shared_ptr<notification::NotificationManager> notifier;
    std::shared_ptr<decoy::DecoyStore> decoys;
    std::shared_ptr<core::StopSignal> stop;
};

asio::awaitable<capture::CaptureContext> capture_context_for(core::Runtime& runtime, CaptureInputs in) {
    const models::AnalysisLevel level = capture::analysis_level_without_waiting(*in.profile);
    auto process_list = std::make_shared<platform::linux_impl::ProcProcessList>();
    // Named rather than a temporary of the co_await expression: g++ 12 destroys such temporaries
    // twice when the frame ends, as it does at a stop.
    auto build_process_cache = [process_list] { return capture::ProcessCache(process_list); };
    auto process_cache = std::make_shared<capture::ProcessCache>(
        co_await runtime.blocking().run(std::move(build_process_cache)));
    co_return capture::CaptureContext{
        .db = in.database,
        .signatures = in.signatures,
        .profile = in.profile,
        .events = in.events,
        .flows = std::make_shared<capture::FlowTable>(),
        .app_traffic = std::make_shared<capture::AppTrafficMap>(),
        .iocs = in.threat_intel->store(),
        .geoip = in.threat_intel->geoip(),
        .baseline = in.baseline,
        .detectors = std::make_shared<capture::detectors::DetectorState>(level),
        .open_tcp_ports = std::make_shared<capture::analysis::OpenTcpPorts>(),
        // Owner names, paths and command lines come from the process monitor's records.
        .process_events = monitor_records(in.etw),
        .process_cache = process_cache,
        .vpn = in.threat_intel->vpn(),
        .pcap = in.pcap,
        .notifier = in.notifier,
        .decoys = in.decoys,
        .nrd = in.threat_intel->nrd(),
        .abuse = in.threat_intel->abuse(),
        .capture_counters = std::make_shared<capture::CaptureCounters>(),
        .stop = in.stop,
        .alert_writes = std::make_shared<core::InFlight>(),
    };
}

// The operating system as the capture sees it: interfaces, live captures, socket tables, processes,
// connect-time owners where the kernel takes the program, and the number of workers.
capture::CapturePlatform capture_platform(std::shared_ptr<platform::ProcessTable> process_table) {
    capture::CapturePlatform os;
    os.list_interfaces = [] { return platform::linux_impl::list_capture_interfaces(); };
    os.open_live = [](const std::string& name) { return platform::linux_impl::open_live_capture(name); };
    // The port map names owners: time-wait rows have none, and would only lengthen every reading.
    os.sockets = std::make_shared<platform::linux_impl::ProcSocketTable>("/proc", true, false);
    os.processes = std::make_shared<platform::linux_impl::ProcProcessList>();
    choose_connect_owners(os);
    os.process_table = std::move(process_table);
    const capture::CaptureWorkersSetting capture_workers = capture::capture_workers_setting(
        core::env_var("CORVANTIDE_CAPTURE_WORKERS"), std::thread::hardware_concurrency());
    if (!capture_workers.refused.empty())
        CVT_WARN(kTarget, "⚠️  {}; {} capture workers", capture_workers.refused, capture_workers.workers);
    os.capture_workers = capture_workers.workers;
    os.open_live_workers = [](const std::string& name, std::size_t n, const std::vector<std::uint32_t>& local) {
        return platform::linux_impl::open_live_capture_workers(name, n, local);
    };
    return os;
}

// What the last stop set aside (a flood left it more flows than it could index in its time) goes into
// `connections`, a chunk at a time between the other writes, until a stop comes.
asio::awaitable<void> move_set_aside_connections(std::shared_ptr<db::Database> database,
                                                 std::shared_ptr<core::StopSignal> stop) {
    const auto began = std::chrono::steady_clock::now();
    auto moved = co_await db::move_all_set_aside_connections(*database, *stop);
    if (!moved) {
        CVT_WARN(kTarget, "⚠️ Connexions mises de côté à l'arrêt non replacées: {}", moved.error().message());
    } else if (*moved > 0) {
        CVT_INFO(kTarget, "📥 {} connexions mises de côté au dernier arrêt replacées en DB ({:.1f} s)", *moved,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
}

// The periodic tasks on the runtime's workers, and the long-running services handed to the join.
std::vector<ServiceMember> service_members(core::Runtime& runtime, const state::AppState& app,
                                           capture::CaptureContext capture_context,
                                           std::shared_ptr<platform::ProcessTable> process_table,
                                           std::shared_ptr<core::StopSignal> capture_done) {
    // Periodic tasks on the runtime's workers; the first three are never waited on.
    auto workers = runtime.executor();
    core::spawn(workers, periodic::stats_task(app.metrics, app.etw, process_table));
    core::spawn(workers, geoipupdate::geoip_update_task(app.geoip_updater));
    core::spawn(workers, move_set_aside_connections(app.db, capture_context.stop));
    core::JoinHandle journal = core::spawn(workers, periodic::process_command_persistence_task(app.db, process_table));
    core::JoinHandle compaction = core::spawn(workers, periodic::db_compaction_task(app.db));
    core::JoinHandle traceroute = core::spawn(
        workers, traceroute::traceroute_task(app.db, app.threat_intel->geoip(), app.traceroute));

    std::vector<ServiceMember> members;
    api::ServerOptions api_options;
    api_options.connections = workers;  // requests run on the runtime's workers, not on the join's thread
    // Paths no route takes load the embedded dashboard, so that its own client-side routes work.
    api::Fallback dashboard = [](const http::Request& request) { return webui::serve_webui(request); };
    members.push_back({"api", [app, dashboard, api_options]() mutable {
                           return api::serve_api(std::move(app), std::move(dashboard), api_options);
                       }});
    // Capture runs on the workers: its flushes, statistics and alert storage must not queue behind
    // the join's own thread.
    members.push_back({"capture", [&runtime, workers, ctx = std::move(capture_context),
                                   capture_os = capture_platform(process_table), capture_done]() mutable {
                           return capture_member(runtime.blocking(), workers, std::move(ctx), std::move(capture_os),
                                                 capture_done);
                       }});
    members.push_back(void_member("process monitor", [etw = app.etw] { return etw->run(); }));
    // The loop keeps the callable, and with it the handles, for as long as it runs.
    periodic::SyncExchange exchange = [sync_client = app.sync, signatures = app.signatures, database = app.db,
                                       &pool = runtime.blocking()] {
        return sync::sync_with_server(*sync_client, *signatures, *database, pool);
    };
    members.push_back({"sync", [exchange] { return periodic::sync_loop(exchange); }});
    members.push_back(void_member("threat intel refresh", [threat_intel = app.threat_intel] {
        return periodic::refresh_threat_intel_loop(threat_intel);
    }));
    members.push_back(completion_member("process command journal", journal));
    members.push_back(completion_member("database compaction", compaction));
    members.push_back(completion_member("traceroute", traceroute));
    periodic::FeedFetcher fetch_feeds = [&pool = runtime.blocking()] { return threat_intel::fetch_all_feeds(pool); };
    members.push_back(
        void_member("threat address upsert", [geoip = app.threat_intel->geoip(), database = app.db, fetch_feeds] {
            return periodic::upsert_threat_ips(geoip, database, fetch_feeds);
        }));

    return members;
}

// Runs the members until they have all ended (their results dropped unread) or a stop comes; a stop
// ends the agent without them: what they hold in memory is written first, the rest is left to the
// process's end.
asio::awaitable<core::Status> run_until_stop(std::vector<ServiceMember> members, StopRequest& stop, StopParts parts) {
    auto wake = std::make_shared<core::StopSignal>();
    const auto here = co_await asio::this_coro::executor;
    asio::co_spawn(here, run_services(std::move(members)),
                   [wake](std::exception_ptr, std::vector<core::Status>) { wake->request(); });
    asio::co_spawn(
        here,
        [signal = stop.signal, wake]() -> asio::awaitable<void> {
            co_await signal->wait();
            wake->request();
        },
        asio::detached);
    co_await wake->wait();
    if (!stop.signal->requested()) co_return core::Status{};

    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    const std::string reason = signal_name(stop.signal_number.load());
    const bool written = co_await stop_agent(std::move(parts), deadline);
    // Failures a gate still holds back are the last thing the process can tell.
    core::write_held_lines();
    if (written) {
        CVT_INFO(kTarget, "🛑 Agent arrêté ({}): données en attente enregistrées", reason);
        co_return core::Status{};
    }
    co_return core::fail(fmt::format("stop on {} did not write everything pending within {} s", reason,
                                     std::chrono::duration_cast<std::chrono::seconds>(kStopLimit).count()));
}

}  // namespace

asio::awaitable<core::Status> async_main(core::Runtime& runtime, StopRequest& stop) {
    // Logging comes first, so that every later step can report how it went.
    if (auto st = core::log::init_logging(); !st) co_return st;
    CVT_INFO(kTarget, "🚀 Corvantide Agent démarrage...");

    auto opened = co_await open_storage();
    if (!opened) co_return core::fail(opened.error());
    const Storage storage = std::move(*opened);
    const std::shared_ptr<db::Database> database = storage.database;
    // The user's profile, which the firewall and the capture side read.
    models::ProfileHandle profile = co_await db::load_profile_step(*database);
    models::EventSender events = event_channel();

    auto loaded_signatures = co_await load_signatures(database);
    if (!loaded_signatures) co_return core::fail(loaded_signatures.error());
    std::shared_ptr<signature::SignatureStore> signatures = *loaded_signatures;
    std::shared_ptr<firewall::FirewallManager> firewall = co_await start_firewall(runtime, profile, events);
    auto made_sync_client = co_await make_sync_client(*database);
    if (!made_sync_client) co_return core::fail(made_sync_client.error());
    std::shared_ptr<sync::SyncClient> sync_client = *made_sync_client;
    auto started_intel = co_await start_threat_intel(runtime, database);
    if (!started_intel) co_return core::fail(started_intel.error());
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel = *started_intel;

    // The endpoint baseline, which starts its own flush worker.
    auto baseline = co_await baseline::BaselineStore::load(database, runtime.executor());
    CVT_INFO(kTarget, "✅ Baseline store prêt ({} endpoints en cache)", baseline->len());

    // The process monitor, the packet ring with its dump directory, and notifications.
    // One reader of /proc's per-process files for the monitor, the self-metrics and the command journal;
    // it holds no state between calls.
    auto process_table = std::make_shared<platform::linux_impl::ProcProcessTable>();
    auto etw = std::make_shared<etw::EtwMonitor>(process_table);
    std::shared_ptr<capture::PcapRing> pcap = packet_ring();
    auto notifier = notification::NotificationManager::create();
    auto playbooks = co_await open_case_store<playbook::PlaybookStore>(storage, "playbook");
    auto incidents = co_await open_case_store<incident::IncidentStore>(storage, "incident");
    auto decoys = decoy::DecoyStore::open();

    CaptureInputs capture_inputs{database, signatures, profile,  events, threat_intel, baseline,
                                 etw,      pcap,       notifier, decoys, stop.signal};
    capture::CaptureContext capture_context = co_await capture_context_for(runtime, std::move(capture_inputs));
    auto capture_done = std::make_shared<core::StopSignal>();
    auto geoip_updater = std::make_shared<geoipupdate::GeoIpUpdater>(std::string(geoipupdate::kDefaultDirectory),
                                                                     runtime.blocking());
    auto metrics = std::make_shared<metrics::AgentMetrics>();
    std::shared_ptr<traceroute::TracerouteRunner> tracer = route_tracer();

    // The handles every API request works on.
    state::AppState app{
        .db = database,
        .readers = storage.readers,
        .short_readers = storage.short_readers,
        .answers = std::make_shared<db::ReadMemo>(database->pool->options().connection.path),
        .top_apps = storage.readers ? std::make_shared<db::TopAppsTotals>(database) : nullptr,
        .geoip = threat_intel->geoip(),
        .profile = profile,
        .signatures = signatures,
        .firewall = firewall,
        .sync = sync_client,
        .events = events,
        .threat_intel = threat_intel,
        .etw = etw,
        .geoip_updater = geoip_updater,
        .pcap = pcap,
        .notifier = notifier,
        .playbooks = playbooks,
        .incidents = incidents,
        .metrics = metrics,
        .decoys = decoys,
        .blocking = &runtime.blocking(),
        .traceroute = tracer,
        .open_socket_table = [] { return std::make_unique<platform::linux_impl::ProcSocketTable>(); },
        .open_process_list = [] { return std::make_unique<platform::linux_impl::ProcProcessList>(); },
    };

    std::vector<ServiceMember> members = service_members(runtime, app, capture_context, process_table, capture_done);
    StopParts stop_parts{stop.signal, capture_done, capture_context.alert_writes, baseline, events};
    co_return co_await run_until_stop(std::move(members), stop, std::move(stop_parts));
}

}  // namespace corvantide::main
