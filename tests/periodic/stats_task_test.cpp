/*
 * Checks the figures that SelfSampler::tick returns and stores in the shared metrics. A tick
 * combines the agent's own entry in the process table, the packet counter, the sampling ratio and
 * the size of the monitor's process cache. The CPU share and packet rate need an earlier tick, so
 * the first one reports 0 for both. One test changes fake inputs between ticks to get exact
 * values; the other compares the sampler on the real /proc with separate readings.
 */
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/switch_util.hpp"
#include "etw/etw_monitor.hpp"
#include "fakes/fake_platform.hpp"
#include "periodic/stats_task.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "support/paths.hpp"

namespace corvantide::periodic {
namespace {

using db::testing::integer;
using db::testing::TestDb;
using db::testing::text;

// The sampler reads packets and ratio through raw pointers at each tick, so a test can change them
// after construction. It is declared last and filled in the constructor body, once the other
// members exist, and is destroyed before them.
struct SamplerFixture {
    SamplerFixture() {
        StatsOptions o;
        o.packets = &packets;
        o.sampling_ratio = &ratio;
        table->self = 77;
        auto& self = table->add(77, "agent", "/usr/bin/agent", {"agent"}, 5);
        self.resident = 150ull * 1048576;
        sampler.emplace(metrics, monitor, table, o);
    }
    std::shared_ptr<test::FakeProcessTable> table = std::make_shared<test::FakeProcessTable>();
    std::atomic<std::uint64_t> packets{1000};
    std::atomic<std::uint32_t> ratio{10};
    std::shared_ptr<metrics::AgentMetrics> metrics = std::make_shared<metrics::AgentMetrics>();
    std::shared_ptr<etw::EtwMonitor> monitor = std::make_shared<etw::EtwMonitor>(table);
    std::optional<SelfSampler> sampler;
};

TEST(SelfSampler, FiguresFromOneTickToTheNext) {
    SamplerFixture f;
    EXPECT_EQ(f.metrics->figures(), metrics::AgentFigures{});
    f.monitor->recent.insert(1, {});
    f.monitor->recent.insert(2, {});
    auto first = f.sampler->tick();
    EXPECT_EQ(first.rss_mb, 150.0);
    EXPECT_EQ(first.cpu_pct, 0.0F);  // no earlier reading to compare with
    EXPECT_EQ(first.packets_total, 1000u);
    EXPECT_EQ(first.packets_per_sec, 0.0);
    EXPECT_EQ(first.sampling_ratio, 10u);
    EXPECT_EQ(first.process_cache_size, 2u);
    EXPECT_EQ(f.metrics->figures(), first);

    // 1012 - 1000 = 12 packets over 5 s give the 2.4 expected below.
    f.packets += 12;
    f.ratio = 1;
    f.table->processes[77].resident = 1572864;  // 1.5 MiB
    auto second = f.sampler->tick();
    EXPECT_EQ(second.packets_per_sec, 2.4);  // over the nominal 5 s, whatever the real time between ticks
    EXPECT_EQ(second.packets_total, 1012u);
    EXPECT_EQ(second.rss_mb, 1.5);
    EXPECT_EQ(second.sampling_ratio, 1u);

    // The own process unreadable: CPU and memory 0, the rest still stored.
    f.table->processes.erase(77);
    // The rate still starts from the previous total of 1012: 5 packets over 5 s give 1.0, even
    // though the process reading fails.
    f.packets += 5;
    auto third = f.sampler->tick();
    EXPECT_EQ(third.rss_mb, 0.0);
    EXPECT_EQ(third.cpu_pct, 0.0F);
    EXPECT_EQ(third.packets_per_sec, 1.0);
}

// On the real /proc: the CPU share agrees with the process's own CPU clock over the same span, and
// the resident size agrees with statm.
TEST(SelfSampler, OwnProcessFiguresArePlausible) {
    auto cpu_now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    auto metrics = std::make_shared<metrics::AgentMetrics>();
    auto proc = std::make_shared<platform::linux_impl::ProcProcessTable>();
    SelfSampler sampler(metrics, std::make_shared<etw::EtwMonitor>(proc), proc);
    (void)sampler.tick();
    const auto wall0 = std::chrono::steady_clock::now();
    const auto cpu0 = cpu_now();
    // Busy until 300 ms of CPU are used, however loaded the machine is.
    volatile std::uint64_t spin = 0;
    // The CPU target gives the sampler a clear share to measure; the 20 s limit ends the loop on a
    // starved machine.
    while (cpu_now() - cpu0 < std::chrono::milliseconds(300) &&
           std::chrono::steady_clock::now() - wall0 < std::chrono::seconds(20)) {
        spin = spin + 1;
    }
    auto f = sampler.tick();
    // CPU time over wall time, so 100 means one full core: 300 ms used in 400 ms is 75, with a
    // tolerance of 27.5. The margin is wide because these clocks are not read at the same instants
    // as the sampler's.
    const double expected_pct = 100.0 * std::chrono::duration<double>(cpu_now() - cpu0).count() /
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_NEAR(f.cpu_pct, expected_pct, expected_pct * 0.3 + 5.0);
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts in pages, and its second field is the resident part: 2560 pages of 4096 bytes
    // are 10 MiB.
    const double expected = static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) /
                            1048576.0;
    EXPECT_NEAR(f.rss_mb, expected, expected * 0.2);
}

}  // namespace
}  // namespace corvantide::periodic
