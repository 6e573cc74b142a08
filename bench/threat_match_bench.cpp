// The threat-intelligence match of one packet's remote end, as the capture thread calls it, for
// addresses that match nothing: an indicator store of 50,000 entries (45,000 exact addresses and
// 5,000 /24 networks, as in the analysis benchmark), VPN lists of 5,000 ranges and 20,000
// addresses, and no decoy list or an empty one. Run from a Release build:
//   scripts/build.sh Release -DCORVANTIDE_BENCH=ON && build/release/bench/threat_match_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "capture/analysis/packet_context.hpp"
#include "capture/analysis/threat_match.hpp"
#include "capture/detectors/net_address.hpp"
#include "core/blocking_pool.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"
#include "traffic_mix.hpp"

namespace {

using namespace corvantide;
namespace ti = threat_intel;
namespace analysis = capture::analysis;

// The pool is static, so both benchmarks that call this share it, and it is built before the
// static pointer that receives the result and hence destroyed after it. The seed is fixed, so each
// call draws the same lists.
std::shared_ptr<ti::VpnIntel> vpn_lists() {
    static core::BlockingPool pool(1);
    auto vpn = std::make_shared<ti::VpnIntel>(pool);
    std::mt19937 rng(3);
    std::vector<std::pair<ti::Ipv4Network, ti::VpnMatch>> ranges;
    for (int i = 0; i < 5'000; ++i) {
        // Kept out of the probed 93.0.0.0/8 so that every probe is a miss.
        std::uint32_t a = static_cast<std::uint32_t>(rng());
        if ((a >> 24) == 93) a ^= 0x40000000u;
        // rng() % 13 is 0 to 12, so prefixes run from /16 to /28. None is shorter than /8, so a
        // range whose first octet is not 93 cannot reach into the probed block.
        ti::Ipv4Network n{a, static_cast<std::uint8_t>(16 + rng() % 13)};
        ranges.emplace_back(n, ti::VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "range", 100});
    }
    std::unordered_map<std::uint32_t, ti::VpnMatch> exact;
    for (int i = 0; i < 20'000; ++i) {
        std::uint32_t a = static_cast<std::uint32_t>(rng());
        if ((a >> 24) == 93) a ^= 0x40000000u;
        // emplace drops a repeated address, so the map can end slightly below 20,000 entries.
        exact.emplace(a, ti::VpnMatch{"Commercial VPN", "tolvar/vpn_ip", "a", 80});
    }
    vpn->install(std::move(ranges), std::move(exact), ti::VpnIntel::Clock::now());
    return vpn;
}

// One address in the three forms the lookups take, converted ahead of time so that no timed loop
// pays for formatting or parsing.
struct Remote {
    std::string text;
    platform::IpAddress address;
    std::uint32_t v4 = 0;
};

// Public addresses in 93.0.0.0/8: outside every indicator and VPN list.
std::vector<Remote> remotes(std::size_t n) {
    std::mt19937 rng(11);
    std::vector<Remote> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The top octet is fixed at 0x5D (93) and 24 random bits fill the rest: 0x5D010203 is
        // 93.1.2.3. Draws are not checked for repeats, so a large set can hold a few equal
        // addresses.
        const std::uint32_t a = 0x5D000000u | (static_cast<std::uint32_t>(rng()) & 0x00FFFFFFu);
        const std::array<std::uint8_t, 4> b{93, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                                            static_cast<std::uint8_t>(a)};
        out.push_back({ti::format_ipv4(a), platform::IpAddress::v4(b), a});
    }
    return out;
}

// range(0): distinct remote addresses (64: a few flows; 65536: many); range(1): 1 = an empty decoy list.
void BM_CheckThreatIntelMiss(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the store and the lists are then built once, outside the timed loop.
    static const auto store = bench::indicator_store();
    static const auto vpn = vpn_lists();
    analysis::PacketContext ctx;
    ctx.intel.iocs = store;
    ctx.enrichment.vpn = vpn;
    if (state.range(1) != 0) ctx.intel.decoys = std::make_shared<analysis::SharedDecoyList>();
    const auto targets = remotes(static_cast<std::size_t>(state.range(0)));
    const std::string src = "192.168.1.10", protocol = "TCP", process = "firefox";
    // Stands in for a modulo only when the count is a power of two: 64 gives 63, 65536 gives
    // 65535. A count of 100 would give 99 (binary 1100011) and leave most targets unvisited.
    const std::size_t mask = targets.size() - 1;
    const analysis::AlertRaising with = analysis::alert_raising(ctx);
    std::size_t i = 0;
    for (auto _ : state) {
        const Remote& r = targets[i++ & mask];
        benchmark::DoNotOptimize(analysis::check_threat_intel(with, ctx.intel,
                                                              {.src_ip = src,
                                                               .dst_ip = r.text,
                                                               .dst_port = 443,
                                                               .protocol = protocol,
                                                               .process_name = process,
                                                               .pid = 42,
                                                               .bytes = 1500},
                                                              r.address));
    }
}
// The first two sets differ only in the number of targets, the first and third only in the decoy
// list, so each pair isolates one effect.
BENCHMARK(BM_CheckThreatIntelMiss)->ArgNames({"distinct", "decoys"})->Args({64, 0})->Args({65536, 0})->Args({64, 1});

void BM_IsPublicAddress(benchmark::State& state) {
    const auto targets = remotes(64);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(capture::detectors::is_public_address(targets[i++ & 63].address));
}
BENCHMARK(BM_IsPublicAddress);

void BM_IocLookupMiss(benchmark::State& state) {
    static const auto store = bench::indicator_store();
    const auto targets = remotes(4096);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store->lookup_v4(targets[i++ & 4095].v4));
}
BENCHMARK(BM_IocLookupMiss);

// Draws the same 4096 targets as BM_IocLookupMiss, since remotes() has a fixed seed, so the two
// figures can be compared directly.
void BM_IocLookupPerPacketMiss(benchmark::State& state) {
    static const auto store = bench::indicator_store();
    const auto targets = remotes(4096);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store->lookup_per_packet(targets[i++ & 4095].address));
}
BENCHMARK(BM_IocLookupPerPacketMiss);

void BM_VpnCheckPerPacketMiss(benchmark::State& state) {
    static const auto vpn = vpn_lists();
    const auto targets = remotes(4096);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vpn->check_per_packet(targets[i++ & 4095].address));
}
BENCHMARK(BM_VpnCheckPerPacketMiss);

}  // namespace

BENCHMARK_MAIN();
