/*
 * Checks the baseline of known connections in its two forms: the in-memory maps that answer
 * lookups, and the connection_baseline table that a worker fills from a queue. Rows are loaded
 * into the maps at start; afterwards observe() and check_binary() change the maps, while sender()
 * hands observations to the worker for the table. The worker runs only when a test drives its
 * io_context, so tests decide what is still waiting and when it is written. Most tests that need
 * the writes finished release the store first and then call run(), which returns once the worker
 * has ended.
 */
#include "baseline/baseline_store.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/switch_util.hpp"
#include "support/heap.hpp"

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

    // The text goes into the statement unchanged, so the caller supplies all eight columns in the
    // order listed, with SQL quotes around strings.
    void row(const std::string& values) {
        t.exec(
            "INSERT INTO connection_baseline (process_name, dst_ip, dst_port, protocol, first_seen, last_seen, "
            "hit_count, binary_hash) VALUES (" +
            values + ")");
    }

    // Loading completes on the database helper's own loop, but the worker is bound to worker_io
    // and does nothing until a test runs that context.
    std::shared_ptr<BaselineStore> load() { return t.run(BaselineStore::load(t.db, worker_io.get_executor())); }

    // Declared before worker_io so that it is destroyed after it: handlers still pending in the
    // context are released while the database exists.
    TestDb t;
    // The worker's own executor, run by the tests that want it to work.
    boost::asio::io_context worker_io;
};

TEST_F(BaselineLoad, RowsBecomeEntriesByTheLoadRules) {
    // Each row tries one or two load rules. An offset is converted to UTC, so 10:00+02:00 becomes
    // 08:00Z. In the second row an unreadable last_seen falls back to first_seen and a non-numeric
    // hit count becomes 1. A negative count becomes 0. A blank between date and time is accepted
    // as long as an offset follows, which is why the sqlite.exe row is dropped and the last row is
    // kept.
    row("'chrome.exe', '1.2.3.4', 443, 'TCP', '2026-01-01T10:00:00Z', '2026-01-05T10:00:00+02:00', 3, 'h1'");
    row("'chrome.exe', '5.6.7.8', 80, 'TCP', '2026-01-01T10:00:00.5+00:00', 'not a time', 'many', 'h2'");
    row("'sqlite.exe', '1.1.1.1', 53, 'UDP', '2026-01-01 10:00:00', '2026-01-01T10:00:00Z', 1, 'h3'");
    row("'neg.exe', '2.2.2.2', 1, 'TCP', '2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z', -5, ''");
    row("'a|b', '3.3.3.3', 1, 'TCP', '2026-01-01 10:00:00Z', '2026-01-01T10:00:00Z', 1, 'hp'");

    auto store = load();
    // Five rows less the one without an offset.
    EXPECT_EQ(store->len(), 4u);
    auto& endpoints = *store->endpoints();
    // The key joins process, address, port and protocol with "|".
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
    // An empty digest stays in the entry but is not recorded as the process's digest, so a later
    // real digest counts as a first sighting and not as a change.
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
    // The separator belongs to the prefix: "a|" leaves out "ab", and "xa" fails because the match
    // is anchored at the start. The keys come in no promised order, so they are sorted; "9" sorts
    // before "|", which puts the entry with the empty address last.
    auto keys = store->keys_with_prefix("a|");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a|9.9.9.9|2|TCP", "a||1|TCP"}));
    EXPECT_TRUE(store->keys_with_prefix("zzz|").empty());
}

TEST_F(BaselineLoad, FailedQueryGivesAnEmptyStore) {
    t.exec("DROP TABLE connection_baseline");
    // A failed query still yields a usable store, so callers need no null check for this case.
    auto store = load();
    EXPECT_EQ(store->len(), 0u);
}

// Process, port and protocol are fixed, so the address alone decides whether two observations
// share an endpoint. The digest is left unset and ends up as NULL in the table.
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
    // The order matters: releasing the store closes the queue, and the worker writes what is left
    // and ends. With the store alive the worker would keep waiting for its next tick and run()
    // would not return.
    store.reset();
    worker_io.run();

    auto rows = t.rows(
        "SELECT dst_ip, hit_count, total_bytes, asn, binary_hash, first_seen FROM connection_baseline "
        "ORDER BY dst_ip");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(text(rows[0][0]), "1.1.1.1");
    EXPECT_EQ(integer(rows[0][1]), 2);
    // 100 + 50 bytes from the two observations merged into this row, each also counted as a hit.
    EXPECT_EQ(integer(rows[0][2]), 150);
    EXPECT_EQ(integer(rows[0][3]), 64500);  // an absent ASN keeps the stored one
    EXPECT_TRUE(rows[0][4].is_null());
    EXPECT_TRUE(core::parse_rfc3339(text(rows[0][5])).has_value());
    EXPECT_EQ(integer(rows[1][1]), 1);
}

