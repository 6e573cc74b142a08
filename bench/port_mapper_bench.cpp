// Owner resolution as the capture thread does it for every packet: hits on live and recent
// sockets, and misses that force a refresh of a small or an empty table.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/proc_socket_table.hpp"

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

// Real processes holding real sockets, on the machine's own /proc: 1,000 children with five
// sockets each (two TCP listeners, three UDP sockets, all on 127.0.0.1), kept until the program ends.
class RealSockets {
public:
    static constexpr int kProcesses = 1000;
    static constexpr int kSocketsEach = 5;

    static RealSockets& get() {
        static RealSockets instance;
        return instance;
    }
    bool ok() const { return ok_; }
    const std::vector<pid_t>& children() const { return children_; }

    ~RealSockets() {
        ::close(control_[1]);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }

private:
    RealSockets() {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(control_) != 0) return;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) break;
            if (pid == 0) {
                ::close(ready[0]);
                ::close(control_[1]);
                for (int k = 0; k < kSocketsEach; ++k) {
                    const bool tcp = k < 2;
                    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
                    if (tcp && ::listen(fd, 1) != 0) ::_exit(1);
                }
                char c = 1;
                if (::write(ready[1], &c, 1) != 1) ::_exit(1);
                // Held until the parent closes its end of the control pipe.
                while (::read(control_[0], &c, 1) > 0) {
                }
                ::_exit(0);
            }
            children_.push_back(pid);
        }
        ::close(ready[1]);
        ::close(control_[0]);
        int got = 0;
        char c;
        while (got < static_cast<int>(children_.size()) && ::read(ready[0], &c, 1) == 1) ++got;
        ::close(ready[0]);
        ok_ = got == kProcesses;
    }

    std::vector<pid_t> children_;
    int control_[2] = {-1, -1};
    bool ok_ = false;
};

// The process monitor's map as owner resolution reads it: one lookup per owning pid.
capture::ProcessEventLookup monitor_map() {
    auto names = std::make_shared<std::unordered_map<std::uint32_t, capture::ProcessEventRecord>>();
    for (pid_t pid : RealSockets::get().children())
        names->emplace(
            static_cast<std::uint32_t>(pid),
            capture::ProcessEventRecord{"port_mapper_bench", "/usr/bin/port_mapper_bench", "port_mapper_bench"});
    return [names](std::uint32_t pid) -> std::optional<capture::ProcessEventRecord> {
        auto it = names->find(pid);
        if (it == names->end()) return std::nullopt;
        return it->second;
    };
}

void count_rows(benchmark::State& state, const platform::linux_impl::ProcSocketTable& table, std::size_t rows) {
    state.counters["sockets"] = static_cast<double>(rows);
    state.counters["processes"] = RealSockets::kProcesses;
    state.counters["fd_walks"] = static_cast<double>(table.fd_scans());
}

// One whole refresh on the real /proc once the owners are known: the socket tables read and
// parsed, the process ids listed, one monitor lookup per owner, and the maps rebuilt.
void BM_RealRefresh(benchmark::State& state) {
    if (!RealSockets::get().ok()) return state.SkipWithError("could not start the socket holders");
    auto table = std::make_shared<platform::linux_impl::ProcSocketTable>();
    capture::PortMapper mapper(table, monitor_map());
    mapper.refresh();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto snap = mapper.collect();
        rows = snap.rows.size();
        mapper.apply(std::move(snap));
    }
    count_rows(state, *table, rows);
}
BENCHMARK(BM_RealRefresh)->Unit(benchmark::kMillisecond);

// The socket tables alone, owners known.
void BM_RealSocketTableRead(benchmark::State& state) {
    if (!RealSockets::get().ok()) return state.SkipWithError("could not start the socket holders");
    platform::linux_impl::ProcSocketTable table;
    (void)table.read();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto read = table.read();
        rows = read ? read->size() : 0;
    }
    count_rows(state, table, rows);
    state.counters["netlink_tables"] = static_cast<double>(table.netlink_tables());
}
BENCHMARK(BM_RealSocketTableRead)->Unit(benchmark::kMillisecond);

// The same with one new socket per refresh, held by this process: its owner must be found in the
// fd directories.
void BM_RealRefreshWithNewSocket(benchmark::State& state) {
    if (!RealSockets::get().ok()) return state.SkipWithError("could not start the socket holders");
    auto table = std::make_shared<platform::linux_impl::ProcSocketTable>();
    capture::PortMapper mapper(table, monitor_map());
    mapper.refresh();
    int held = -1;
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (held >= 0) ::close(held);
        held = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a);
        state.ResumeTiming();
        auto snap = mapper.collect();
        rows = snap.rows.size();
        mapper.apply(std::move(snap));
    }
    if (held >= 0) ::close(held);
    count_rows(state, *table, rows);
}
BENCHMARK(BM_RealRefreshWithNewSocket)->Unit(benchmark::kMillisecond);

// The first read, with nothing known: every fd directory walked.
void BM_RealFirstRead(benchmark::State& state) {
    if (!RealSockets::get().ok()) return state.SkipWithError("could not start the socket holders");
    std::size_t rows = 0;
    for (auto _ : state) {
        platform::linux_impl::ProcSocketTable table;
        auto read = table.read();
        rows = read ? read->size() : 0;
    }
    state.counters["sockets"] = static_cast<double>(rows);
}
BENCHMARK(BM_RealFirstRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvantide

BENCHMARK_MAIN();
