/*
 * Drives the firewall functions against the nftables backend, both directly and through the HTTP
 * API. Tests that need the real `nft` run their body through in_private_netns, on a thread whose
 * network namespace starts with no rules and takes its ruleset with it when it ends. They read the
 * table back twice, through the backend's own listing and through nft_text, so that a mistake in
 * the backend's reading cannot hide one in its writing. Failures, time-outs and overlap are tested
 * with small shell scripts in place of `nft`, which need neither root nor nftables.
 */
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

// Only the program is given; the time limit, the second option, keeps its default.
NftFirewallBackend real_backend() { return NftFirewallBackend({NftFirewallBackend::default_program()}); }

// Runs `f` on a thread with a network namespace of its own, so that `nft` started from it sees a private,
// empty ruleset and the host's is never touched. Empty when that worked, else why not.
std::string in_private_netns(const std::function<void()>& f) {
    if (::geteuid() != 0) return "needs root for a network namespace";
    // The fixed path is tried as well because the PATH of a root shell may leave out the sbin
    // directories.
    if (!platform::find_on_path("nft") && ::access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed";
    std::string failure;
    // unshare moves only the calling thread, so the rest of the test program stays in the host's
    // network. Processes and threads started from this one inherit the new namespace, which is how
    // `nft` comes to see it.
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare(CLONE_NEWNET) failed";
            return;
        }
        // A fatal assertion inside `f` returns from `f` alone. Its failure is still recorded and
        // the string stays empty, so the caller reports a failed test and not a skipped one.
        f();
    });
    // `failure` and `f` are captured by reference, so the thread has to end before the string is
    // read and returned.
    t.join();
    return failure;
}

