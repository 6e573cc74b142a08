#include "traceroute/traceroute_task.hpp"

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "db/db_test_util.hpp"
#include "db/traceroute_ops.hpp"
#include "platform/linux/traceroute_command.hpp"
#include "support/async_run.hpp"
#include "threat_intel/geoip.hpp"
#include "traceroute/stand_in_tool.hpp"
#include "traceroute/traceroute_runner.hpp"

namespace corvantide::traceroute {
namespace {

TEST(BackgroundTargets, LeavesOutAddressesThatAreNotPublic) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"8.8.8.8", true},
        {"198.18.1.2", true},
        {"172.15.255.255", true},
        {"172.32.0.1", true},
        {"100.63.255.255", true},
        {"100.128.0.1", true},
        {"2a00:1450::1", true},
        {"223.255.255.255", true},
        {"10.0.0.1", false},
        {"172.16.0.1", false},
        {"172.20.1.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"127.0.0.1", false},
        {"169.254.9.9", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"::1", false},
        {"fc00::1", false},
        {"FD00::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"ff02::1", false},
        {"example.com", false},
        {"-n", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_background_target(text), want) << text;
}

TEST(BackgroundTrace, TracesEachPublicDestinationAndCachesItsRoute) {
    db::testing::TestDb t;
    ASSERT_TRUE(t.run(t.db->init_schema()));
    t.exec(
        "INSERT INTO connections (src_ip, dst_ip, protocol, started_at) VALUES "
        "('198.18.0.1', '198.18.1.1', 'TCP', 'now'), ('198.18.0.1', '198.18.8.8', 'TCP', 'now'), "
        "('198.18.0.1', '198.18.1.2', 'TCP', 'now'), ('198.18.0.1', '198.18.1.1', 'TCP', 'now'), "
        "('198.18.0.1', '172.20.1.1', 'TCP', 'now'), ('198.18.0.1', '10.1.1.1', 'TCP', 'now'), "
        "('198.18.0.1', '::1', 'TCP', 'now');");
    testing::StandInTool tool;
    tool.release("198.18.1.1");
    tool.release("198.18.1.2");
    core::BlockingPool pool(4);
    TracerouteRunner runner(std::make_shared<platform::linux_impl::TracerouteCommand>(tool.path()), pool);
    auto geoip = std::make_shared<threat_intel::GeoIp>(nullptr, nullptr, nullptr, std::nullopt);

    test::run_async(trace_connection_targets(t.db, geoip, runner));

    // The one whose trace failed was no reason to skip the next.
    for (const std::string target : {"198.18.1.1", "198.18.1.2"}) {
        auto route = t.run(db::load_traceroute_cache(*t.db, target));
        ASSERT_TRUE(route);
        ASSERT_EQ(route->hops.size(), 2U) << target;
        EXPECT_EQ(route->hops[1].hop_ip, target);
        EXPECT_EQ(tool.runs(target), 1);
    }
    EXPECT_EQ(tool.runs("198.18.8.8"), 1);
    // A failed trace was still attempted once, but leaves no hops to read back.
    EXPECT_TRUE(t.run(db::load_traceroute_cache(*t.db, "198.18.8.8"))->hops.empty());
    for (const std::string skipped : {"172.20.1.1", "10.1.1.1", "::1"}) EXPECT_EQ(tool.runs(skipped), 0) << skipped;
}

}  // namespace
}  // namespace corvantide::traceroute
