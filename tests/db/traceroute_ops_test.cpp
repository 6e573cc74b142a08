/*
 * Checks the cached traceroute of a target and the choice of targets to trace. Routes go in
 * through store_traceroute_cache and come back through load_traceroute_cache, with a trigger or
 * the storage switch standing in the way of some writes. Target selection is fed by raw rows in
 * the connections table, narrowed by the query's own address filter, the caller's predicate and
 * the limit.
 */
#include "db/traceroute_ops.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::TestDb;
using testing::text;

// Gives each test its own database with the schema in place. An ASSERT failure in SetUp keeps the
// test body from running.
class TracerouteOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }
    // The temporary guard lives until the semicolon, so the write lock is released before the next
    // statement. try_write does not wait, so this relies on nobody else holding the lock.
    void set_store(bool on) { (*t.db->storage_config->try_write())->store_traceroutes = on; }
    // Reduces a stored route to its addresses, in the order loaded. A hop without an address shows
    // as "-". A failed load marks the test as failed and gives an empty list.
    std::vector<std::string> hop_ips(const std::string& target) {
        std::vector<std::string> out;
        auto route = t.run(load_traceroute_cache(*t.db, target));
        EXPECT_TRUE(route);
        if (route) {
            for (const auto& h : route->hops) out.push_back(h.hop_ip.value_or("-"));
        }
        return out;
    }
    TestDb t;
};

// Leaves the optional details unset, so comparing a loaded hop with one of these also checks that
// missing details stay missing.
models::TracerouteHop hop(int index, std::string ip) {
    models::TracerouteHop h;
    h.hop_index = index;
    h.hop_ip = std::move(ip);
    return h;
}

TEST_F(TracerouteOps, StoreReplacesTheRouteAndLoadGivesItInHopOrder) {
    models::TracerouteHop located = hop(1, "8.8.8.8");
    located.rtt_ms = 12.5;
    located.country_code = "US";
    located.asn = "15169";
    located.asn_org = "GOOGLE";
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "8.8.8.8", {hop(2, "a"), hop(3, "b"), hop(4, "c")})));
    // The hops are passed as 2, 1 and must come back as 1, 2. Hops 3 and 4 of the first store must
    // be gone, which leaves a size of 2 rather than 4.
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "8.8.8.8", {hop(2, "10.0.0.1"), located})));
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "1.1.1.1", {hop(1, "x")})));

    auto route = t.run(load_traceroute_cache(*t.db, "8.8.8.8"));
    ASSERT_TRUE(route) << route.error().message();
    ASSERT_EQ(route->hops.size(), 2U);
    EXPECT_EQ(route->hops[0], located);
    EXPECT_EQ(route->hops[1], hop(2, "10.0.0.1"));
    // SQLite's own form of the time.
    EXPECT_TRUE(core::parse_sqlite_datetime(route->cached_at)) << route->cached_at;

    // A target that was never stored is a successful load without hops, not an error.
    auto none = t.run(load_traceroute_cache(*t.db, "9.9.9.9"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->hops.empty());
    EXPECT_EQ(none->cached_at, "");
}

// A failure part-way used to leave the target with only its first hops, which were then served as a
// fresh route for a week.
TEST_F(TracerouteOps, AFailedStoreLeavesTheEarlierRouteWhole) {
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "8.8.8.8", {hop(1, "old1"), hop(2, "old2")})));
    // The trigger refuses just hop 3. Hops 1 and 2 of the new route are acceptable by themselves,
    // so they would show up below if the store were not a single unit.
    t.exec(
        "CREATE TRIGGER fail_third BEFORE INSERT ON traceroute_cache WHEN NEW.hop_index = 3 "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
    auto st = t.run(store_traceroute_cache(*t.db, "8.8.8.8", {hop(1, "new1"), hop(2, "new2"), hop(3, "new3")}));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("disk on fire"), std::string::npos);
    EXPECT_EQ(hop_ips("8.8.8.8"), (std::vector<std::string>{"old1", "old2"}));
}

TEST_F(TracerouteOps, WithTheSwitchOffNothingIsWritten) {
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "8.8.8.8", {hop(1, "old")})));
    set_store(false);
    // The store reports success yet neither replaces nor deletes the earlier route, and loading
    // still works with the switch off.
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "8.8.8.8", {hop(1, "new")})));
    ASSERT_TRUE(t.run(store_traceroute_cache(*t.db, "1.1.1.1", {hop(1, "new")})));
    EXPECT_EQ(hop_ips("8.8.8.8"), std::vector<std::string>{"old"});
    EXPECT_TRUE(hop_ips("1.1.1.1").empty());
}

TEST_F(TracerouteOps, TargetsLeaveOutPrivatePrefixesAndStopAtTheLimit) {
    std::string sql = "INSERT INTO connections (src_ip, dst_ip, protocol, started_at) VALUES ";
    const std::vector<std::string> dsts = {"10.1.1.1",   "192.168.0.9", "172.16.1.1", "127.0.0.1", "169.254.1.1",
                                           "FC00::1",    "fd12::1",     "FE80::1",    "fe80::2",   "",
                                           "172.20.1.1", "8.8.8.8",     "8.8.8.8",    "::1",       "100.64.0.1"};
    for (std::size_t i = 0; i < dsts.size(); ++i) {
        sql += (i ? ", " : "") + std::string("('198.18.0.1', '") + dsts[i] + "', 'TCP', 'now')";
    }
    // Destinations that are not text, here a NULL and a BLOB, must be left out too.
    t.exec(sql + ", ('198.18.0.1', NULL, 'TCP', 'now'), ('198.18.0.1', X'3432', 'TCP', 'now');");

    auto all = t.run(select_traceroute_targets(*t.db, 50, [](std::string_view) { return true; }));
    ASSERT_TRUE(all) << all.error().message();
    std::sort(all->begin(), all->end());
    EXPECT_EQ(*all, (std::vector<std::string>{"100.64.0.1", "172.20.1.1", "8.8.8.8", "::1"}));

    // The caller's own test does not use up the limit.
    auto one = t.run(select_traceroute_targets(*t.db, 1, [](std::string_view s) { return s == "8.8.8.8"; }));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{"8.8.8.8"});
}

TEST_F(TracerouteOps, AtMostTheLimitOfManyTargets) {
    std::string sql = "INSERT INTO connections (src_ip, dst_ip, protocol, started_at) VALUES ";
    for (int i = 0; i < 60; ++i) {
        sql += (i ? ", " : "") + std::string("('198.18.0.1', '8.8.4.") + std::to_string(i) + "', 'TCP', 'now')";
    }
    t.exec(sql + ";");
    auto targets = t.run(select_traceroute_targets(*t.db, 50, [](std::string_view) { return true; }));
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->size(), 50U);
}

}  // namespace
}  // namespace corvantide::db