// Standard output and standard error are joined and the exit status is left out. A successful
// change prints nothing, so callers compare with "" and see the tool's complaint when it differs.
std::string nft_text(std::vector<std::string> args) {
    args.insert(args.begin(), NftFirewallBackend::default_program());
    auto r = platform::run_child(args);
    return r ? r->output + r->error_output : r.error().message();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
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
        // The unblock has the result the caller wants, no such rule, so a missing table is no
        // error.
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
        // The listing could merge two rules of one name; the table itself shows whether the second
        // block left a double.
        EXPECT_EQ(count_of(table, "comment \"Corvantide-Block-IP-198.18.0.2\""), 1u) << table;
        // Loopback is left out of the match, so a block never cuts traffic that stays on this
        // machine.
        EXPECT_NE(table.find("oifname != \"lo\" ip daddr 198.18.0.2 drop"), std::string::npos) << table;
        EXPECT_NE(table.find("oifname != \"lo\" ip6 daddr 2001:db8::/32 drop"), std::string::npos) << table;
        // The chain accepts by default: only traffic that a rule names is dropped.
        EXPECT_NE(table.find("hook output priority filter; policy accept;"), std::string::npos) << table;

        const auto status = firewall::firewall_status(b);
        EXPECT_TRUE(status.enabled);
        ASSERT_EQ(status.profiles.size(), 1u);
        // The count takes in the program rule, although that one is not enforced.
        EXPECT_EQ(status.corvantide_rules_count, 3u);

        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-IP-198.18.0.2"));
        // Deleting a second time has to succeed as well, now with the table present and only the
        // rule gone.
        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-IP-198.18.0.2"));
        EXPECT_TRUE(firewall::delete_windows_rule(b, "Corvantide-Block-Program-curl"));
        EXPECT_EQ(firewall::list_windows_rules(b)->size(), 1u);
    });
    // The skip is made here and not in the thread because GTEST_SKIP returns only from the
    // function it stands in.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NftFirewallBackend, AReplacementThatCannotBeMadeLeavesTheOlderRule) {
    const std::string skipped = in_private_netns([] {
        auto b = real_backend();
        const std::string name = "Corvantide-Block-IP-198.18.0.2";
        // The rule that every refused replacement below must leave in place.
        ASSERT_TRUE(firewall::block_address(b, name, "198.18.0.2"));
        // Text the firewall module never hands on: not an address, or not in its canonical form. nftables
        // would try to resolve the first as a host name.
        for (const std::string bad : {"1.2.3.4 ; flush ruleset", "10.0.0.1/8", "010.0.0.1", "0.0.0.0/0", "::/0",
                                      "198.18.0.2/08", "2001:DB8::1"}) {
            SCOPED_TRACE(bad);
            const auto st = firewall::block_address(b, name, bad);
            ASSERT_FALSE(st);
            // The message names netsh whatever the backend is, and callers see the same prefix as
            // when the tool itself refuses.
            EXPECT_TRUE(st.error().message().starts_with("netsh block failed:")) << st.error().message();
            // The old rule may only go together with the arrival of the new one. If it were
            // deleted first, a refused replacement would leave the address unblocked.
            const auto rules = firewall::list_windows_rules(b);
            ASSERT_EQ(rules->size(), 1u);
            EXPECT_EQ(rules->front().target_value, "198.18.0.2");
        }
        // A name nftables cannot keep whole in a comment is refused the same way.
        const auto long_name = firewall::block_program_path(b, "Corvantide-Block-Program-" + std::string(120, 'a'),
                                                            "/x");
        // The name is 25 + 120 = 145 characters long. The one rule still listed is the address
        // rule from the start.
        EXPECT_FALSE(long_name);
        EXPECT_EQ(firewall::list_windows_rules(b)->size(), 1u);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NftFirewallBackend, ViewsAndDeleteAllReadTheRealTableAndLeaveOtherTablesAlone) {
    const std::string skipped = in_private_netns([] {
        // A table that is not the agent's, with one rule in it, to show at the end that deleting
        // everything stays within the agent's own table.
        ASSERT_EQ(nft_text({"add", "table", "inet", "other"}), "");
        ASSERT_EQ(nft_text({"add", "chain", "inet", "other", "c"}), "");
        ASSERT_EQ(nft_text({"add", "rule", "inet", "other", "c", "counter"}), "");

        db::testing::TestDb db;
        ASSERT_TRUE(db.run(db.db->init_schema()));
        auto [events, receiver] = core::Broadcast<models::WsEvent>::channel(4);
        auto backend = std::make_shared<NftFirewallBackend>(
            NftFirewallBackend::Options{NftFirewallBackend::default_program()});
        state::AppState app;
        app.db = db.db;
        app.firewall = std::make_shared<firewall::FirewallManager>(
            std::make_shared<core::AsyncRwLock<models::ProfileConfig>>(), events, backend);
        api::ApiService service(app, api::build_router(),
                                [](const api::Request&) { return api::Response::empty(404); });
        // The service is built and called inside the private namespace, so the `nft` it starts and
        // the one nft_text starts look at the same ruleset.
        auto call = [&](api::Method m, const std::string& path, const std::string& body = {}) {
            return api::testing::run(
                service,
                api::testing::make_request(m, path, {{"Host", "127.0.0.1:7878"}, {"Content-Type", "application/json"}}),
                body);
        };
        ASSERT_EQ(call(api::Method::Post, "/api/firewall/block-ip", R"({"ip":"198.18.0.9"})").status, 200);
        ASSERT_EQ(call(api::Method::Post, "/api/firewall/block-program", R"({"exe_path":"/usr/bin/nc"})").status, 200);
        const std::string rules = call(api::Method::Get, "/api/firewall/rules").body;
        // Compared as literal text, so key order and spacing count. The program rule is listed
        // with "enabled" false, yet it is part of the count of 2.
        EXPECT_NE(
            rules.find(
                R"("os_rules":[{"action":"block","direction":"out","enabled":true,"name":"Corvantide-Block-IP-198.18.0.9","target_type":"ip","target_value":"198.18.0.9"},{"action":"block","direction":"out","enabled":false,"name":"Corvantide-Block-Program-nc","target_type":"program","target_value":"nc"}],"os_rules_count":2})"),
            std::string::npos)
            << rules;
        // The single profile stands for the agent's table; its outbound default of Allow matches
        // the accept policy of the output chain.
        EXPECT_EQ(
            call(api::Method::Get, "/api/firewall/status").body,
            R"({"corvantide_rules_count":2,"enabled":true,"profiles":[{"default_inbound":"Allow","default_outbound":"Allow","enabled":true,"name":"nftables inet corvantide"}]})");

        // Both rules count as deleted, the one that was only recorded included.
        EXPECT_EQ(call(api::Method::Post, "/api/firewall/delete-all").body, R"({"deleted":2,"status":"ok"})");
        // In the JSON form each rule is an object under the key "rule", so its absence shows that
        // none is left under whatever name. The table and its chains may stay.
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
        // The stream is a temporary that closes at the end of this statement. Linux refuses to
        // execute a file that is still open for writing, so the script has to be closed before it
        // is run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };

    // Nothing is created at this path, so starting the tool itself fails.
    NftFirewallBackend missing({(dir.path() / "absent-nft").string()});
    EXPECT_FALSE(missing.check_available());
    const auto spawn = firewall::block_address(missing, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2");
    ASSERT_FALSE(spawn);
    // The top message is fixed text of the firewall module, with netsh for a block and powershell
    // for a listing; what really went wrong is in the causes.
    EXPECT_EQ(spawn.error().message(), "Failed to spawn netsh");
    EXPECT_FALSE(spawn.error().causes().empty());
    EXPECT_EQ(firewall::list_windows_rules(missing).error().message(), "Failed to spawn powershell");

    // This tool starts and then fails, which is a different path from one that cannot be started:
    // the error text now comes from its standard error.
    NftFirewallBackend refusing({script("nft", "echo 'Error: Operation not permitted' >&2; exit 1")});
    const auto available = refusing.check_available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error().message(), "Error: Operation not permitted");
    const auto blocked = firewall::block_address(refusing, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2");
    ASSERT_FALSE(blocked);
    // The script prints nothing on standard output. The two spaces after the colon are part of the
    // expected text, here and in the delete and time-out messages.
    EXPECT_EQ(blocked.error().message(), "netsh block failed:  Error: Operation not permitted");
    EXPECT_EQ(firewall::delete_windows_rule(refusing, "Corvantide-Block-IP-198.18.0.2").error().message(),
              "delete rule failed:  Error: Operation not permitted");
    // A tool that ran and refused gives an empty list and a default status, while the missing tool
    // above makes the listing an error.
    EXPECT_TRUE(firewall::list_windows_rules(refusing)->empty());
    EXPECT_EQ(firewall::firewall_status(refusing), firewall::FirewallStatus{});

    // With exec the shell becomes the sleep itself, so ending that one process leaves no sleeper
    // behind that could hold the output open.
    NftFirewallBackend hanging({script("nft-slow", "exec sleep 30"), std::chrono::milliseconds(200)});
    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = firewall::block_address(hanging, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2");
    // The bound is far above the 200 ms limit, for slow machines, and far below the 30 s sleep, so
    // waiting for the tool to finish would still fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "netsh block failed:  nft did not finish within 200 ms");
}

// Calls at the same moment run their own `nft` side by side: each stand-in run waits until all four have
// started (or until a limit far past one run), so with the calls queued behind each other the first
// run would end before the second began.
TEST(NftFirewallBackend, ConcurrentCallsRunTheirOwnToolsSideBySide) {
    test::TempDir dir;
    const auto log = dir.path() / "runs";
    const auto tool = dir.path() / "nft";
    // Each run appends "start", waits for four starts or for 100 rounds of 0.1 s (about 10 s),
    // appends "end" and exits with an error. Appending keeps the runs from overwriting each
    // other's lines. The closing error is one that the listing answers with an empty list, so the
    // calls still succeed.
    std::ofstream(tool)
        << "#!/bin/sh\n"
           "log=\""
        << log.string()
        << "\"\n"
           "echo start >> \"$log\"\n"
           "i=0\n"
           "while [ \"$(grep -c start \"$log\")\" -lt 4 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
           "echo end >> \"$log\"\n"
           "echo 'Error: No such file or directory' >&2\n"
           "exit 1\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    NftFirewallBackend backend({tool.string()});

    // Each call gets an element of its own to write to. The vector is not resized afterwards, so
    // the references held by the threads stay valid and no lock is needed.
    std::vector<core::Result<std::vector<firewall::WindowsFirewallRule>>> listed(
        4, std::vector<firewall::WindowsFirewallRule>{});
    {
        // The jthreads join when this block ends, which is what makes it right to read the results
        // and the log after it.
        std::vector<std::jthread> calls;
        for (auto& result : listed) calls.emplace_back([&] { result = firewall::list_windows_rules(backend); });
    }
    for (const auto& result : listed) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(result->empty());
    }
    std::ifstream in(log);
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    // Four runs of two lines each: a listing starts the tool exactly once.
    ASSERT_EQ(runs.size(), 8u);
    const auto first_end = std::find(runs.begin(), runs.end(), "end");
    // Four starts must come before the first end. With calls made one after another, the first run
    // would give up waiting and write its end after a single start.
    EXPECT_EQ(std::count(runs.begin(), first_end, "start"), 4) << "the calls waited for each other";
}

// Blocks of four addresses, unblocks of a fifth and listings, all at the same moment: each address ends
// up with exactly one rule and the fifth with none, whatever order nftables took the transactions in.
TEST(NftFirewallBackend, ConcurrentChangesOfDifferentRulesAllHold) {
    const std::string skipped = in_private_netns([] {
        auto b = real_backend();
        const std::string gone = "Corvantide-Block-IP-198.18.3.9";
        // The rule has to exist before the threads start, so that the deletions have something to
        // remove while the blocks are going on.
        ASSERT_TRUE(firewall::block_address(b, gone, "198.18.3.9"));
        const std::vector<std::string> addresses = {"198.18.3.1", "198.18.3.2", "198.18.3.3", "198.18.3.4"};
        // Slots 0 to 3 hold the blocks, 4 to 7 the deletions and 8 to 11 the listings. Each thread
        // writes only its own slot.
        std::vector<core::Status> done(12);
        {
            std::vector<std::jthread> calls;
            for (std::size_t i = 0; i < 4; ++i) {
                // `i` is captured by value because the loop moves on while the thread runs.
                // Threads started here inherit the private namespace, so their `nft` works on this
                // ruleset too.
                calls.emplace_back([&, i] {
                    done[i] = firewall::block_address(b, "Corvantide-Block-IP-" + addresses[i], addresses[i]);
                });
                // Four calls delete the same rule at once. Those that find it already gone must
                // succeed as well.
                calls.emplace_back([&, i] { done[4 + i] = firewall::delete_windows_rule(b, gone); });
                calls.emplace_back([&, i] {
                    auto listed = firewall::list_windows_rules(b);
                    // What a listing shows depends on the moment it runs, so only its success is
                    // kept.
                    done[8 + i] = listed ? core::Status{} : core::Status(std::unexpected(listed.error()));
                });
            }
        }
        for (const auto& st : done) EXPECT_TRUE(st) << st.error().message();
        const std::string table = nft_text({"list", "table", "inet", "corvantide"});
        // The closing quote is part of the text searched for, so an address is not counted where
        // it only begins a longer one.
        for (const auto& address : addresses) {
            EXPECT_EQ(count_of(table, "comment \"Corvantide-Block-IP-" + address + "\""), 1u) << address << "\n"
                                                                                              << table;
        }
        EXPECT_EQ(count_of(table, "198.18.3.9"), 0u) << table;
        EXPECT_EQ(firewall::list_windows_rules(b)->size(), 4u);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Rules someone adds to the agent's table by hand are listed as what they are: the hook that traffic
// reaches them from gives the direction, their verdict the action, and a chain nothing reaches makes
// them disabled.
TEST(NftFirewallBackend, RulesAddedByHandAreListedFromTheRulesThemselves) {
    const std::string skipped = in_private_netns([] {
        auto b = real_backend();
        // This block also creates the agent's table and its output chain, which the rules added by
        // hand below build on.
        ASSERT_TRUE(firewall::block_address(b, "Corvantide-Block-IP-198.18.0.2", "198.18.0.2"));
        // The order matters to `nft`: a chain has to exist before a rule is added to it or jumps
        // to it. Rule comments carry their own quotes because `nft` parses its arguments as one
        // text.
        const std::vector<std::vector<std::string>> added = {
            {"add", "chain", "inet", "corvantide", "input", "{ type filter hook input priority 0; policy accept; }"},
            {"add", "chain", "inet", "corvantide", "checked"},
            {"add", "chain", "inet", "corvantide", "idle"},
            {"add", "rule", "inet", "corvantide", "input", "ip", "saddr", "198.18.5.5", "drop", "comment",
             "\"Corvantide-Manual-In\""},
            {"add", "rule", "inet", "corvantide", "input", "jump", "checked"},
            {"add", "rule", "inet", "corvantide", "checked", "tcp", "dport", "23", "reject", "comment",
             "\"Corvantide-Jumped\""},
            {"add", "rule", "inet", "corvantide", "output", "ip", "daddr", "198.18.6.6", "counter", "accept", "comment",
             "\"Corvantide-Allow-Out\""},
            {"add", "rule", "inet", "corvantide", "idle", "ip", "daddr", "198.18.7.7", "accept", "comment",
             "\"Corvantide-Idle\""},
        };
        // Element 4 is the chain name in every one of these commands, so a failure tells which
        // chain it was for.
        for (const auto& args : added) ASSERT_EQ(nft_text(args), "") << args[4];

        const auto rules = firewall::list_windows_rules(b);
        ASSERT_TRUE(rules);
        // "Corvantide-Jumped" sits in a chain without a hook and takes "in" from the input chain
        // that jumps to it; its reject counts as a block. Nothing leads to the idle chain, so its
        // rule is disabled and its direction falls back to "out". The target fields stay empty for
        // names that are not the agent's own block names, and the bare jump rule, which has no
        // comment, is not listed at all.
        const std::vector<firewall::WindowsFirewallRule> expected{
            {"Corvantide-Block-IP-198.18.0.2", "out", "block", true, "ip", "198.18.0.2"},
            {"Corvantide-Allow-Out", "out", "allow", true, "", ""},
            {"Corvantide-Manual-In", "in", "block", true, "", ""},
            {"Corvantide-Jumped", "in", "block", true, "", ""},
            {"Corvantide-Idle", "out", "allow", false, "", ""},
        };
        // Sorted by name, since the order in which the chains are listed is not what this test is
        // about.
        auto sorted = [](std::vector<firewall::WindowsFirewallRule> v) {
            std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
            return v;
        };
        EXPECT_EQ(sorted(*rules), sorted(expected));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// An IPv4-mapped IPv6 address is blocked, named, recorded and answered as the IPv4 address, and
// unblocked the same way: an IPv6 rule for it would never see the IPv4 traffic it names.
TEST(NftFirewallBackend, AMappedAddressIsBlockedAsTheIpv4Address) {
    const std::string skipped = in_private_netns([] {
        db::testing::TestDb db;
        ASSERT_TRUE(db.run(db.db->init_schema()));
        auto [events, receiver] = core::Broadcast<models::WsEvent>::channel(4);
        auto backend = std::make_shared<NftFirewallBackend>(
            NftFirewallBackend::Options{NftFirewallBackend::default_program()});
        state::AppState app;
        app.db = db.db;
        app.firewall = std::make_shared<firewall::FirewallManager>(
            std::make_shared<core::AsyncRwLock<models::ProfileConfig>>(), events, backend);
        api::ApiService service(app, api::build_router(),
                                [](const api::Request&) { return api::Response::empty(404); });
        auto call = [&](api::Method m, const std::string& path, const std::string& body = {}) {
            return api::testing::run(
                service,
                api::testing::make_request(m, path, {{"Host", "127.0.0.1:7878"}, {"Content-Type", "application/json"}}),
                body);
        };
        // The mapped form carries the IPv4 address in its last 32 bits, here 198.18.77.1.
        const auto blocked = call(api::Method::Post, "/api/firewall/block-ip", R"({"ip":"::ffff:198.18.77.1"})");
        ASSERT_EQ(blocked.status, 200) << blocked.body;
        EXPECT_EQ(blocked.body, R"({"action":"blocked","ip":"198.18.77.1","status":"ok"})");
        const std::string table = nft_text({"list", "table", "inet", "corvantide"});
        EXPECT_NE(table.find("ip daddr 198.18.77.1 drop comment \"Corvantide-Block-IP-198.18.77.1\""),
                  std::string::npos)
            << table;
        // The drop rule has to match IPv4 packets, so no IPv6 match may appear beside it.
        EXPECT_EQ(table.find("ip6 daddr"), std::string::npos) << table;
        const std::string rules = call(api::Method::Get, "/api/firewall/rules").body;
        EXPECT_NE(rules.find(R"("target_type":"ip","target_value":"198.18.77.1")"), std::string::npos) << rules;
        // Neither the recorded history nor the listed rules may keep the mapped spelling, whose
        // "ffff" would show up here.
        EXPECT_EQ(rules.find("ffff"), std::string::npos) << rules;

        // Upper case this time. The rule is found by its name, so the unblock must arrive at the
        // same IPv4 text as the block did, however the address is written.
        const auto unblocked = call(api::Method::Post, "/api/firewall/unblock-ip", R"({"ip":"::FFFF:198.18.77.1"})");
        ASSERT_EQ(unblocked.status, 200) << unblocked.body;
        EXPECT_EQ(unblocked.body, R"({"action":"unblocked","ip":"198.18.77.1","status":"ok"})");
        // The address would appear in both the match and the comment of the rule, so finding it
        // nowhere shows that the whole rule is gone.
        EXPECT_EQ(nft_text({"list", "table", "inet", "corvantide"}).find("198.18.77.1"), std::string::npos);
        const std::string history = call(api::Method::Get, "/api/firewall/rules").body;
        // A block still in force has a null "removed_at"; the unblock must also close the entry
        // that the block recorded.
        EXPECT_EQ(history.find("\"removed_at\":null"), std::string::npos) << history;
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace corvantide
