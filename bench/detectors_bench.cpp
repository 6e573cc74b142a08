// Per-call cost of the behavioural detectors that see (nearly) every packet: flood, reverse shell
// and system tools, cryptomining, DNS query analysis, and the SYN detectors. Packet fields are
// built as the detector tests build them. Every benchmark also reports the heap allocations per
// call ("allocs"), counted by a replacement of the global allocation functions.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "capture/detectors/cryptomining_detector.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/domain_detectors.hpp"
#include "capture/detectors/flood_detector.hpp"
#include "capture/detectors/net_address.hpp"
#include "capture/detectors/reverse_shell_detector.hpp"
#include "capture/detectors/scan_detectors.hpp"

namespace {

// Drives each detector with prebuilt packets and a simulated clock, so neither packet construction
// nor reading the system time falls inside the timed loops. A benchmark makes its packets with
// peers(), adjusts them if needed, derives their fields, and only then starts an AllocationCounter
// and the loop. The packets must stay alive and unchanged while their fields are in use. All
// allocations made through the replaced operators share this one process-wide count, so a
// benchmark reads it as a difference. Relaxed ordering is enough because the count guards no other
// data.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    // Counted before malloc, so an attempt that ends in bad_alloc counts too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhausted memory; asking for one byte
    // avoids that.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the replaced operator new comes from malloc, so each replaced delete form has to
// release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corvantide::capture::detectors;

// A packet's texts and the fields over them, as the tests' packet builder makes them.
struct Packet {
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    DirectionCode direction = DirectionCode::Inbound;
    std::string protocol = "TCP";
    std::string process = "unknown";
    std::vector<std::uint8_t> payload;

    // Call this after the last change to the packet: ports, numeric addresses and sizes are worked
    // out here and do not follow later edits. The remote end is the source of an inbound packet
    // and the destination of an outbound one.
    PacketFields fields() const {
        PacketFields f;
        f.src_ip = src_ip;
        f.dst_ip = dst_ip;
        f.src_port = src_port;
        f.dst_port = dst_port;
        const bool in = direction == DirectionCode::Inbound;
        f.remote_ip = in ? std::string_view(src_ip) : std::string_view(dst_ip);
        f.remote_port = in ? src_port : dst_port;
        // Text that does not parse as IPv4 becomes address 0 instead of an error.
        f.src_v4 = parse_ipv4(src_ip).value_or(0);
        f.dst_v4 = parse_ipv4(dst_ip).value_or(0);
        f.remote_v4 = in ? f.src_v4 : f.dst_v4;
        f.direction = direction;
        f.protocol = protocol;
        f.process_name = process;
        f.pid = 4242;
        // The size follows the payload: 1400 payload bytes give 1440, an empty payload gives 40.
        f.bytes = 40 + payload.size();
        f.payload = payload;
        return f;
    }
};

// The highest byte comes first: 0x01020304 becomes 1.2.3.4.
std::string v4_text(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// `n` packets from distinct public peers to this machine (or back).
std::vector<Packet> peers(std::size_t n, bool inbound, std::uint16_t port, std::string protocol,
                          std::string process = "unknown") {
    // The fixed seed yields the same packets on every run, which keeps results comparable.
    std::mt19937 rng(5);
    std::vector<Packet> out(n);
    for (auto& p : out) {
        const std::string peer = v4_text(0x01000000u + rng() % 0xDE000000u);
        const std::uint16_t eph = static_cast<std::uint16_t>(49152 + rng() % 16384);
        p.src_ip = inbound ? peer : "192.168.1.10";
        p.dst_ip = inbound ? "192.168.1.10" : peer;
        // `port` belongs to the peer in both directions; this machine gets the ephemeral port,
        // 49152 to 65535. A benchmark that needs inbound traffic to a local service has to
        // rearrange the ports itself.
        p.src_port = inbound ? port : eph;
        p.dst_port = inbound ? eph : port;
        p.direction = inbound ? DirectionCode::Inbound : DirectionCode::Outbound;
        p.protocol = protocol;
        p.process = process;
    }
    return out;
}

// Keeps the order of the packets. Pass a named vector that outlives the result, not a temporary,
// since the fields refer back to the packets' texts.
std::vector<PacketFields> fields_of(const std::vector<Packet>& packets) {
    std::vector<PacketFields> out;
    for (const auto& p : packets) out.push_back(p.fields());
    return out;
}

// Declare it after all setup and directly before the loop, so that setup allocations stay out. As
// the last local it is also destroyed first, before the tracker and packets are released. The
// difference is divided by the iterations: 2,000 allocations over 1,000 calls are reported as 2.
struct AllocationCounter {
    benchmark::State& state;
    std::uint64_t before = g_allocations.load();
    ~AllocationCounter() {
        state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                      benchmark::Counter::kAvgIterations);
    }
};

// Inbound UDP datagrams (0) or SYNs (1) from 256 peers, each key a packet every 256 ms: lists hold
// ~40 observations.
void BM_FloodKnownKeys(benchmark::State& state) {
    const bool syn = state.range(0) != 0;
    FloodTracker tracker;
    const auto packets = peers(256, true, 443, syn ? "TCP" : "UDP");
    const auto fields = fields_of(packets);
    Instant now{};
    std::size_t i = 0;
    // 20,000 steps of 1 ms over 256 peers give each peer about 78 packets, so the lists are filled
    // before timing starts. The loop below continues with the same index and clock.
    for (int warm = 0; warm < 20'000; ++warm) {
        detect_flood(tracker, fields[i++ & 255], syn, now += std::chrono::milliseconds(1));
    }
    AllocationCounter count{state};
    for (auto _ : state) {
        // Masking with 255 cycles through the packets without a division and works because their
        // number is a power of two; change both together.
        benchmark::DoNotOptimize(detect_flood(tracker, fields[i++ & 255], syn, now += std::chrono::milliseconds(1)));
    }
}
BENCHMARK(BM_FloodKnownKeys)->ArgName("syn")->Arg(0)->Arg(1);

// Inbound UDP to random local ports (responses to ephemeral ports): nearly every packet a new key,
// the map at its cap.
void BM_FloodUdpNewKeys(benchmark::State& state) {
    FloodTracker tracker;
    // 65,536 packets at 50 microseconds each make one lap of about 3.3 simulated seconds before a
    // packet comes round again.
    const auto packets = peers(1 << 16, true, 53, "UDP");
    const auto fields = fields_of(packets);
    Instant now{};
    std::size_t i = 0;
    AllocationCounter count{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            detect_flood(tracker, fields[i++ & 0xFFFF], false, now += std::chrono::microseconds(50)));
    }
}
BENCHMARK(BM_FloodUdpNewKeys);

