// Owner resolution as the capture thread does it for every packet: hits on live and recent
// sockets, and misses that force a refresh of a small or an empty table.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "capture/port_mapper.hpp"
#include "capture/process_cache.hpp"

namespace corvantide {
namespace {

struct Sockets : platform::SocketTable {
    std::vector<platform::SocketEntry> rows;
    core::Result<std::vector<platform::SocketEntry>> read() override { return rows; }
};

std::optional<capture::ProcessEventRecord> record(std::uint32_t pid) {
    if (pid % 10 == 0) return std::nullopt;  // some owners only known by pid
    return capture::ProcessEventRecord{"firefox-esr-content-process", "/usr/lib/firefox-esr/firefox-esr",
                                       "/usr/lib/firefox-esr/firefox-esr -contentproc -childID 12 -isForBrowser"};
}

std::shared_ptr<Sockets> table(int count) {
    auto sockets = std::make_shared<Sockets>();
    for (int i = 0; i < count; ++i) {
        platform::SocketEntry e;
        e.protocol = i % 2 ? platform::SocketProtocol::Udp : platform::SocketProtocol::Tcp;
        e.local_address = *platform::IpAddress::parse("192.168.1.10");
        e.local_port = static_cast<std::uint16_t>(40000 + i);
        e.state = 1;
        e.pids = {static_cast<std::uint32_t>(1000 + i % 20)};
        sockets->rows.push_back(e);
    }
    return sockets;
}

// 200 sockets; every lookup hits the live map, through the first or the second port.
void BM_ResolveLiveHit(benchmark::State& state) {
    auto sockets = table(200);
    capture::PortMapper mapper(sockets, record);
    capture::ProcessCache cache(std::shared_ptr<platform::ProcessList>{});
    mapper.refresh();
    std::uint32_t i = 0;
    for (auto _ : state) {
        const auto port = static_cast<std::uint16_t>(40000 + (i * 2) % 200);
        const auto& owner = (i & 1) ? mapper.resolve_tcp_process(443, port, cache)
                                    : mapper.resolve_tcp_process(port, 443, cache);
        benchmark::DoNotOptimize(owner.pid);
        benchmark::DoNotOptimize(owner.name.data());
        ++i;
    }
}
BENCHMARK(BM_ResolveLiveHit);

// The sockets have closed since: every lookup finds its owner in the recent map.
void BM_ResolveRecentHit(benchmark::State& state) {
    auto sockets = table(200);
    capture::PortMapper mapper(sockets, record);
    capture::ProcessCache cache(std::shared_ptr<platform::ProcessList>{});
    mapper.refresh();
    sockets->rows.clear();
    mapper.refresh();
    std::uint32_t i = 0;
    for (auto _ : state) {
        const auto port = static_cast<std::uint16_t>(40000 + (i * 2) % 200);
        const auto& owner = mapper.resolve_tcp_process(port, 443, cache);
        benchmark::DoNotOptimize(owner.pid);
        ++i;
    }
}
BENCHMARK(BM_ResolveRecentHit);

// No socket table lists the ports: every packet forces a refresh, of `range(0)` sockets.
void BM_ResolveMiss(benchmark::State& state) {
    auto sockets = table(static_cast<int>(state.range(0)));
    capture::PortMapper mapper(sockets, record);
    capture::ProcessCache cache(std::shared_ptr<platform::ProcessList>{});
    mapper.refresh();
    for (auto _ : state) {
        const auto& owner = mapper.resolve_udp_process(5353, 53, cache);
        benchmark::DoNotOptimize(owner.pid);
    }
}
BENCHMARK(BM_ResolveMiss)->Arg(0)->Arg(20)->Arg(200);

}  // namespace
}  // namespace corvantide

BENCHMARK_MAIN();
