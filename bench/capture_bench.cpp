// Capture hot path against the raw libpcap read of the same file, the port-map refresh over 5,000
// sockets, and the memory of a tracked flow. Run from a Release build:
//   cmake -S . -B build/release -DCORVANTIDE_BENCH=ON && cmake --build build/release &&
//   build/release/bench/capture_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "capture/capture_loop.hpp"
#include "capture/flow_table.hpp"
#include "capture/port_mapper.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "traffic_mix.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvantide;

constexpr std::size_t kFrames = 100000;

// Created on the first call and shared by the benchmarks of this program; main removes it at the
// end.
const fs::path& work_dir() {
    static const fs::path dir = bench::make_work_dir("cvt-bench");
    return dir;
}

// The capture is written once, on the first call. Benchmarks call this ahead of their timed loop,
// which keeps the writing out of the figures.
const std::string& mix_file() {
    static const std::string path = bench::traffic_mix_file(work_dir(), kFrames);
    return path;
}

// ru_maxrss is in kilobytes on Linux and is the high-water mark of the whole process, which never
// falls. A benchmark's figure therefore includes the peaks of those run before it.
void peak_memory(benchmark::State& state) {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_kb"] = static_cast<double>(u.ru_maxrss);
}

void BM_RawLibpcapRead(benchmark::State& state) {
    const auto& path = mix_file();
    std::size_t frames = 0;
    for (auto _ : state) frames += bench::read_every_frame(path);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    // An inverted rate is seconds per frame, which the console prints with an SI prefix: 100,000
    // frames in 0.02 s give 2e-7, shown as 200n.
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    peak_memory(state);
}
BENCHMARK(BM_RawLibpcapRead)->Unit(benchmark::kMillisecond);

// Succeeds with no rows, so port-map refreshes in the loop benchmark spend no time reading /proc.
struct NoSockets : platform::SocketTable {
    core::Result<std::vector<platform::SocketEntry>> read() override { return std::vector<platform::SocketEntry>{}; }
};

// DoNotOptimize makes each frame's pointer count as used, so the compiler cannot drop the dispatch
// that leads here.
struct NullSink : capture::PacketSink {
    void on_ipv4(std::span<const std::uint8_t> p) override { benchmark::DoNotOptimize(p.data()); }
    void on_ipv6(std::span<const std::uint8_t> f) override { benchmark::DoNotOptimize(f.data()); }
    void on_arp(std::span<const std::uint8_t> f) override { benchmark::DoNotOptimize(f.data()); }
};

// The loop without detection: timestamp, ring insert, port-map cadence and dispatch.
void BM_CaptureLoopWithoutDetection(benchmark::State& state) {
    const auto& path = mix_file();
    capture::PcapRing ring(work_dir().string());
    capture::PortMapper mapper(std::make_shared<NoSockets>(), [](std::uint32_t) { return std::nullopt; });
    NullSink sink;
    for (auto _ : state) {
        // The opener opens the file anew for each iteration, so each replay starts at the first
        // frame, while the ring and the mapper carry over from one replay to the next.
        capture::run_capture_loop([&] { return platform::linux_impl::open_capture_file(path); }, ring, mapper, sink);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    peak_memory(state);
}
BENCHMARK(BM_CaptureLoopWithoutDetection)->Unit(benchmark::kMillisecond);

// A /proc of 5,000 TCP sockets held by 50 processes; the refresh after the first (which walks the
// fd directories once) is what the capture loop pays every 2 s.
void BM_PortMapRefresh5000Sockets(benchmark::State& state) {
    const fs::path root = work_dir() / "proc";
    fs::create_directories(root / "net");
    {
        // The inner block closes this stream, and so flushes the table to disk, before anything
        // reads it.
        std::ofstream tcp(root / "net" / "tcp");
        tcp << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        for (int i = 0; i < 5000; ++i) {
            tcp << fmt::format(
                "{:4}: 0A01A8C0:{:04X} 08080808:01BB 01 00000000:00000000 00:00000000 00000000  1000 0 {} 1 "
                "0000000000000000 20 4 30 10 -1\n",
                i, 20000 + i, 100000 + i);
            // Sockets are dealt out to pids 1000 to 1049, 100 each, on descriptors 3 to 102:
            // socket 4,999 goes to pid 1049 as descriptor 102.
            const auto fd_dir = root / std::to_string(1000 + i % 50) / "fd";
            fs::create_directories(fd_dir);
            std::error_code ec;
            // The link's target need not exist, since only its text names the inode. The library
            // may call this function several times while it settles the iteration count, and links
            // left by an earlier call then set ec instead of throwing.
            fs::create_symlink(fmt::format("socket:[{}]", 100000 + i), fd_dir / std::to_string(3 + i / 50), ec);
        }
        std::ofstream(root / "net" / "udp") << "header\n";
    }
    auto table = std::make_shared<platform::linux_impl::ProcSocketTable>(root);
    capture::PortMapper mapper(table, [](std::uint32_t pid) {
        return std::optional<capture::ProcessEventRecord>(
            capture::ProcessEventRecord{fmt::format("proc{}", pid), "/usr/bin/x", ""});
    });
    mapper.refresh();
    for (auto _ : state) mapper.refresh();
    // Shows whether the timed refreshes stayed off the fd directories: a count that grows with the
    // iterations means they were walked again.
    state.counters["fd_scans"] = static_cast<double>(table->fd_scans());
}
BENCHMARK(BM_PortMapRefresh5000Sockets)->Unit(benchmark::kMillisecond);

// Heap bytes per tracked flow, record and key included.
void BM_FlowMemory(benchmark::State& state) {
    double per_flow = 0;
    for (auto _ : state) {
        // Taken before the table exists, so the table's own allocation is counted too. The scratch
        // record's strings also fall between the two readings, but spread over 100,000 flows they
        // add next to nothing.
        const auto before = ::mallinfo2().uordblks;
        auto flows = std::make_unique<capture::FlowTable>();
        capture::FlowRecord r;
        r.src_ip = "192.168.1.10";
        r.process_name = "firefox";
        r.exe_path = "/usr/lib/firefox/firefox";
        const auto now = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < 100000; ++i) {
            r.dst_ip = fmt::format("{}.{}.{}.{}", 1 + (i >> 16), (i >> 8) & 255, i & 255, 7);
            r.src_port = static_cast<std::uint16_t>(i);
            r.dst_port = 443;
            capture::touch_flow(*flows, r, now, std::chrono::system_clock::now());
        }
        // Must be read while the table is still alive; after its release the difference would no
        // longer show the flows.
        per_flow = static_cast<double>(::mallinfo2().uordblks - before) / 100000.0;
        benchmark::DoNotOptimize(flows);
    }
    state.counters["bytes_per_flow"] = per_flow;
}
BENCHMARK(BM_FlowMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own, in place of BENCHMARK_MAIN, so the work directory can be removed once the
// benchmarks are done; with the error code, a failed removal does not throw.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
