// End-to-end replay of a mixed capture through the capture loop and the whole analysis (every
// detector, an indicator store of 50,000 entries, GeoIP from range tables) at each analysis
// level, beside the raw libpcap read of the same file. Run from a Release build:
//   scripts/build.sh Release -DCORVANTIDE_BENCH=ON && build/release/bench/analysis_bench
// The database is left out (no whitelist wait, no stored rows): the figure is the capture thread's
// own work. Two captures are replayed:
//   - "mix": every TCP and QUIC packet on a fresh port, so each is a new flow with its event, and
//     no socket table lists any port (every owner lookup misses and forces a port-map refresh):
//     the worst case;
//   - "sessions": the same kinds of traffic held in conversations of about 200 packets, with a
//     socket table that lists the local ports (owners resolve to one process): a workstation.
// Each is replayed from the file, read on the capture thread through the same buffered source as
// the raw read, and from memory ("from memory": the file loaded once before), which leaves the
// capture thread its own work only, as a live capture does. The peak memory of those replays
// includes the loaded captures (about 75 MB each).
// Rates are per CPU second of the capture thread (the machine may be shared). Each benchmark runs
// three times and the summary keeps its best run, the one least disturbed by other work on the
// machine, with the highest peak of the three; the peak resident memory is taken over each
// benchmark alone. A summary against the targets (from memory: 1,500,000 frames/s at Medium on
// "mix" and 1,800,000 on "sessions", 900,000 at High on "mix") ends the output. A short replay
// with the real /proc tables behind the port map is measured beside them, and a spoofed SYN flood
// from memory, past the flow table's bound and below it.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "capture/analysis/packet_analysis.hpp"
#include "capture/capture_loop.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/pcap_buffer.hpp"
#include "db/sampling.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "support/analysis_replay.hpp"
#include "threat_intel/store.hpp"
#include "traffic_mix.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvantide;

constexpr std::size_t kFrames = 100000;

const fs::path& work_dir() {
    static const fs::path dir = bench::make_work_dir("cvt-analysis-bench");
    return dir;
}

const std::string& mix_file(bool sessions) {
    static const std::string mix = bench::traffic_mix_file(work_dir(), kFrames, false);
    static const std::string held = bench::traffic_mix_file(work_dir(), kFrames, true);
    return sessions ? held : mix;
}

std::chrono::nanoseconds process_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Resident-memory peak of this benchmark alone: the kernel's high-water mark is reset first.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_memory_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
    return 0;
}

struct Figures {
    double frames_per_s = 0;
    double ns_per_frame = 0;
    double peak_kb = 0;
};
std::map<std::string, Figures>& results() {
    static std::map<std::string, Figures> r;
    return r;
}

void report(benchmark::State& state, std::size_t frames, const std::string& label) {
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_kb"] = peak_memory_kb();
    state.SetLabel(label);
}

void BM_RawLibpcapRead(benchmark::State& state) {
    const bool sessions = state.range(0) != 0;
    const auto& path = mix_file(sessions);
    reset_peak_memory();
    std::size_t frames = 0;
    for (auto _ : state) frames += bench::read_every_frame(path);
    report(state, frames, sessions ? "sessions" : "mix");
}
constexpr int kRuns = 3;
BENCHMARK(BM_RawLibpcapRead)->ArgName("sessions")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(kRuns);

const char* level_name(models::AnalysisLevel level) {
    switch (level) {
        case models::AnalysisLevel::Low: return "Low";
        case models::AnalysisLevel::High: return "High";
        default: return "Medium";
    }
}

// The analysis as the capture thread runs it at one level; the sampling ratio is the level's while
// it lives.
struct AnalysisRig {
    explicit AnalysisRig(models::AnalysisLevel analysis_level) : level(analysis_level) {
        db::set_sampling_ratio(level);
        ctx->outlets.executor = io.get_executor();
        ctx->intel.iocs = bench::indicator_store();
        ctx->enrichment.geoip = test::range_geoip();
        ctx->detection.open_tcp_ports = std::make_shared<capture::analysis::OpenTcpPorts>();
        ctx->outlets.pcap = std::make_shared<capture::PcapRing>(work_dir().string());
    }
    ~AnalysisRig() { db::SAMPLING_RATIO.store(saved_ratio); }
    AnalysisRig(const AnalysisRig&) = delete;
    AnalysisRig& operator=(const AnalysisRig&) = delete;

