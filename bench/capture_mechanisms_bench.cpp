// The capture path's kept mechanisms, each beside the plain form it replaced, in one program so
// that both run on the same machine at the same load, one after the other:
//   - the owner gate's waiting frames: one arena used as a ring (WaitRing) against a queue of
//     frames each copied into a vector of its own;
//   - the detector maps' entries on cache-line boundaries (LineAlignedAllocator) against the
//     allocator's own alignment;
//   - the packet ring's stamped slots written without a lock against one mutex over the ring;
//   - the per-writer traffic buffers merged every 1024 packets against one shared map each packet
//     is added to under its shard's lock;
//   - the owner gate's reading of the headers handed on with the frame against a second reading.
// Arg 0 is the plain form, arg 1 the kept one. Run a Release build pinned away from other work,
// with repetitions, e.g. `capture_mechanisms_bench --benchmark_repetitions=5`.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/port_window.hpp"
#include "capture/owner_gate.hpp"
#include "capture/packet_headers.hpp"
#include "capture/pcap_buffer.hpp"
#include "capture/traffic_aggregates.hpp"

namespace {

using namespace corvantide::capture;
using namespace std::chrono_literals;

std::uint32_t next(std::uint32_t& lcg) { return lcg = lcg * 1664525 + 1013904223; }

// Frame sizes as a busy link mixes them: many small, many full-sized.
std::vector<std::vector<std::uint8_t>> frame_mix(std::size_t n) {
    const std::size_t sizes[] = {60, 66, 74, 590, 1514, 1514, 1514, 120};
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint32_t lcg = 11;
    for (std::size_t i = 0; i < n; ++i) frames.emplace_back(sizes[next(lcg) % std::size(sizes)], std::uint8_t(i));
    return frames;
}

// ---- The owner gate's waiting frames ----

// The plain form: each waiting frame owns a copy of its bytes.
struct PlainWaiting {
    WaitingFrame meta;
    std::vector<std::uint8_t> bytes;
};

// Bursts of `range(1)` frames wait, then leave, as a refresh answers them.
void BM_WaitingFrames(benchmark::State& state) {
    const bool kept = state.range(0) == 1;
    const auto frames = frame_mix(static_cast<std::size_t>(state.range(1)));
    WaitRing ring;
    std::deque<PlainWaiting> plain;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        if (kept) {
            for (const auto& f : frames) ring.push(f).seq = f.size();
            while (!ring.empty()) {
                sum += ring.bytes(ring.front())[0] + ring.front().seq;
                ring.pop();
            }
        } else {
            for (const auto& f : frames) {
                plain.push_back({WaitingFrame{}, std::vector<std::uint8_t>(f.begin(), f.end())});
                plain.back().meta.seq = f.size();
            }
            while (!plain.empty()) {
                sum += plain.front().bytes[0] + plain.front().meta.seq;
                plain.pop_front();
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_WaitingFrames)->ArgNames({"kept", "burst"})->ArgsProduct({{0, 1}, {64, 4096}});

// ---- Detector entries on cache lines ----

template <class T>
using PlainAllocator = std::allocator<T>;

// A flood of SYNs from `range(1)` known sources, each recorded in its source's port window: the
// probe and the update of one entry per packet, over more entries than the caches hold.
template <template <class> class Alloc>
void detector_entries(benchmark::State& state) {
    using Map = detectors::BoundedMap<detectors::PortWindow, std::uint64_t, detectors::MixedKeyHash, Alloc>;
    const auto keys = static_cast<std::uint32_t>(state.range(1));
    Map map(60s, 1u << 20);
    const detectors::Instant t0{};
    for (std::uint32_t k = 0; k < keys; ++k)
        map.update(k, t0, [&](detectors::PortWindow& w) { w.record(443, t0, 60s, 100); });
    std::uint32_t lcg = 5;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::uint32_t k = next(lcg) % keys;
        const auto now = t0 + std::chrono::milliseconds(++n / 1024);
        map.update(k, now, [&](detectors::PortWindow& w) {
            w.record(static_cast<std::uint16_t>(k), now, 60s, 100);
            benchmark::DoNotOptimize(w.size());
        });
    }
    state.counters["entry_bytes"] = static_cast<double>(Map::kEntryBytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_DetectorEntries(benchmark::State& state) {
    if (state.range(0) == 1)
        detector_entries<detectors::LineAlignedAllocator>(state);
    else
        detector_entries<PlainAllocator>(state);
}
BENCHMARK(BM_DetectorEntries)->ArgNames({"kept", "keys"})->ArgsProduct({{0, 1}, {4096, 60000}});

// ---- The packet ring's slots ----

// The plain form: one lock over the ring, taken by every insert.
class LockedRing {
public:
    explicit LockedRing(std::size_t capacity) : slots_(capacity) {}
    void insert(std::span<const std::uint8_t> data, std::uint32_t sec, std::uint32_t usec) {
        const std::size_t n = std::min<std::size_t>(data.size(), PcapRing::kSnapLength);
        std::lock_guard lock(mutex_);
        Slot& s = slots_[write_++ % slots_.size()];
        s.sec = sec;
        s.usec = usec;
        s.caplen = static_cast<std::uint32_t>(n);
        s.origlen = static_cast<std::uint32_t>(data.size());
        std::memcpy(s.bytes.data(), data.data(), n);
    }

private:
    struct Slot {
        std::uint32_t sec = 0, usec = 0, caplen = 0, origlen = 0;
        std::array<std::uint8_t, PcapRing::kSnapLength> bytes{};
    };
    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t write_ = 0;
};

// Every capture worker inserts every frame it reads; the benchmark's threads are the workers.
void BM_PacketRingInsert(benchmark::State& state) {
    static PcapRing ring(std::string(), PcapRing::kDefaultCapacity);
    static LockedRing locked(PcapRing::kDefaultCapacity);
    const bool kept = state.range(0) == 1;
    const auto frames = frame_mix(256);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % frames.size()];
        if (kept)
            ring.insert(f, 1, static_cast<std::uint32_t>(i));
        else
            locked.insert(f, 1, static_cast<std::uint32_t>(i));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PacketRingInsert)->ArgName("kept")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// ---- The per-writer traffic buffers ----

// The plain form: each packet added to the shared totals under its shard's lock.
void add_plain(AppTrafficShards& totals, const TrafficSample& p, std::chrono::system_clock::time_point now) {
    const std::string name(p.process_name);
    totals.upsert(name, [&](AppTraffic& t) {
        if (t.packets_sent == 0 && t.packets_recv == 0) {
            t.process_name = name;
            t.exe_path = std::string(p.exe_path);
            t.pid = p.pid;
            t.first_seen = now;
        }
        t.bytes_sent += p.sent_bytes;
        t.bytes_recv += p.recv_bytes;
        (p.sent_bytes != 0 ? t.packets_sent : t.packets_recv) += 1;
        if (t.unique_dests.size() < kMaxUniqueDests) t.unique_dests.insert(std::string(p.remote_addr));
        t.ports.insert(p.remote_port);
        t.last_seen = now;
    });
}

// A flood every worker counts under one process ("unknown"), toward 64 remote addresses.
void BM_TrafficAggregates(benchmark::State& state) {
    static AppTrafficMap map;
    static AppTrafficShards shared;
    const bool kept = state.range(0) == 1;
    std::vector<std::string> remotes;
    for (int i = 0; i < 64; ++i) remotes.push_back(fmt::format("203.0.113.{}", i));
    const auto now = std::chrono::system_clock::time_point(1000s);
    std::size_t i = 0;
    for (auto _ : state) {
        ++i;
        const TrafficSample p{.process_name = "unknown",
                              .exe_path = "",
                              .pid = 0,
                              .sent_bytes = 0,
                              .recv_bytes = 60,
                              .remote_addr = remotes[i % remotes.size()],
                              .remote_port = static_cast<std::uint16_t>(i % 16)};
        if (kept)
            record_app_traffic(map, p, now);
        else
            add_plain(shared, p, now);
    }
    if (kept) map.merge_pending();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrafficAggregates)->ArgName("kept")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// ---- The gate's reading handed on with the frame ----

// The owner gate reads every IP frame's headers for its owner key; the analysis then either reads
// them again (plain) or takes the gate's reading (kept). What differs is the second reading.
void BM_SecondReading(benchmark::State& state) {
    const bool kept = state.range(0) == 1;
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint16_t i = 0; i < 256; ++i) {
        std::vector<std::uint8_t> p(20 + 20 + (i % 4) * 300, 0);
        p[0] = 0x45;
        p[2] = static_cast<std::uint8_t>(p.size() >> 8);
        p[3] = static_cast<std::uint8_t>(p.size());
        p[9] = i % 3 == 0 ? kIpProtoUdp : kIpProtoTcp;
        p[12] = 10, p[15] = 2, p[16] = 203, p[17] = 0, p[18] = 113, p[19] = static_cast<std::uint8_t>(i);
        p[20] = 0x9c, p[21] = static_cast<std::uint8_t>(i), p[22] = 0x01, p[23] = 0xbb, p[32] = 0x50;
        packets.push_back(std::move(p));
    }
    std::vector<std::optional<TransportReading>> gate_readings;
    for (const auto& p : packets) gate_readings.push_back(read_ipv4_transport(p));
    std::size_t i = 0;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        const std::size_t at = i++ % packets.size();
        const std::optional<TransportReading> read = kept ? gate_readings[at] : read_ipv4_transport(packets[at]);
        sum += read ? read->byte_count + read->src_port : 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SecondReading)->ArgName("kept")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
