/*
 * Checks how a capture is started and configured: which interface it runs on, which local
 * addresses it gets, how its analysis level is read and how many workers it uses. The start tests
 * go through start_with, which gives start_capture a made-up interface list and a run coroutine
 * that only records what it was handed. The Outcome carries that record and the final status. The
 * remaining tests call their function directly, without an event loop.
 */
#include "capture/capture_start.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_pool.hpp"
#include "core/broadcast.hpp"

namespace corvantide::capture {
namespace {

namespace asio = boost::asio;
using platform::IpAddress;
using platform::NetworkInterface;

// Flags given here replace the default, so a loopback has to pass kFlagUp as well. Each address
// must be a valid literal, since the parse result is dereferenced at once.
NetworkInterface iface(const char* name, std::vector<std::pair<const char*, std::uint8_t>> networks,
                       std::uint32_t flags = NetworkInterface::kFlagUp) {
    NetworkInterface f;
    f.name = name;
    f.flags = flags;
    for (auto [addr, prefix] : networks) f.networks.push_back({*IpAddress::parse(addr), prefix});
    return f;
}

// ran_on stays empty unless the run coroutine was entered, which tells a capture that never began
// from one that ran.
struct Outcome {
    core::Status status;
    std::optional<std::string> ran_on;
    LocalAddrs local;
};

// Runs start_capture until it completes; the statistics task it leaves running is stopped with the context.
Outcome start_with(std::vector<NetworkInterface> interfaces) {
    asio::io_context io;
    core::BlockingPool pool;
    auto [events, receiver] = core::Broadcast<models::WsEvent>::channel(16);
    CaptureContext ctx;
    ctx.events = events;
    ctx.app_traffic = std::make_shared<AppTrafficMap>();

    Outcome out;
    CapturePlatform os;
    os.list_interfaces = [interfaces] { return interfaces; };
    StartCaptureOptions options;
    options.run = [&out](NetworkInterface chosen, CaptureContext,
                         std::shared_ptr<const LocalAddrs> local) -> asio::awaitable<void> {
        out.ran_on = chosen.name;
        out.local = *local;
        co_return;
    };
    asio::co_spawn(io, start_capture(pool, std::move(ctx), std::move(os), std::move(options)),
                   [&](std::exception_ptr e, core::Status st) {
                       // Thrown again here, an exception from start_capture leaves through
                       // io.run() and fails the test instead of being lost.
                       if (e) std::rethrow_exception(e);
                       out.status = std::move(st);
                       io.stop();
                   });
    io.run();
    return out;
}

TEST(StartCapture, RunsOnTheChosenInterfaceWithOnlyItsAddresses) {
    const Outcome out = start_with(
        {iface("lo", {{"127.0.0.1", 8}}, NetworkInterface::kFlagUp | NetworkInterface::kFlagLoopback),
         iface("eth0", {{"169.254.10.20", 16}}),
         iface("eth1", {{"192.168.1.20", 24}, {"fe80::1", 64}, {"192.168.1.20", 24}})});
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.ran_on, "eth1");
    EXPECT_EQ(out.local, (LocalAddrs{*IpAddress::parse("192.168.1.20"), *IpAddress::parse("fe80::1")}));
}

TEST(StartCapture, WithoutAWatchableInterfaceEndsWithTheErrorAndNoCapture) {
    for (const auto& list :
         {std::vector<NetworkInterface>{},
          std::vector<NetworkInterface>{
              iface("lo", {{"127.0.0.1", 8}}, NetworkInterface::kFlagUp | NetworkInterface::kFlagLoopback)}}) {
        const Outcome out = start_with(list);
        ASSERT_FALSE(out.status);
        EXPECT_EQ(out.status.error().message(), "Aucune interface réseau trouvée (vérifiez que Npcap est installé)");
        EXPECT_FALSE(out.ran_on.has_value());
    }
}

TEST(CaptureContext, AnalysisLevelIsReadWithoutWaiting) {
    core::AsyncRwLock<models::ProfileConfig> profile;
    // The write guard is a temporary that ends with this statement, so the lock is free again for
    // the read below.
    profile.try_write().value()->analysis_level = models::AnalysisLevel::High;
    EXPECT_EQ(analysis_level_without_waiting(profile), models::AnalysisLevel::High);
    {
        auto writer = profile.try_write();
        ASSERT_TRUE(writer.has_value());
        (*writer)->analysis_level = models::AnalysisLevel::Low;
        // A writer holds the profile: the level counts as Medium rather than waiting.
        EXPECT_EQ(analysis_level_without_waiting(profile), models::AnalysisLevel::Medium);
    }
    EXPECT_EQ(analysis_level_without_waiting(profile), models::AnalysisLevel::Low);
}

// Without a text the count is the number of cores held between 1 and 4, so 0 cores give 1. A whole
// number from 1 to 16 is taken as it is, even above the cores (6 on 2 cores). A refused text falls
// back to the cores: "two" on 3 cores gives 3.
TEST(CaptureWorkersSetting, FollowsTheCoresUpToFourUnlessAValidCountIsGiven) {
    struct Case {
        std::optional<std::string> text;
        unsigned cores;
        std::size_t workers;
        bool refused;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 8, 4, false}, {std::nullopt, 2, 2, false}, {std::nullopt, 0, 1, false}, {"1", 8, 1, false},
        {"6", 2, 6, false},          {"16", 8, 16, false},        {"0", 8, 4, true},           {"17", 8, 4, true},
        {"two", 3, 3, true},         {"4 ", 8, 4, true},          {"-2", 8, 4, true},          {"", 8, 4, true},
    };
    for (const auto& c : cases) {
        const CaptureWorkersSetting s = capture_workers_setting(c.text, c.cores);
        EXPECT_EQ(s.workers, c.workers) << c.text.value_or("(unset)");
        EXPECT_EQ(!s.refused.empty(), c.refused) << c.text.value_or("(unset)");
    }
}

}  // namespace
}  // namespace corvantide::capture