// A flood of connections to one endpoint (a spoofed SYN flood on a listening port) queued one
// observation per connection, each a few hundred bytes, until the worker's upserts caught up minutes
// later. Waiting observations of one endpoint are one entry; the row ends as after one upsert each.
TEST_F(BaselineLoad, ObservationsOfOneEndpointWaitAsOneAndCountInFull) {
    auto store = load();
    constexpr std::uint64_t kFlood = 200'000;
    const std::size_t heap_before = test::heap_in_use();
    for (std::uint64_t i = 0; i < kFlood; ++i) {
        // Only observation 10 carries an ASN and the digest changes at observation 100, so the
        // merged entry has to keep a value through absent ones and also take a newer one.
        auto o = observation("1.1.1.1", 3, i == 10 ? std::optional<std::uint32_t>(64500) : std::nullopt);
        o.binary_hash = std::string(64, i < 100 ? 'a' : 'b');
        ASSERT_TRUE(store->sender()->send(std::move(o)));
    }
    // A second endpoint arriving behind the flood must stay an entry of its own.
    ASSERT_TRUE(store->sender()->send(observation("2.2.2.2", 7, std::nullopt)));
    const std::size_t heap_grown = test::heap_in_use() - heap_before;
    // The limit is 1 MiB. Kept separately, the digests alone would need 200,000 * 64 bytes, about
    // 12.8 MB.
    EXPECT_LT(heap_grown, 1u << 20) << "the waiting observations hold " << (heap_grown >> 20) << " MB";
    store.reset();
    worker_io.run();

    auto rows = t.rows(
        "SELECT dst_ip, hit_count, total_bytes, asn, binary_hash FROM connection_baseline ORDER BY dst_ip");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(integer(rows[0][1]), static_cast<std::int64_t>(kFlood));
    EXPECT_EQ(integer(rows[0][2]), static_cast<std::int64_t>(3 * kFlood));
    EXPECT_EQ(integer(rows[0][3]), 64500);              // the one ASN given stays through the absent ones
    EXPECT_EQ(text(rows[0][4]), std::string(64, 'b'));  // the last digest given
    EXPECT_EQ(integer(rows[1][1]), 1);
    EXPECT_EQ(integer(rows[1][2]), 7);
}

// The 512th observation must start a write at once, not wait for the next 60 s tick.
TEST_F(BaselineLoad, FullBatchIsWrittenBeforeTheNextTick) {
    auto store = load();
    worker_io.poll();  // the worker starts, takes its immediate first tick and waits for the next
    for (int i = 0; i < static_cast<int>(kFlushBatch); ++i) {
        ASSERT_TRUE(store->sender()->send(observation("10.0.0." + std::to_string(i), 1, std::nullopt)));
    }
    std::size_t written = 0;
    // The limit of 30 s lies below the 60 s tick, so the rows can appear in time only if the full
    // batch itself started the write.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written < kFlushBatch && std::chrono::steady_clock::now() < deadline) {
        // Runs at most one handler or waits 200 ms, so the table is checked again between the
        // worker's steps.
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
    // Sending succeeds even with the switch off; the observation is discarded later, on the
    // worker's side.
    ASSERT_TRUE(store->sender()->send(observation("1.1.1.1", 1, std::nullopt)));
    store.reset();
    worker_io.run();
    EXPECT_TRUE(t.rows("SELECT * FROM connection_baseline").empty());
}

// The limit counts characters, not bytes. "path:/opt/" has 10, so an accented letter and "t" make
// 12 characters in 13 bytes. In the last case a cut after 12 bytes would split the two-byte letter
// that follows 11 plain ones.
TEST(BaselineText, LeadingCharactersKeepWholeCharacters) {
    EXPECT_EQ(leading_characters("0123456789abcdef", 12), "0123456789ab");
    EXPECT_EQ(leading_characters("short", 12), "short");
    EXPECT_EQ(leading_characters("path:/opt/\xc3\xa9t\xc3\xa9/x", 12), "path:/opt/\xc3\xa9t");
    EXPECT_EQ(leading_characters("path:/opt/a\xc3\xa9/x", 12), "path:/opt/a\xc3\xa9");
}

