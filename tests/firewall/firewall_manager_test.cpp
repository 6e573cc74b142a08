/*
 * Exercises FirewallManager without touching a real ruleset, through its creation, its policies
 * map and the log lines it prints. A manager is built by running the create coroutine to
 * completion, with stdout captured around it where the start-up messages matter. The policy test
 * writes entries straight into the locked map and compares them with what list_policies returns.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async_rwlock.hpp"
#include "fakes/fake_firewall_backend.hpp"
#include "firewall/firewall_manager.hpp"
#include "models/settings.hpp"
#include "support/async_run.hpp"

namespace corvantide::firewall {
namespace {

using namespace std::chrono_literals;

models::ProfileHandle profile_with_firewall(bool enabled) {
    models::ProfileConfig profile;
    profile.firewall_enabled = enabled;
    return std::make_shared<core::AsyncRwLock<models::ProfileConfig>>(profile);
}

std::shared_ptr<FirewallManager> make_manager(bool firewall_enabled) {
    return test::run_async(FirewallManager::create(profile_with_firewall(firewall_enabled), {}));
}

// Sorting makes the comparison independent of the order of the list. Names compare by byte, so ""
// comes before "Svc.exe" and that before "svc.exe" ('S' is 0x53, 's' is 0x73). The ports inside an
// entry are not sorted and must match as stored.
std::vector<FirewallPolicy> by_process(std::vector<FirewallPolicy> policies) {
    std::sort(policies.begin(), policies.end(),
              [](const FirewallPolicy& a, const FirewallPolicy& b) { return a.process < b.process; });
    return policies;
}

TEST(FirewallManager, ResearchNoticeOnlyWhenTheFirewallIsOff) {
    for (bool enabled : {false, true}) {
        // Capturing has to begin before the manager is created, because the notice is expected
        // during creation.
        testing::internal::CaptureStdout();
        auto manager = make_manager(enabled);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string notice = "corvantide_agent::firewall: 🔓 Pare-feu désactivé (mode recherche)";
        const auto at = out.find(notice);
        if (enabled) {
            EXPECT_EQ(at, std::string::npos) << out;
        } else {
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.find("Pare-feu", at + notice.size()), std::string::npos) << "logged once: " << out;
        }
        auto policies = manager->policies.try_read();
        ASSERT_TRUE(policies);
        EXPECT_TRUE((*policies)->empty());
    }
}

TEST(FirewallManager, PolicyListCopiesEveryEntryWithItsPortsInOrder) {
    auto manager = make_manager(true);
    EXPECT_TRUE(test::run_async(manager->list_policies()).empty());

    // 2026-03-14 09:00 UTC; t2 lies 1.5 seconds later, so a listing that cut times to whole
    // seconds would fail.
    const core::SysNanos t1{std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}.time_since_epoch() + 9h};
    const core::SysNanos t2 = t1 + 1500ms;
    {
        // The enclosing braces drop the write guard before list_policies is run.
        auto map = manager->policies.try_write();
        ASSERT_TRUE(map);
        (**map)["svc.exe"] = {true, {443, 80, 8080}, t1};
        (**map)["Svc.exe"] = {false, {}, t2};
        (**map)[""] = {true, {22}, t2};
    }
    const std::vector<FirewallPolicy> expected = {
        {"", true, {22}, t2},
        {"Svc.exe", false, {}, t2},
        {"svc.exe", true, {443, 80, 8080}, t1},
    };
    EXPECT_EQ(by_process(test::run_async(manager->list_policies())), expected);

    // The list is a copy: changing the map afterwards leaves it alone.
    auto listed = test::run_async(manager->list_policies());
    (**manager->policies.try_write())["svc.exe"].allowed_ports.clear();
    // The map's "svc.exe" entry has just lost its ports, yet the list must still hold 443, 80 and
    // 8080.
    EXPECT_EQ(by_process(listed), expected);
}

TEST(FirewallManager, OneWarningAtStartWhenTheFirewallCannotBeReached) {
    for (bool reachable : {true, false}) {
        auto backend = std::make_shared<test::FakeFirewallBackend>();
        // Must be set before create, where the warning is expected.
        if (!reachable) backend->available = core::fail("Error: Operation not permitted");
        testing::internal::CaptureStdout();
        auto manager = test::run_async(FirewallManager::create(profile_with_firewall(true), {}, backend));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string warning =
            "corvantide_agent::firewall: ⚠️ Firewall unavailable, blocks and unblocks will fail: "
            "Error: Operation not permitted";
        const auto at = out.find(warning);
        if (reachable) {
            EXPECT_EQ(out.find("Firewall unavailable"), std::string::npos) << out;
        } else {
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.find("Firewall unavailable", at + warning.size()), std::string::npos) << out;
        }
        // An unreachable firewall is only a warning: creation must still give a manager.
        EXPECT_TRUE(manager);
    }
}

}  // namespace
}  // namespace corvantide::firewall