void reverse_shell(benchmark::State& state, const char* process, std::uint16_t port) {
    SystemToolAlerts alerts;
    const auto packets = peers(64, false, port, "TCP", process);
    const auto fields = fields_of(packets);
    Instant now{};
    std::size_t i = 0;
    // This pass runs before the counter exists, so what the first sight of each peer allocates is
    // not charged to the timed calls.
    for (const auto& f : fields) detect_reverse_shell(alerts, f, now);  // listed names: every key alerted once
    AllocationCounter count{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_reverse_shell(alerts, fields[i++ & 63], now += std::chrono::microseconds(50)));
    }
}
void BM_ReverseShellOrdinaryName(benchmark::State& state) { reverse_shell(state, "chrome.exe", 443); }
void BM_ReverseShellUnknown(benchmark::State& state) { reverse_shell(state, "unknown", 443); }
// At 23 characters this name exceeds the inline buffer of std::string in libstdc++ (15), so a copy
// of it would show up in "allocs"; "chrome.exe" with 10 would not.
void BM_ReverseShellLongName(benchmark::State& state) { reverse_shell(state, "MicrosoftEdgeUpdate.exe", 443); }
// A system tool inside its quiet period: the memory is read, nothing fires.
void BM_ReverseShellToolQuiet(benchmark::State& state) { reverse_shell(state, "powershell.exe", 4444); }
BENCHMARK(BM_ReverseShellOrdinaryName);
BENCHMARK(BM_ReverseShellUnknown);
BENCHMARK(BM_ReverseShellLongName);
BENCHMARK(BM_ReverseShellToolQuiet);

void cryptomining(benchmark::State& state, std::vector<std::uint8_t> payload, std::uint16_t port) {
    MiningHits hits;
    auto packets = peers(1, false, port, "TCP", "chrome.exe");
    // The payload has to be in place before fields() is called, which takes both its content and
    // its length. The loop then repeats this single packet.
    packets[0].payload = std::move(payload);
    const PacketFields fields = packets[0].fields();
    Instant now{};
    AllocationCounter count{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_cryptomining(hits, fields, now += std::chrono::microseconds(50)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fields.payload.size()));
}
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(9);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }
void BM_CryptominingRandom1400(benchmark::State& state) { cryptomining(state, random_bytes(1400), 443); }
void BM_CryptominingHttpRequest(benchmark::State& state) {
    cryptomining(state, text_bytes("GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"), 80);
}
void BM_CryptominingEmpty(benchmark::State& state) { cryptomining(state, {}, 443); }
void BM_CryptominingLowercaseText1400(benchmark::State& state) {
    std::string text;
    while (text.size() < 1400) text += "the quick brown fox jumps over the lazy dog, pack my box with five dozen jugs ";
    // Eighteen copies of the 78-character phrase make 1404 characters; the cut to 1400 matches the
    // random payload's length, so the two timings compare directly.
    text.resize(1400);
    cryptomining(state, text_bytes(text), 443);
}
BENCHMARK(BM_CryptominingRandom1400);
BENCHMARK(BM_CryptominingHttpRequest);
BENCHMARK(BM_CryptominingEmpty);
BENCHMARK(BM_CryptominingLowercaseText1400);