    // One replay per iteration, each into fresh detector, flow and traffic tables; the frames replayed.
    std::size_t replay_each_iteration(benchmark::State& state, const capture::FrameSourceOpener& open,
                                      capture::PortMapper& mapper, const capture::LocalAddrs& local,
                                      std::size_t frames_per_replay) {
        std::size_t frames = 0;
        // The whole process's processor time against the time the replays lasted: the capture
        // thread's own work is the rate, and what other threads (the owner refresher) spend
        // beside it shows here.
        std::chrono::nanoseconds cpu{0}, wall{0};
        for (auto _ : state) {
            state.PauseTiming();
            ctx->detection.detectors = std::make_shared<capture::detectors::DetectorState>(level);
            auto flows = std::make_shared<capture::FlowTable>();
            auto traffic = std::make_shared<capture::AppTrafficMap>();
            state.ResumeTiming();
            const auto cpu_before = process_cpu();
            const auto wall_before = std::chrono::steady_clock::now();
            test::replay_capture(open, ctx, mapper, local, flows, traffic);
            wall += std::chrono::steady_clock::now() - wall_before;
            cpu += process_cpu() - cpu_before;
            frames += frames_per_replay;
            state.PauseTiming();
            // Tearing the tables down is not per-packet work.
            flows.reset();
            traffic.reset();
            ctx->detection.detectors.reset();
            state.ResumeTiming();
        }
        if (wall.count() > 0)
            state.counters["cpu_per_wall"] = static_cast<double>(cpu.count()) / static_cast<double>(wall.count());
        return frames;
    }

    const models::AnalysisLevel level;
    const std::uint32_t saved_ratio = db::SAMPLING_RATIO.load();
    boost::asio::io_context io;
    const std::shared_ptr<capture::analysis::PacketContext> ctx = std::make_shared<capture::analysis::PacketContext>();
};

const bench::LoadedCapture& loaded(bool sessions) {
    static const bench::LoadedCapture mix(mix_file(false));
    static const bench::LoadedCapture held(mix_file(true));
    return sessions ? held : mix;
}

void BM_ReplayWithAnalysis(benchmark::State& state) {
    const auto level = static_cast<models::AnalysisLevel>(state.range(0));
    const bool sessions = state.range(1) != 0;
    const bool from_memory = state.range(2) != 0;
    const auto& path = mix_file(sessions);
    if (from_memory) (void)loaded(sessions);  // loaded before anything is timed
    const capture::FrameSourceOpener open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        if (from_memory) return loaded(sessions).source();
        return platform::linux_impl::open_capture_file(path);
    };
    AnalysisRig rig(level);
    const auto& ctx = rig.ctx;
    auto sockets = std::make_shared<test::FixedSockets>();
    if (sessions) sockets->rows = test::owned_ports(path);
    capture::PortMapper mapper(sockets, test::replay_owner);
    capture::LocalAddrs local{*platform::IpAddress::parse("192.168.1.10")};
    if (sessions) local.insert(*platform::IpAddress::parse("2001:db8::10"));
    // The first replay of the process also grows the heap from the kernel; that is paid once,
    // before any figure is taken, so the first level measured is not penalised.
    static const bool warmed = [&] {
        ctx->detection.detectors = std::make_shared<capture::detectors::DetectorState>(level);
        test::replay_capture(open, ctx, mapper, local, std::make_shared<capture::FlowTable>(),
                             std::make_shared<capture::AppTrafficMap>());
        return true;
    }();
    (void)warmed;
    reset_peak_memory();
    const std::uint64_t refreshes_before = mapper.refreshes_applied();
    const std::size_t frames = rig.replay_each_iteration(state, open, mapper, local, kFrames);
    const std::string label = fmt::format("{} {}{}", level_name(level), sessions ? "sessions" : "mix",
                                          from_memory ? ", from memory" : "");
    report(state, frames, label);
    // Each refresh costs the capture thread a hand-over with the refresher: how many frames share one.
    state.counters["frames_per_refresh"] = static_cast<double>(frames) /
                                           static_cast<double>(std::max<std::uint64_t>(
                                               1, mapper.refreshes_applied() - refreshes_before));
}
BENCHMARK(BM_ReplayWithAnalysis)
    ->ArgNames({"level", "sessions", "memory"})
    ->ArgsProduct({{static_cast<int>(models::AnalysisLevel::Low), static_cast<int>(models::AnalysisLevel::Medium),
                    static_cast<int>(models::AnalysisLevel::High)},
                   {0, 1},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRuns);

// A spoofed SYN flood to a listening port, 1,000,000 sources taken in turn, with a 20-port scan from
// one more source hidden inside it (the frames bench/make_live_pcap.cpp writes for "hiddenscan"),
// replayed from memory at Medium. Every frame is a new source, a new flow and new keys in the
// per-source detector maps. "flood" runs past the flow table's bound, which then ends the
// longest-idle flows; "flood, first frames" stops below it.
constexpr std::size_t kFloodFrames = 1'500'000;
constexpr std::size_t kFloodFirstFrames = 500'000;
constexpr std::uint32_t kFloodSources = 1'000'000;
constexpr std::uint16_t kFloodPort = 8080;

const bench::LoadedCapture& loaded_flood() {
    static const bench::LoadedCapture capture([](const bench::EmitFrame& emit) {
        std::mt19937 rng(7);
        bench::hiddenscan_frames(kFloodFrames, kFloodPort, kFloodSources, 200, rng, emit);
    });
    return capture;
}

void BM_FloodFromMemory(benchmark::State& state) {
    const bool first_frames = state.range(0) != 0;
    const std::size_t frames_per_replay = first_frames ? kFloodFirstFrames : kFloodFrames;
    (void)loaded_flood();
    const capture::FrameSourceOpener open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        return loaded_flood().source(frames_per_replay);
    };
    AnalysisRig rig(models::AnalysisLevel::Medium);
    // The flooded port is a listening socket of the replay's owner.
    auto sockets = std::make_shared<test::FixedSockets>();
    platform::SocketEntry listener;
    listener.local_address = *platform::IpAddress::parse("198.18.0.1");
    listener.local_port = kFloodPort;
    listener.remote_address = *platform::IpAddress::parse("0.0.0.0");
    listener.state = platform::kTcpStateListen;
    listener.pids = {test::kReplayOwnerPid};
    sockets->rows = {listener};
    capture::PortMapper mapper(sockets, test::replay_owner);
    const capture::LocalAddrs local{*platform::IpAddress::parse("198.18.0.1")};
    reset_peak_memory();
    const std::size_t frames = rig.replay_each_iteration(state, open, mapper, local, frames_per_replay);
    report(state, frames, first_frames ? "Medium flood, first frames" : "Medium flood, from memory");
}
BENCHMARK(BM_FloodFromMemory)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(kRuns);

