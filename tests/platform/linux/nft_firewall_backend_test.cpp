#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "api/service_harness.hpp"
#include "core/broadcast.hpp"
#include "db/db_test_util.hpp"
#include "firewall/firewall_manager.hpp"
#include "firewall/windows_rules.hpp"
#include "models/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/linux/nft_firewall_backend.hpp"
#include "support/paths.hpp"

namespace corvantide {
namespace {

using platform::linux_impl::NftFirewallBackend;

NftFirewallBackend real_backend() { return NftFirewallBackend({NftFirewallBackend::default_program()}); }

// Runs `f` on a thread with a network namespace of its own, so that `nft` started from it sees a private,
// empty ruleset and the host's is never touched. Empty when that worked, else why not.
std::string in_private_netns(const std::function<void()>& f) {
    if (::geteuid() != 0) return "needs root for a network namespace";
    if (!platform::find_on_path("nft") && ::access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed";
    std::string failure;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare(CLONE_NEWNET) failed";
            return;
        }
        f();
    });
    t.join();
    return failure;
}

std::string nft_text(std::vector<std::string> args) {
    args.insert(args.begin(), NftFirewallBackend::default_program());
    auto r = platform::run_child(args);
    return r ? r->output + r->error_output : r.error().message();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(NftFirewallBackend, RulesRoundTripThroughTheTable) {
    const std::string skipped = in_private_netns([] {
        auto b = real_backend();
        ASSERT_TRUE(b.check_available());
        // Nothing yet: no table, no rule, and deleting is still a success.
        EXPECT_TRUE(firewall::list_windows_rules(b)->empty());
        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-IP-198.18.0.2"));
        EXPECT_FALSE(firewall::firewall_status(b).enabled);

        ASSERT_TRUE(firewall::block_address(b, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2"));
        ASSERT_TRUE(firewall::block_address(b, "Corvantide-Block-IP-2001:db8::/32", "2001:db8::/32"));
        ASSERT_TRUE(firewall::block_program_path(b, "Corvantide-Block-Program-curl", "/usr/bin/curl"));
        // Again: the rule is replaced, never doubled.
        ASSERT_TRUE(firewall::block_address(b, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2"));

        const auto rules = firewall::list_windows_rules(b);
        ASSERT_TRUE(rules);
        const std::vector<firewall::WindowsFirewallRule> expected{
            {"Corvantide-Block-IP-2001:db8::/32", "out", "block", true, "ip", "2001:db8::/32"},
            {"Corvantide-Block-IP-198.18.0.2", "out", "block", true, "ip", "198.18.0.2"},
            // Recorded, listed and removable, but not enforced.
            {"Corvantide-Block-Program-curl", "out", "block", false, "program", "curl"},
        };
        EXPECT_EQ(*rules, expected);

        const std::string table = nft_text({"list", "table", "inet", "corvantide"});
        EXPECT_EQ(count_of(table, "comment \"Corvantide-Block-IP-198.18.0.2\""), 1u) << table;
        EXPECT_NE(table.find("oifname != \"lo\" ip daddr 198.18.0.2 drop"), std::string::npos) << table;
        EXPECT_NE(table.find("oifname != \"lo\" ip6 daddr 2001:db8::/32 drop"), std::string::npos) << table;
        EXPECT_NE(table.find("hook output priority filter; policy accept;"), std::string::npos) << table;

        const auto status = firewall::firewall_status(b);
        EXPECT_TRUE(status.enabled);
        ASSERT_EQ(status.profiles.size(), 1u);
        EXPECT_EQ(status.corvantide_rules_count, 3u);

        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-IP-198.18.0.2"));
        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-IP-198.18.0.2"));
        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-Program-curl"));
        EXPECT_EQ(firewall::list_windows_rules(b)->size(), 1u);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NftFirewallBackend, AReplacementThatCannotBeMadeLeavesTheOlderRule) {
    const std::string skipped = in_private_netns([] {
        auto b = real_backend();
        const std::string name = "Corvantide-Block-IP-198.18.0.2";
        ASSERT_TRUE(firewall::block_address(b, name, "198.18.0.2"));
        // Text the firewall module never hands on: not an address, or not in its canonical form. nftables
        // would try to resolve the first as a host name.
        for (const std::string bad : {"1.2.3.4 ; flush ruleset", "10.0.0.1/8", "010.0.0.1", "0.0.0.0/0", "::/0",
                                      "198.18.0.2/08", "2001:DB8::1"}) {
            SCOPED_TRACE(bad);
            const auto st = firewall::block_address(b, name, bad);
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().message().starts_with("netsh block failed:")) << st.error().message();
            const auto rules = firewall::list_windows_rules(b);
            ASSERT_EQ(rules->size(), 1u);
            EXPECT_EQ(rules->front().target_value, "198.18.0.2");
        }
        // A name nftables cannot keep whole in a comment is refused the same way.
        const auto long_name = firewall::block_program_path(b, "Corvantide-Block-Program-" + std::string(120, 'a'), "/x");
        EXPECT_FALSE(long_name);
        EXPECT_EQ(firewall::list_windows_rules(b)->size(), 1u);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NftFirewallBackend, ViewsAndDeleteAllReadTheRealTableAndLeaveOtherTablesAlone) {
    const std::string skipped = in_private_netns([] {
        ASSERT_EQ(nft_text({"add", "table", "inet", "other"}), "");
        ASSERT_EQ(nft_text({"add", "chain", "inet", "other", "c"}), "");
        ASSERT_EQ(nft_text({"add", "rule", "inet", "other", "c", "counter"}), "");

        db::testing::TestDb db;
        ASSERT_TRUE(db.run(db.db->init_schema()));
        auto [events, receiver] = core::Broadcast<models::WsEvent>::channel(4);
        auto backend = std::make_shared<NftFirewallBackend>(NftFirewallBackend::Options{NftFirewallBackend::default_program()});
        state::AppState app;
        app.db = db.db;
        app.firewall = std::make_shared<firewall::FirewallManager>(
            std::make_shared<core::AsyncRwLock<models::ProfileConfig>>(), nullptr, events, backend);
        api::ApiService service(app, api::build_router(), [](const api::Request&) { return api::Response::empty(404); });
        auto call = [&](api::Method m, const std::string& path, const std::string& body = {}) {
            return api::testing::run(service,
                                     api::testing::make_request(m, path, {{"Host", "127.0.0.1:7878"},
                                                                          {"Content-Type", "application/json"}}),
                                     body);
        };
        ASSERT_EQ(call(api::Method::Post, "/api/firewall/block-ip", R"({"ip":"198.18.0.9"})").status, 200);
        ASSERT_EQ(call(api::Method::Post, "/api/firewall/block-program", R"({"exe_path":"/usr/bin/nc"})").status, 200);
        const std::string rules = call(api::Method::Get, "/api/firewall/rules").body;
        EXPECT_NE(rules.find(R"("os_rules":[{"action":"block","direction":"out","enabled":true,"name":"Corvantide-Block-IP-198.18.0.9","target_type":"ip","target_value":"198.18.0.9"},{"action":"block","direction":"out","enabled":false,"name":"Corvantide-Block-Program-nc","target_type":"program","target_value":"nc"}],"os_rules_count":2})"),
                  std::string::npos)
            << rules;
        EXPECT_EQ(call(api::Method::Get, "/api/firewall/status").body,
                  R"({"corvantide_rules_count":2,"enabled":true,"profiles":[{"default_inbound":"Allow","default_outbound":"Allow","enabled":true,"name":"nftables inet corvantide"}]})");

        EXPECT_EQ(call(api::Method::Post, "/api/firewall/delete-all").body, R"({"deleted":2,"status":"ok"})");
        const std::string ours = nft_text({"-j", "list", "table", "inet", "corvantide"});
        EXPECT_EQ(ours.find("\"rule\""), std::string::npos) << ours;
        const std::string theirs = nft_text({"list", "table", "inet", "other"});
        EXPECT_NE(theirs.find("counter"), std::string::npos) << theirs;
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The tool missing, refusing (no permission) or hanging: every call fails with the answers the
// firewall module gives, and nothing waits past the time-out.
TEST(NftFirewallBackend, MissingRefusingOrHangingTool) {
    test::TempDir dir;
    auto script = [&](const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };

    NftFirewallBackend missing({(dir.path() / "absent-nft").string()});
    EXPECT_FALSE(missing.check_available());
    const auto spawn = firewall::block_address(missing, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2");
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error().message(), "Failed to spawn netsh");
    EXPECT_FALSE(spawn.error().causes().empty());
    EXPECT_EQ(firewall::list_windows_rules(missing).error().message(), "Failed to spawn powershell");

    NftFirewallBackend refusing({script("nft", "echo 'Error: Operation not permitted' >&2; exit 1")});
    const auto available = refusing.check_available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error().message(), "Error: Operation not permitted");
    const auto blocked = firewall::block_address(refusing, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "netsh block failed:  Error: Operation not permitted");
    EXPECT_EQ(firewall::delete_windows_rule(refusing, "Corvantide-Block-IP-198.18.0.2").error().message(),
              "delete rule failed:  Error: Operation not permitted");
    EXPECT_TRUE(firewall::list_windows_rules(refusing)->empty());
    EXPECT_EQ(firewall::firewall_status(refusing), firewall::FirewallStatus{});

    NftFirewallBackend hanging({script("nft-slow", "exec sleep 30"), std::chrono::milliseconds(200)});
    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = firewall::block_address(hanging, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "netsh block failed:  nft did not finish within 200 ms");
}

}  // namespace
}  // namespace corvantide
