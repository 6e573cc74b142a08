#include "baseline/baseline_store.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/switch_util.hpp"

namespace corvantide::baseline {
namespace {

using db::testing::integer;
using db::testing::TestDb;
using db::testing::text;

class BaselineLoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }

    void row(const std::string& values) {
        t.exec("INSERT INTO connection_baseline (process_name, dst_ip, dst_port, protocol, first_seen, last_seen, "
               "hit_count, binary_hash) VALUES (" + values + ")");
    }

    std::shared_ptr<BaselineStore> load() { return t.run(BaselineStore::load(t.db, worker_io.get_executor())); }

    TestDb t;
    // The worker's own executor, run by the tests that want it to work.
    boost::asio::io_context worker_io;
};

TEST_F(BaselineLoad, RowsBecomeEntriesByTheLoadRules) {
    row("'chrome.exe', '1.2.3.4', 443, 'TCP', '2026-01-01T10:00:00Z', '2026-01-05T10:00:00+02:00', 3, 'h1'");
    row("'chrome.exe', '5.6.7.8', 80, 'TCP', '2026-01-01T10:00:00.5+00:00', 'not a time', 'many', 'h2'");
    row("'sqlite.exe', '1.1.1.1', 53, 'UDP', '2026-01-01 10:00:00', '2026-01-01T10:00:00Z', 1, 'h3'");
    row("'neg.exe', '2.2.2.2', 1, 'TCP', '2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z', -5, ''");
    row("'a|b', '3.3.3.3', 1, 'TCP', '2026-01-01 10:00:00Z', '2026-01-01T10:00:00Z', 1, 'hp'");

    auto store = load();
    EXPECT_EQ(store->len(), 4u);
    auto& endpoints = *store->endpoints();
    auto first = endpoints.get("chrome.exe|1.2.3.4|443|TCP");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hit_count, 3u);
    EXPECT_EQ(core::rfc3339_json(first->last_seen), "2026-01-05T08:00:00Z");
    auto second = endpoints.get("chrome.exe|5.6.7.8|80|TCP");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->hit_count, 1u);
    EXPECT_EQ(second->last_seen, second->first_seen);
    EXPECT_FALSE(endpoints.contains("sqlite.exe|1.1.1.1|53|UDP"));  // no offset: left out
    auto neg = endpoints.get("neg.exe|2.2.2.2|1|TCP");
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->hit_count, 0u);
    EXPECT_EQ(neg->binary_hash, "");

    auto& hashes = *store->process_hashes();
    EXPECT_EQ(hashes.get("chrome.exe"), "h1");  // the first row's hash stays
    EXPECT_FALSE(hashes.contains("neg.exe"));
    EXPECT_FALSE(hashes.contains("sqlite.exe"));
    EXPECT_EQ(hashes.get("a"), "hp");  // keyed by the part before the first "|"
}

TEST_F(BaselineLoad, KeysWithPrefixMatchOnlyThatProcess) {
    row("'a', '', 1, 'TCP', '2026-01-01T10:00:00Z', '', 1, NULL");
    row("'a', '9.9.9.9', 2, 'TCP', '2026-01-01T10:00:00Z', '', 1, NULL");
    row("'ab', '9.9.9.9', 2, 'TCP', '2026-01-01T10:00:00Z', '', 1, NULL");
    row("'xa', '9.9.9.9', 2, 'TCP', '2026-01-01T10:00:00Z', '', 1, NULL");
    auto store = load();
    auto keys = store->keys_with_prefix("a|");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a|9.9.9.9|2|TCP", "a||1|TCP"}));
    EXPECT_TRUE(store->keys_with_prefix("zzz|").empty());
}

TEST_F(BaselineLoad, FailedQueryGivesAnEmptyStore) {
    t.exec("DROP TABLE connection_baseline");
    auto store = load();
    EXPECT_EQ(store->len(), 0u);
}

BaselineObservation observation(std::string dst, std::uint64_t bytes, std::optional<std::uint32_t> asn) {
    BaselineObservation o;
    o.process_name = "app.exe";
    o.dst_ip = std::move(dst);
    o.protocol = "TCP";
    o.dst_port = 443;
    o.bytes = bytes;
    o.asn = asn;
    return o;
}

TEST_F(BaselineLoad, WorkerWritesQueuedObservationsWhenTheStoreGoes) {
    auto store = load();
    ASSERT_TRUE(store->sender()->send(observation("1.1.1.1", 100, 64500)));
    ASSERT_TRUE(store->sender()->send(observation("1.1.1.1", 50, std::nullopt)));
    ASSERT_TRUE(store->sender()->send(observation("2.2.2.2", 7, std::nullopt)));
    store.reset();
    worker_io.run();

    auto rows = t.rows("SELECT dst_ip, hit_count, total_bytes, asn, binary_hash, first_seen FROM connection_baseline "
                       "ORDER BY dst_ip");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(text(rows[0][0]), "1.1.1.1");
    EXPECT_EQ(integer(rows[0][1]), 2);
    EXPECT_EQ(integer(rows[0][2]), 150);
    EXPECT_EQ(integer(rows[0][3]), 64500);  // an absent ASN keeps the stored one
    EXPECT_TRUE(rows[0][4].is_null());
    EXPECT_TRUE(core::parse_rfc3339(text(rows[0][5])).has_value());
    EXPECT_EQ(integer(rows[1][1]), 1);
}

// The 512th observation must start a write at once, not wait for the next 60 s tick.
TEST_F(BaselineLoad, FullBatchIsWrittenBeforeTheNextTick) {
    auto store = load();
    worker_io.poll();  // the worker starts, takes its immediate first tick and waits for the next
    for (int i = 0; i < static_cast<int>(kFlushBatch); ++i) {
        ASSERT_TRUE(store->sender()->send(observation("10.0.0." + std::to_string(i), 1, std::nullopt)));
    }
    std::size_t written = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written < kFlushBatch && std::chrono::steady_clock::now() < deadline) {
        worker_io.run_one_for(std::chrono::milliseconds(200));
        written = t.rows("SELECT dst_ip FROM connection_baseline").size();
    }
    EXPECT_EQ(written, kFlushBatch);
    store.reset();
    worker_io.run();
}

TEST_F(BaselineLoad, WorkerDropsObservationsWhileTheSwitchIsOff) {
    ASSERT_TRUE(t.run(db::testing::set_switch(*t.db, &models::StorageConfig::store_baseline, false)));
    auto store = load();
    ASSERT_TRUE(store->sender()->send(observation("1.1.1.1", 1, std::nullopt)));
    store.reset();
    worker_io.run();
    EXPECT_TRUE(t.rows("SELECT * FROM connection_baseline").empty());
}

}  // namespace
}  // namespace corvantide::baseline