// The same analysis with the machine's real socket tables and process list behind the port map,
// as the agent runs: no port of the capture is owned here, so every lookup misses and reads /proc
// again. Each miss costs milliseconds, so a short piece of the mix is replayed.
constexpr std::size_t kProcFrames = 500;

const bench::LoadedCapture& loaded_short_mix() {
    static const bench::LoadedCapture capture(
        bench::traffic_mix_file(bench::make_work_dir("cvt-analysis-bench-short"), kProcFrames, false));
    return capture;
}

void BM_ReplayWithRealProc(benchmark::State& state) {
    const auto level = static_cast<models::AnalysisLevel>(state.range(0));
    (void)loaded_short_mix();
    const capture::FrameSourceOpener open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        return loaded_short_mix().source();
    };
    AnalysisRig rig(level);
    auto processes = std::make_shared<platform::linux_impl::ProcProcessList>();
    rig.ctx->enrichment.process_cache = capture::ProcessCache(processes);
    capture::PortMapper mapper(std::make_shared<platform::linux_impl::ProcSocketTable>(), nullptr, processes);
    capture::LocalAddrs local{*platform::IpAddress::parse("192.168.1.10")};
    reset_peak_memory();
    const std::size_t frames = rig.replay_each_iteration(state, open, mapper, local, kProcFrames);
    report(state, frames, fmt::format("{} mix, real /proc", level_name(level)));
}
BENCHMARK(BM_ReplayWithRealProc)
    ->ArgName("level")
    ->Arg(static_cast<int>(models::AnalysisLevel::Medium))
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRuns);

// Keeps each run's figures for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.report_label.empty() || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
            Figures f;
            const auto get = [&](const char* name) {
                auto it = run.counters.find(name);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            f.frames_per_s = get("frames_per_s");
            f.ns_per_frame = get("ns_per_frame") * 1e9;  // the counter holds seconds per frame
            f.peak_kb = get("peak_rss_kb");
            const std::string name = run.benchmark_name().starts_with("BM_Raw")
                                         ? "raw libpcap read, " + run.report_label
                                         : run.report_label;
            auto [it, first] = results().try_emplace(name, f);
            if (first) continue;
            Figures& kept = it->second;
            const double peak = std::max(kept.peak_kb, f.peak_kb);
            if (f.frames_per_s > kept.frames_per_s) kept = f;
            kept.peak_kb = peak;
        }
    }
};

void print_summary() {
    if (results().empty()) return;
    std::fputs("\nPer CPU second of the capture thread, best of each benchmark's runs:\n", stdout);
    for (const auto& [name, f] : results()) {
        std::string target;
        const auto against = [&](double goal, const char* text) {
            target = fmt::format("  target {}: {}", text, f.frames_per_s >= goal ? "met" : "not met");
        };
        if (name == "Medium mix, from memory") against(1.5e6, "1,500,000");
        if (name == "Medium sessions, from memory") against(1.8e6, "1,800,000");
        if (name == "High mix, from memory") against(9e5, "900,000");
        std::fputs(fmt::format("  {:<28} {:>12.0f} frames/s {:>9.1f} ns/frame  peak {:>8.0f} kB{}\n", name,
                               f.frames_per_s, f.ns_per_frame, f.peak_kb, target)
                       .c_str(),
                   stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_summary();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