TEST_F(BaselineLoad, ExecutableDigestIsReadOncePerPath) {
    auto store = load();
    const auto exe = (t.dir.path() / "tool").string();
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before it is read.
    std::ofstream(exe) << "abc";
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(store->executable_hash(exe), abc);
    std::ofstream(exe) << "changed";
    EXPECT_EQ(store->executable_hash(exe), abc) << "a path's first digest is kept for the run";

    const auto missing = (t.dir.path() / "gone").string();
    // A file that cannot be read gets "path:" and its path in place of a digest. That answer is
    // cached as well, so creating the file later changes nothing.
    EXPECT_EQ(store->executable_hash(missing), "path:" + missing);
    std::ofstream(missing) << "abc";
    EXPECT_EQ(store->executable_hash(missing), "path:" + missing) << "an unreadable path stays unreadable";
    EXPECT_EQ(store->executable_hash(""), "");
    // The two entries are the readable and the missing path; the empty path is answered without
    // being cached.
    EXPECT_EQ(store->hash_cache()->size(), 2u);
}

TEST_F(BaselineLoad, DigestCheckResetsOnlyOnAChange) {
    auto store = load();
    auto& hashes = *store->process_hashes();
    store->check_binary("new.exe", "aaa");  // first sighting: recorded, nothing purged
    EXPECT_EQ(hashes.get("new.exe"), "aaa");
    // Puts one endpoint in memory so that a wrong purge by the calls below would show in len().
    store->observe(observation("1.1.1.1", 1, std::nullopt));
    store->check_binary("app.exe", "");  // no executable known: nothing checked
    store->check_binary("", "bbb");
    store->check_binary("new.exe", "aaa");
    EXPECT_EQ(store->len(), 1u);
    // Neither the observation without a digest nor the check with an empty one records anything
    // for app.exe.
    EXPECT_FALSE(hashes.contains("app.exe"));
    EXPECT_FALSE(hashes.contains(""));
}

// A changed executable forgets the process's endpoints in memory at once and in the table through
// its own task, which honours the storage switch and reports its failure.
TEST_F(BaselineLoad, ChangedDigestPurgesTheProcess) {
    // Two of the four rows belong to app.exe, so 2 remain after a purge and 4 when the switch
    // keeps the table untouched. With the table dropped rows_left is not read; the logged error is
    // checked instead.
    struct Case {
        const char* name;
        bool store_baseline;
        bool drop_table;
        std::size_t rows_left;
        const char* error_line;
    };
    for (const Case& c : {Case{"switch on", true, false, 2, nullptr}, Case{"switch off", false, false, 4, nullptr},
                          Case{"delete fails", true, true, 0, "baseline reset DB: "}}) {
        SCOPED_TRACE(c.name);
        TestDb db;
        ASSERT_TRUE(db.run(db.db->init_schema()));
        for (const char* v : {"'app.exe', '1.1.1.1', 443, 'TCP'", "'app.exe', '2.2.2.2', 80, 'TCP'",
                              "'app.exe2', '1.1.1.1', 443, 'TCP'", "'other', '1.1.1.1', 443, 'TCP'"}) {
            // The digest 'old' is loaded as the known one for app.exe, which makes the later check
            // a change and not a first sighting.
            db.exec(
                std::string("INSERT INTO connection_baseline (process_name, dst_ip, dst_port, protocol, first_seen, "
                            "last_seen, hit_count, binary_hash) VALUES (") +
                v + ", '2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z', 1, 'old')");
        }
        ASSERT_TRUE(db.run(db::testing::set_switch(*db.db, &models::StorageConfig::store_baseline, c.store_baseline)));
        boost::asio::io_context io;
        auto store = db.run(BaselineStore::load(db.db, io.get_executor()));
        // Dropped only after loading, so memory holds the endpoints and just the delete fails.
        if (c.drop_table) db.exec("DROP TABLE connection_baseline");

        ::testing::internal::CaptureStdout();
        store->check_binary("app.exe", "path:/opt/\xc3\xa9t\xc3\xa9/app.exe");
        // The context has not run yet, so these checks see the purge in memory alone. app.exe2
        // survives because the prefix includes the separator.
        EXPECT_FALSE(store->endpoints()->contains("app.exe|1.1.1.1|443|TCP"));
        EXPECT_FALSE(store->endpoints()->contains("app.exe|2.2.2.2|80|TCP"));
        EXPECT_TRUE(store->endpoints()->contains("app.exe2|1.1.1.1|443|TCP"));
        EXPECT_EQ(store->process_hashes()->get("app.exe"), "path:/opt/\xc3\xa9t\xc3\xa9/app.exe");
        // The delete runs only now, after the test has let go of the store, so the task must keep
        // whatever it needs itself.
        store.reset();
        io.run();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WARN"), std::string::npos) << out;
        // The digest is shortened to its first 12 characters, and the count is of endpoints
        // removed from memory, so it is 2 even when the table keeps its rows or the delete fails.
        EXPECT_NE(out.find("🔄 Baseline reset pour 'app.exe' (nouveau hash: path:/opt/\xc3\xa9t…, 2 endpoints purgés)"),
                  std::string::npos)
            << out;
        if (c.error_line) {
            EXPECT_NE(out.find(c.error_line), std::string::npos) << out;
        } else {
            auto rows = db.rows("SELECT process_name FROM connection_baseline");
            EXPECT_EQ(rows.size(), c.rows_left);
            for (const auto& r : rows) {
                if (c.store_baseline) {
                    EXPECT_NE(text(r[0]), "app.exe");
                }
            }
        }
    }
}