// Answers no for every name without a lookup, so the whitelist itself adds next to nothing to the
// timing.
class NotWhitelisted final : public DomainWhitelist {
public:
    corvantide::core::Result<bool> is_domain_whitelisted(std::string_view) override { return false; }
};

std::vector<std::uint8_t> dns_query(std::string_view name) {
    std::vector<std::uint8_t> q{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        // The last label has no dot after it; taking the end of the name instead also makes the
        // next start pass the end and stops the loop.
        if (dot == std::string_view::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The zero byte that ends the name, then type A and class IN.
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

void dns(benchmark::State& state, std::string_view name) {
    DomainAlertTimes times;
    NotWhitelisted whitelist;
    auto packets = peers(1, false, 53, "UDP", "chrome.exe");
    packets[0].payload = dns_query(name);
    const PacketFields fields = packets[0].fields();
    Instant now{};
    AllocationCounter count{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            analyze_dns_query(times, fields, whitelist, nullptr, now += std::chrono::microseconds(50)));
    }
}
void BM_DnsPlainName(benchmark::State& state) { dns(state, "www.example.com"); }
void BM_DnsTrustedName(benchmark::State& state) { dns(state, "www.googleapis.com"); }
// The three names have 15, 18 and 47 characters; only the first fits the inline buffer of a
// libstdc++ string, which matters when comparing their "allocs".
void BM_DnsLongName(benchmark::State& state) { dns(state, "telemetry-eu-west.service.contoso-analytics.net"); }
BENCHMARK(BM_DnsPlainName);
BENCHMARK(BM_DnsTrustedName);
BENCHMARK(BM_DnsLongName);

// SYNs of this machine to 64 web servers: the port-scan memory of the local address.
void BM_PortScanOutboundSyn(benchmark::State& state) {
    // Starts empty and without warm-up, so the first contact with each server falls inside the
    // measurement.
    PortScanTracker tracker(15);
    const auto packets = peers(64, false, 443, "TCP", "chrome.exe");
    const auto fields = fields_of(packets);
    Instant now{};
    std::size_t i = 0;
    AllocationCounter count{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_port_scan(tracker, fields[i++ & 63], now += std::chrono::milliseconds(1)));
    }
}
BENCHMARK(BM_PortScanOutboundSyn);

// Inbound SYNs from 256 sources to the SSH port: port scan, probe, brute force.
void BM_InboundSynDetectors(benchmark::State& state) {
    DetectorState detectors(corvantide::models::AnalysisLevel::Medium);
    auto packets = peers(256, true, 0, "TCP");
    for (auto& p : packets) {
        // peers() put the ephemeral port on the local side. It is moved to the source before 22
        // overwrites it, and both happen before the fields copy the ports.
        p.src_port = p.dst_port;
        p.dst_port = 22;
    }
    const auto fields = fields_of(packets);
    Instant now{};
    std::size_t i = 0;
    AllocationCounter count{state};
    for (auto _ : state) {
        // One iteration passes the same packet and time to three detectors, so time and "allocs"
        // are sums over the three calls.
        const PacketFields& f = fields[i++ & 255];
        now += std::chrono::milliseconds(1);
        benchmark::DoNotOptimize(detect_port_scan(detectors.port_scan_tracker, f, now));
        benchmark::DoNotOptimize(detect_closed_port_probe(detectors.probe_tracker, f, true, now));
        benchmark::DoNotOptimize(detect_brute_force(detectors.brute_force_tracker, f, now));
    }
}
BENCHMARK(BM_InboundSynDetectors);

// Outbound SYNs to 64 peers on port 443, 1 ms apart, so each peer returns every 64 ms.
void BM_LateralMovementOrdinarySyn(benchmark::State& state) {
    LateralContacts contacts;
    const auto packets = peers(64, false, 443, "TCP", "chrome.exe");
    const auto fields = fields_of(packets);
    Instant now{};
    std::size_t i = 0;
    AllocationCounter count{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            detect_lateral_movement(contacts, fields[i++ & 63], now += std::chrono::milliseconds(1)));
    }
}
BENCHMARK(BM_LateralMovementOrdinarySyn);

}  // namespace

BENCHMARK_MAIN();
