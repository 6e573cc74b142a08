/*
 * Feeds hand-built flow records through observe_flow into a baseline store and checks both what
 * the store holds in memory and what reaches the connection_baseline table. The fixture creates
 * the schema in a temporary database and loads the store on its own io_context. stored() releases
 * the store and runs that context before it reads the table, so checks on the store have to come
 * before it: the pointer is null afterwards.
 */
#include "capture/baseline_feed.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "baseline/baseline_store.hpp"
#include "capture/flow_table.hpp"
#include "db/db_test_util.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::capture {
namespace {

using db::testing::integer;
using db::testing::text;

TEST(BaselineFeed, ObservableDestinations) {
    for (const char* no : {"192.168.1.10", "10.1.2.3", "172.31.255.255", "169.254.1.1", "127.0.0.1", "224.0.0.251",
                           "255.255.255.255", "0.0.0.0", "::", "::1", "ff02::fb", "not an address", "8.8.8.8 "})
        EXPECT_FALSE(is_observable_destination(no)) << no;
    for (const char* yes : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "fe80::1", "fc00::1", "2001:db8::1", "172.15.0.1"})
        EXPECT_TRUE(is_observable_destination(yes)) << yes;
}

class BaselineFeedFlows : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
        store = t.run(baseline::BaselineStore::load(t.db, io.get_executor()));
    }

    // Each record carries 100 + 20 = 120 bytes, the unit behind the byte totals checked later.
    FlowRecord flow(std::string process, std::string exe, std::string dst = "203.0.113.7") {
        FlowRecord r;
        r.src_ip = "192.168.1.2";
        r.src_port = 50000;
        r.dst_ip = std::move(dst);
        r.dst_port = 443;
        r.process_name = std::move(process);
        r.exe_path = std::move(exe);
        r.bytes_sent = 100;
        r.bytes_recv = 20;
        return r;
    }

    std::string file(const std::string& name, const std::string& content) {
        const auto path = (t.dir.path() / name).string();
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before a caller hashes the path.
        std::ofstream(path) << content;
        return path;
    }

    // Lets the worker write what it holds and end.
    std::vector<db::Row> stored() {
        // run() returns only when the context has no work left, so the store has to be released
        // first.
        store.reset();
        io.run();
        return t.rows(
            "SELECT process_name, dst_ip, hit_count, total_bytes, binary_hash, asn, asn_org, country_code "
            "FROM connection_baseline "
            "ORDER BY process_name, dst_ip");
    }

    // Members are destroyed in reverse order: the store goes before the context whose executor it
    // was given, and the database goes last.
    db::testing::TestDb t;
    boost::asio::io_context io;
    std::shared_ptr<baseline::BaselineStore> store;
};

TEST_F(BaselineFeedFlows, OnlyNamedFlowsToPublicAddressesAreLearned) {
    observe_flow(flow("app", "", "192.168.1.10"), *store, nullptr);
    observe_flow(flow("app", "", "not an address"), *store, nullptr);
    observe_flow(flow("", "", "203.0.113.7"), *store, nullptr);
    EXPECT_EQ(store->len(), 0u);
    observe_flow(flow("app", "", "100.64.0.1"), *store, nullptr);
    EXPECT_TRUE(store->endpoints()->contains("app|100.64.0.1|443|TCP"));
}

TEST_F(BaselineFeedFlows, FlowWithoutExecutableIsLearnedWithoutADigest) {
    // Set beforehand to show that a flow with an empty path leaves a known digest alone.
    store->process_hashes()->insert("app", "known");
    // The fallback range tables stand in for the GeoIP files: 203.0.113.0/24.
    const threat_intel::GeoIp geo(
        nullptr, nullptr, nullptr,
        threat_intel::IpDb({{"NL", 0xCB007100, 0xCB0071FF}}, {{"Example Org", 0xCB007100, 0xCB0071FF, 64500}}));
    observe_flow(flow("app", ""), *store, &geo);
    observe_flow(flow("app", ""), *store, nullptr);
    EXPECT_EQ(store->process_hashes()->get("app"), "known");
    EXPECT_EQ(store->endpoints()->get("app|203.0.113.7|443|TCP")->hit_count, 2u);
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(integer(rows[0][2]), 2);
    // Two flows of 120 bytes each.
    EXPECT_EQ(integer(rows[0][3]), 240);
    // The digest known for the name is not copied into the row: this flow had no executable to
    // hash.
    EXPECT_TRUE(rows[0][4].is_null());
    EXPECT_EQ(integer(rows[0][5]), 64500);  // the second flow, without GeoIP, keeps the first's
    EXPECT_EQ(text(rows[0][6]), "Example Org");
    EXPECT_EQ(text(rows[0][7]), "NL");
}

TEST_F(BaselineFeedFlows, AnotherExecutableForTheSameNameStartsAfresh) {
    const auto one = file("one", "abc");
    const auto two = file("two", "def");
    observe_flow(flow("app", one, "203.0.113.7"), *store, nullptr);
    observe_flow(flow("app", one, "203.0.113.8"), *store, nullptr);
    observe_flow(flow("other", one, "203.0.113.8"), *store, nullptr);
    EXPECT_EQ(store->len(), 3u);
    // Three flows name the same path, so the cache holds a single digest.
    EXPECT_EQ(store->hash_cache()->size(), 1u);

    observe_flow(flow("app", two, "203.0.113.9"), *store, nullptr);
    // The digest for "app" changes with the second executable, which drops both of its old
    // destinations. "other" still runs the first one and keeps its entry.
    EXPECT_FALSE(store->endpoints()->contains("app|203.0.113.7|443|TCP"));
    EXPECT_FALSE(store->endpoints()->contains("app|203.0.113.8|443|TCP"));
    EXPECT_TRUE(store->endpoints()->contains("other|203.0.113.8|443|TCP"));
    const auto fresh = store->endpoints()->get("app|203.0.113.9|443|TCP");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->hit_count, 1u);
    EXPECT_EQ(fresh->binary_hash, store->executable_hash(two));
    EXPECT_EQ(store->process_hashes()->get("app"), store->executable_hash(two));

    auto rows = stored();
    std::vector<std::string> left;
    for (const auto& r : rows) left.push_back(text(r[0]) + " " + text(r[1]));
    // The reset's delete and the worker's writes run in either order; the other process stays.
    EXPECT_NE(std::find(left.begin(), left.end(), "other 203.0.113.8"), left.end());
}

}  // namespace
}  // namespace corvantide::capture