TEST_F(BaselineLoad, ObservedEndpointKeepsItsFirstSightingAndDigest) {
    auto store = load();
    const auto before = std::chrono::system_clock::now();
    auto o = observation("1.1.1.1", 10, std::nullopt);
    store->observe(o);
    const auto first = store->endpoints()->get("app.exe|1.1.1.1|443|TCP");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hit_count, 1u);
    EXPECT_FALSE(first->binary_hash) << "an empty digest is no digest";
    EXPECT_GE(first->first_seen, before);
    EXPECT_EQ(first->last_seen, first->first_seen);

    // "h1" fills the missing digest and "h2" does not replace it. The table behaves differently:
    // there the last digest given wins.
    o.binary_hash = "h1";
    store->observe(o);
    o.binary_hash = "h2";
    store->observe(o);
    const auto again = store->endpoints()->get("app.exe|1.1.1.1|443|TCP");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hit_count, 3u);
    EXPECT_EQ(again->first_seen, first->first_seen);
    // Not strictly greater, because two calls may read the same clock value.
    EXPECT_GE(again->last_seen, first->last_seen);
    EXPECT_EQ(again->binary_hash, "h1") << "the first digest stays";
    EXPECT_EQ(store->lookup("app.exe", "1.1.1.1", 443, "TCP").known, true);
}

TEST(BaselineLookupAnswer, AgesAndFreshnessInWholeDays) {
    using namespace std::chrono;
    const auto now = system_clock::time_point(seconds(1741944601));
    // Negative hours give a time after now.
    const auto at = [&](hours back) { return time_point_cast<nanoseconds>(now - back); };
    struct Case {
        const char* name;
        core::SysNanos first_seen;
        core::SysNanos last_seen;
        std::int64_t age_days;
        float freshness;
    };
    // Age comes from first_seen and freshness from last_seen, so the first case is 40 days old yet
    // fully fresh. Days are cut toward zero: 23 hours give 0, and 36 hours ahead give -1, not -2.
    // The 1680 date fits in 64-bit nanoseconds, but its distance to now does not: 126081 days are
    // about 1.09e19 ns against a limit of 9.22e18, so the age must not be computed as a nanosecond
    // difference.
    const Case cases[] = {
        {"seen today", at(40 * 24h + 5h), at(1h), 40, 1.0F},
        {"30 days ago", at(30 * 24h), at(30 * 24h), 30, 0.5F},
        {"90 days ago", at(90 * 24h), at(90 * 24h), 90, 0.0F},
        {"just under a day", at(23h), at(23h), 0, 1.0F},
        {"in the future", at(-36h), at(-36h), -1, 1.0F},
        {"far past", time_point_cast<nanoseconds>(sys_days{year{1680} / 1 / 1}), at(0h), 126081, 1.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BaselineLookup got = lookup_answer(BaselineEntry{std::nullopt, 1, c.first_seen, c.last_seen}, now);
        EXPECT_TRUE(got.known);
        EXPECT_EQ(got.age_days, c.age_days);
        EXPECT_FLOAT_EQ(got.freshness, c.freshness);
    }

    auto endpoints = std::make_unique<EndpointMap>();
    endpoints->insert(baseline_key("curl", "203.0.113.5", 443, "TCP"),
                      BaselineEntry{std::nullopt, 1, at(72h), at(72h)});
    // Built from its parts without load(); lookup needs only the endpoint map, so the hash maps
    // are empty and two arguments are null.
    BaselineStore store(std::move(endpoints), nullptr, std::make_unique<HashMap>(), std::make_unique<HashMap>(),
                        nullptr);
    EXPECT_EQ(store.lookup("curl", "203.0.113.5", 443, "TCP", now).age_days, 3);
    // Only the protocol differs, and that makes it another key. An unknown endpoint has no age at
    // all, rather than an age of 0.
    const BaselineLookup unknown = store.lookup("curl", "203.0.113.5", 443, "UDP", now);
    EXPECT_FALSE(unknown.known);
    EXPECT_FALSE(unknown.age_days);
    EXPECT_EQ(unknown.freshness, 0.0F);
}

}  // namespace
}  // namespace corvantide::baseline
