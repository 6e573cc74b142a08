// End-to-end replay of a mixed capture through the capture loop and the whole analysis (every
// detector, an indicator store of 50,000 entries, GeoIP from range tables) at each analysis
// level, beside the raw libpcap read of the same file. Run from a Release build:
//   cmake -S . -B build/release -DCORVANTIDE_BENCH=ON && cmake --build build/release && build/release/bench/analysis_bench
// The database is left out (no whitelist wait, no stored rows): the figure is the capture thread's
// own work.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "capture/analysis/packet_analysis.hpp"
#include "capture/capture_loop.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/pcap_buffer.hpp"
#include "db/sampling.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "threat_intel/geoip.hpp"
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

const std::string& mix_file() {
    static const std::string path = bench::traffic_mix_file(work_dir(), kFrames);
    return path;
}

void rates(benchmark::State& state, std::size_t frames) {
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_kb"] = static_cast<double>(u.ru_maxrss);
}

void BM_RawLibpcapRead(benchmark::State& state) {
    const auto& path = mix_file();
    std::size_t frames = 0;
    for (auto _ : state) {
        char err[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(path.c_str(), err);
        pcap_pkthdr* h;
        const u_char* d;
        while (pcap_next_ex(p, &h, &d) == 1) {
            benchmark::DoNotOptimize(d);
            ++frames;
        }
        pcap_close(p);
    }
    rates(state, frames);
}
BENCHMARK(BM_RawLibpcapRead)->Unit(benchmark::kMillisecond);

struct NoSockets : platform::SocketTable {
    core::Result<std::vector<platform::SocketEntry>> read() override { return std::vector<platform::SocketEntry>{}; }
};

std::shared_ptr<threat_intel::IocStore> indicators() {
    std::vector<threat_intel::IocEntry> entries;
    entries.reserve(50000);
    for (std::uint32_t i = 0; i < 50000; ++i) {
        threat_intel::IocEntry e;
        e.ip_or_cidr = i % 10 == 0 ? fmt::format("45.{}.{}.0/24", (i >> 8) & 255, i & 255)
                                   : fmt::format("185.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        e.category = models::ThreatCategory::Botnet;
        e.severity = models::Severity::High;
        e.source = "bench";
        entries.push_back(std::move(e));
    }
    auto store = std::make_shared<threat_intel::IocStore>();
    store->replace_all(std::move(entries));
    return store;
}

std::shared_ptr<threat_intel::GeoIp> geoip() {
    std::vector<threat_intel::CountryRange> countries;
    std::vector<threat_intel::AsnRange> asns;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::uint32_t start = i << 20;
        countries.push_back({i % 2 ? "DE" : "US", start, start + 0xFFFFF});
        asns.push_back({fmt::format("Network {}", i), start, start + 0xFFFFF, 64512 + i});
    }
    return std::make_shared<threat_intel::GeoIp>(nullptr, nullptr, nullptr,
                                                 threat_intel::IpDb(std::move(countries), std::move(asns)));
}

void BM_ReplayWithAnalysis(benchmark::State& state) {
    const auto level = static_cast<models::AnalysisLevel>(state.range(0));
    const auto& path = mix_file();
    const auto saved = db::SAMPLING_RATIO.load();
    db::set_sampling_ratio(level);
    boost::asio::io_context io;
    auto ctx = std::make_shared<capture::analysis::PacketContext>();
    ctx->executor = io.get_executor();
    ctx->iocs = indicators();
    ctx->geoip = geoip();
    ctx->open_tcp_ports = std::make_shared<capture::analysis::OpenTcpPorts>();
    ctx->pcap = std::make_shared<capture::PcapRing>(work_dir().string());
    capture::PortMapper mapper(std::make_shared<NoSockets>(), [](std::uint32_t) { return std::nullopt; });
    capture::LocalAddrs local{*platform::IpAddress::parse("192.168.1.10")};
    std::size_t frames = 0;
    for (auto _ : state) {
        ctx->detectors = std::make_shared<capture::detectors::DetectorState>(level);
        capture::analysis::AnalysisSink sink(ctx, std::make_shared<capture::FlowTable>(),
                                             std::make_shared<capture::AppTrafficMap>(), mapper, local);
        capture::run_capture_loop([&] { return platform::linux_impl::open_capture_file(path); }, *ctx->pcap,
                                  mapper, sink);
        frames += kFrames;
    }
    db::SAMPLING_RATIO.store(saved);
    rates(state, frames);
}
BENCHMARK(BM_ReplayWithAnalysis)
    ->Arg(static_cast<int>(models::AnalysisLevel::Low))
    ->Arg(static_cast<int>(models::AnalysisLevel::Medium))
    ->Arg(static_cast<int>(models::AnalysisLevel::High))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
