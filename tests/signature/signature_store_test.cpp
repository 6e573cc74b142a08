/*
 * Checks how application signatures are loaded, learned from traffic samples and saved. The
 * learning tests call first_signature() and fold_sample() directly, where the first makes a
 * signature from one sample and the second blends a further sample into it. The store tests run
 * load(), update_behavior() and mark_suspicious() on a real database and compare the signatures in
 * memory with the stored documents. The store is keyed by the application name, so a later
 * signature of the same name replaces or extends the earlier one.
 */
#include "signature/signature_store.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/signature_ops.hpp"

namespace corvantide::signature {
namespace {

using namespace std::chrono;
using db::testing::TestDb;

// A complete signature with fixed values. The tests that edit its JSON text rely on the confidence
// being written as 0.1.
models::AppSignature signature(std::string name, std::uint32_t samples) {
    models::AppSignature s;
    s.app_name = std::move(name);
    s.app_hash = "1f";
    s.app_version = "unknown";
    s.os = "windows";
    s.sample_count = samples;
    s.confidence = 0.1f;
    s.created_at = sys_days{year{2026} / 1 / 1};
    s.updated_at = s.created_at;
    return s;
}

// Gives each test its own database with the schema already created, since the test framework
// builds a new fixture object per test.
class SignatureStoreLoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }
    // Stores a row whose `data` is the given SQL expression.
    void row(const std::string& name, const std::string& data_sql) {
        // The expression goes into the statement as it is, so a test can store numbers and blobs
        // as well as text. Text has to pass through quoted() first.
        t.exec("INSERT INTO signatures (app_name, app_hash, data, updated_at) VALUES ('" + name + "', '', " + data_sql +
               ", 'x')");
    }
    // Makes an SQL string literal by doubling single quotes, so it's becomes 'it''s'.
    static std::string quoted(std::string text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    TestDb t;
};

TEST_F(SignatureStoreLoad, EmptyTableLoadsNothing) {
    SignatureStore store(t.db);
    ASSERT_TRUE(t.run(store.load()));
    EXPECT_EQ(t.run(store.count()), 0u);
}

TEST_F(SignatureStoreLoad, RowsThatDoNotReadArePassedOver) {
    std::string good = models::serialize(signature("good.exe", 1));
    std::string null_confidence = good;
    // The searched text is 16 characters long, which is the length replaced.
    null_confidence.replace(null_confidence.find("\"confidence\":0.1"), 16, "\"confidence\":null");
    // The same signature written as a JSON array, with the values in field order and without
    // names. The behavior object is cut out of a serialized signature: it starts at its first key
    // and ends before the comma ahead of "sample_count".
    std::string array_form = R"(["1f","array.exe","unknown","windows",)" +
                             models::serialize(signature("x", 0))
                                 .substr(models::serialize(signature("x", 0)).find("{\"typical_ports\""),
                                         models::serialize(signature("x", 0)).find(",\"sample_count\"") -
                                             models::serialize(signature("x", 0)).find("{\"typical_ports\"")) +
                             R"(,0,0.1,0.0,"Unknown","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z"])";

    row("good.exe", quoted(good));
    row("empty", quoted("{}"));
    row("trailing", quoted(good + " x"));
    row("array.exe", quoted(array_form));
    row("nullconf", quoted(null_confidence));
    row("number", "42");
    row("blob", "X'7B7D'");
    row("badutf8", "CAST(X'22FF22' AS TEXT)");
    // The column and the document disagree about the name. The signature has to be found under the
    // name in the document.
    row("column name", quoted(models::serialize(signature("doc.exe", 2))));
    // The later document naming the same application wins.
    row("dup1", quoted(models::serialize(signature("twice.exe", 1))));
    row("dup2", quoted(models::serialize(signature("twice.exe", 7))));

    SignatureStore store(t.db);
    ASSERT_TRUE(t.run(store.load()));
    // Four signatures remain: good.exe, array.exe, doc.exe and twice.exe, whose two rows count
    // once. A row that cannot be read does not fail the load.
    EXPECT_EQ(t.run(store.count()), 4u);
    EXPECT_TRUE(t.run(store.get("good.exe")).has_value());
    EXPECT_TRUE(t.run(store.get("array.exe")).has_value());
    EXPECT_TRUE(t.run(store.get("doc.exe")).has_value());
    EXPECT_FALSE(t.run(store.get("column name")).has_value());
    auto twice = t.run(store.get("twice.exe"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->sample_count, 7u);
}

TEST_F(SignatureStoreLoad, StoredSignatureReadsBackEqual) {
    auto s = signature("app.exe", 5);
    s.behavior.typical_ports = {{443, 0.75f}};
    s.behavior.beacon_interval_secs = 60;
    // Saved with the database function and loaded by the store, so the test covers both directions
    // of the document format.
    ASSERT_TRUE(t.run(db::upsert_signature(*t.db, s)));
    SignatureStore store(t.db);
    ASSERT_TRUE(t.run(store.load()));
    auto list = t.run(store.list());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], s);
}

TEST_F(SignatureStoreLoad, MissingTableIsTheQuerysError) {
    t.exec("DROP TABLE signatures");
    SignatureStore store(t.db);
    auto st = t.run(store.load());
    // A failed query is reported to the caller, unlike a single bad row, and leaves the store
    // empty.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("no such table"), std::string::npos);
    EXPECT_EQ(t.run(store.count()), 0u);
}

// One observation of app.exe with only the traffic figures left open. The name and path are fixed,
// so samples made here belong to the same signature.
BehaviorSample sample(std::uint64_t sent, std::uint64_t recv, std::vector<float> entropy = {},
                      std::vector<std::uint16_t> ports = {}) {
    BehaviorSample b;
    b.app_name = "app.exe";
    b.exe_path = "C:\\Apps\\app.exe";
    b.ports = std::move(ports);
    b.entropy_samples = std::move(entropy);
    b.bytes_sent = sent;
    b.bytes_recv = recv;
    return b;
}

// TestDb runs tasks that give a value.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
    // The task is awaited to its end, so a test can look at the result as soon as run() returns.
    co_await std::move(task);
    co_return true;
}

// A fixed time, which lets the tests compare time stamps exactly.
const core::SysNanos kNow = time_point_cast<nanoseconds>(sys_days{year{2026} / 3 / 1});

TEST(SignatureLearning, FirstSampleMakesTheSignature) {
    // The upload share is 1000 / (1000 + 3000) = 0.25 and the mean entropy (0.6 + 0.8) / 2 = 0.7.
    const auto s = first_signature(sample(1000, 3000, {0.6f, 0.8f}, {22, 443, 9999}), kNow);
    EXPECT_EQ(s.app_name, "app.exe");
    EXPECT_EQ(s.app_hash, "f");  // the path's 15 bytes, in hexadecimal
    EXPECT_EQ(s.app_version, "unknown");
    EXPECT_EQ(s.os, "windows");
    EXPECT_EQ(s.sample_count, 1u);
    EXPECT_FLOAT_EQ(s.confidence, 0.1f);
    EXPECT_EQ(s.classification, models::AppClassification::Unknown);
    EXPECT_EQ(s.created_at, kNow);
    EXPECT_EQ(s.updated_at, kNow);
    EXPECT_EQ(s.behavior.typical_ports,
              (std::vector<std::pair<std::uint16_t, float>>{{22, 1.0f}, {443, 1.0f}, {9999, 1.0f}}));
    EXPECT_FLOAT_EQ(s.behavior.upload_download_ratio, 0.25f);
    EXPECT_FLOAT_EQ(s.behavior.payload_entropy_avg, 0.7f);
    EXPECT_EQ(s.behavior.dominant_data_type, "compressed");
    // Only the sent bytes count here, not the 3000 received.
    EXPECT_EQ(s.behavior.avg_bytes_per_session, 1000.0);
    EXPECT_EQ(s.behavior.burst_pattern, models::BurstPattern::Unknown);
    EXPECT_FALSE(s.behavior.beacon_interval_secs);
    EXPECT_EQ(s.risk_score, 0.0f);

    auto quiet = sample(0, 0);
    quiet.exe_path.clear();
    const auto q = first_signature(quiet, kNow);
    EXPECT_EQ(q.app_hash, "0");
    // Without traffic there is nothing to divide by, so the share takes the middle value 0.5.
    EXPECT_FLOAT_EQ(q.behavior.upload_download_ratio, 0.5f);
    EXPECT_EQ(q.behavior.payload_entropy_avg, 0.0f);
    EXPECT_EQ(q.behavior.dominant_data_type, "text/plain");
}

TEST(SignatureLearning, EachSampleWeighsOneOverTheCount) {
    auto s = first_signature(sample(1000, 1000, {0.2f}), kNow);
    // The second sample weighs one half. The entropy becomes (0.2 + 0.8) / 2 = 0.5, and the upload
    // shares 0.5 and 0.75 give 0.625.
    fold_sample(s, sample(3000, 1000, {0.8f}), kNow);
    EXPECT_EQ(s.sample_count, 2u);
    EXPECT_FLOAT_EQ(s.behavior.payload_entropy_avg, 0.5f);
    EXPECT_FLOAT_EQ(s.behavior.upload_download_ratio, 0.625f);
    EXPECT_DOUBLE_EQ(s.behavior.avg_bytes_per_session, 2000.0);
    // The third sample weighs one third: 0.5 * 2/3 + 0.2 / 3 = 0.4 for the entropy, and 2000 * 2/3
    // + 6000 / 3 = 3333.33 for the bytes.
    fold_sample(s, sample(6000, 0, {0.2f}), kNow);
    EXPECT_FLOAT_EQ(s.behavior.payload_entropy_avg, 0.4f);
    EXPECT_FLOAT_EQ(s.behavior.upload_download_ratio, 0.75f);
    EXPECT_NEAR(s.behavior.avg_bytes_per_session, 3333.33, 0.01);
    // Nothing to average: entropy and ratio stay, the byte average still takes its share.
    fold_sample(s, sample(0, 0), kNow);
    EXPECT_FLOAT_EQ(s.behavior.payload_entropy_avg, 0.4f);
    EXPECT_FLOAT_EQ(s.behavior.upload_download_ratio, 0.75f);
    // The fourth sample brings zero bytes at a weight of one quarter, and 3333.33 * 3/4 = 2500.
    EXPECT_NEAR(s.behavior.avg_bytes_per_session, 2500.0, 0.01);
    EXPECT_EQ(s.behavior.dominant_data_type, "text/plain") << "kept from the first sample";
}

// Only one pattern can be given, so the cases also fix which rule wins: a large upload goes before
// many destinations, and those go before a beacon.
TEST(SignatureLearning, BurstPatternAndRiskOfOneUpdate) {
    struct Case {
        const char* name;
        std::uint64_t sent;
        std::uint64_t dests;
        std::optional<std::uint32_t> beacon;
        models::AppClassification classification;
        models::BurstPattern pattern;
        float risk;
    };
    using models::AppClassification;
    using models::BurstPattern;
    // The first two rows have a beacon interval of 60 and still a risk of 0, so the interval adds
    // risk only when the pattern is Beaconing. The limits show in pairs: 999 bytes are Regular and
    // 1000 are Sporadic, and 50 destinations are not yet many while 60 are. The classification
    // then changes the risk of the beacon from 0.3 to 0.09 for Safe and to 0.7 for Suspicious.
    const Case cases[] = {
        {"large upload", 20'000'000, 60, 60, AppClassification::Unknown, BurstPattern::Burst, 0.0f},
        {"many destinations", 500, 60, 60, AppClassification::Unknown, BurstPattern::Continuous, 0.0f},
        {"server beacon", 5000, 1, 60, AppClassification::Unknown, BurstPattern::Beaconing, 0.3f},
        {"beacon too slow", 5000, 1, 300, AppClassification::Unknown, BurstPattern::Sporadic, 0.0f},
        {"beacon of zero", 500, 1, 0, AppClassification::Unknown, BurstPattern::Regular, 0.0f},
        {"little traffic", 999, 1, std::nullopt, AppClassification::Unknown, BurstPattern::Regular, 0.0f},
        {"some traffic", 1000, 50, std::nullopt, AppClassification::Unknown, BurstPattern::Sporadic, 0.0f},
        {"malware", 500, 1, std::nullopt, AppClassification::Malware, BurstPattern::Regular, 1.0f},
        {"safe beacon", 5000, 1, 60, AppClassification::Safe, BurstPattern::Beaconing, 0.09f},
        {"suspicious beacon", 5000, 1, 60, AppClassification::Suspicious, BurstPattern::Beaconing, 0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = first_signature(sample(100, 100), kNow);
        // Set between the two samples, because the pattern and the risk are worked out anew in
        // fold_sample().
        s.behavior.beacon_interval_secs = c.beacon;
        s.classification = c.classification;
        // Received bytes keep the upload share at or below 0.8.
        auto next = sample(c.sent, c.sent * 4);
        next.unique_dests = c.dests;
        fold_sample(s, next, kNow);
        EXPECT_EQ(s.behavior.burst_pattern, c.pattern);
        EXPECT_FLOAT_EQ(s.risk_score, c.risk);
    }
}

TEST(SignatureLearning, RiskFromPortsAndUploads) {
    // Equal traffic gives an upload share of 0.5, so the first three checks show the effect of the
    // ports alone. The last one has a share of 900 / 1000 = 0.9 besides its four ports, and its
    // risk is 0.25.
    EXPECT_FLOAT_EQ(first_signature(sample(1, 1, {}, {22, 53, 80, 443}), kNow).risk_score, 0.0f);
    EXPECT_FLOAT_EQ(first_signature(sample(1, 1, {}, {22, 1, 2, 3}), kNow).risk_score, 0.0f);
    EXPECT_FLOAT_EQ(first_signature(sample(1, 1, {}, {1, 2, 3, 4, 5}), kNow).risk_score, 0.1f);
    EXPECT_FLOAT_EQ(first_signature(sample(900, 100, {}, {1, 2, 3, 4}), kNow).risk_score, 0.25f);
}

TEST(SignatureLearning, ConfidenceGrowsFromTheEleventhSample) {
    // Counts 2 and 10 share one tiny value and 11 is the first to rise above it. After that the
    // confidence keeps growing, but ever more slowly.
    const std::pair<std::uint32_t, float> cases[] = {{2, 0.000999f}, {10, 0.000999f}, {11, 0.0870f},
                                                     {20, 0.4094f},  {100, 0.6972f},  {1000, 0.8216f}};
    for (const auto& [count, confidence] : cases) {
        auto s = first_signature(sample(1, 1), kNow);
        // The fold adds one to the count, so starting one lower lands exactly on the count of the
        // case.
        s.sample_count = count - 1;
        fold_sample(s, sample(1, 1), kNow);
        EXPECT_EQ(s.sample_count, count);
        EXPECT_NEAR(s.confidence, confidence, 0.0005f) << count;
    }
    auto full = first_signature(sample(1, 1), kNow);
    // This is the largest 32-bit value, 4294967295. One more would wrap to 0, and the count is
    // also what the sample weights are divided by.
    full.sample_count = ~std::uint32_t{0};
    fold_sample(full, sample(1, 1), kNow);
    EXPECT_EQ(full.sample_count, ~std::uint32_t{0}) << "the count stops at its limit";
}

TEST_F(SignatureStoreLoad, UpdatesAreKeptAndStored) {
    SignatureStore store(t.db);
    ASSERT_TRUE(t.run(store.load()));
    t.run(finished(store.update_behavior(sample(1000, 3000, {0.6f, 0.8f}, {443}))));
    t.run(finished(store.update_behavior(sample(3000, 1000, {0.2f}, {80}))));
    auto kept = t.run(store.get("app.exe"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sample_count, 2u);
    // The second sample came with port 80, yet the list still has one entry, so folding a sample
    // does not add its ports.
    EXPECT_EQ(kept->behavior.typical_ports.size(), 1u);

    auto rows = t.rows("SELECT data FROM signatures WHERE app_name = 'app.exe'");
    ASSERT_EQ(rows.size(), 1u);
    auto stored = signature_from_row(rows[0]);
    ASSERT_TRUE(stored);
    // Each update saves the signature, so the stored document equals the one in memory down to the
    // time stamps.
    EXPECT_EQ(*stored, *kept);

    // Memory only: the table keeps the last saved form.
    t.run(finished(store.mark_suspicious("app.exe")));
    // A name the store does not know is ignored and gets no entry.
    t.run(finished(store.mark_suspicious("unknown.exe")));
    auto marked = t.run(store.get("app.exe"));
    EXPECT_EQ(marked->classification, models::AppClassification::Suspicious);
    // The mark adds 0.3 to the risk the signature already had.
    EXPECT_FLOAT_EQ(marked->risk_score, kept->risk_score + 0.3f);
    EXPECT_FALSE(t.run(store.get("unknown.exe")));
    EXPECT_EQ(t.run(store.count()), 1u);
    EXPECT_EQ(*signature_from_row(t.rows("SELECT data FROM signatures")[0]), *kept);
}

TEST_F(SignatureStoreLoad, FailedSaveIsLoggedAndMemoryKeepsTheUpdate) {
    SignatureStore store(t.db);
    t.exec("DROP TABLE signatures");
    ::testing::internal::CaptureStdout();
    // update_behavior() returns nothing, so a failed save can be seen only in the log. The
    // signature stays in memory all the same.
    t.run(finished(store.update_behavior(sample(1, 1))));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("corvantide_agent::signature"), std::string::npos) << out;
    EXPECT_NE(out.find("Erreur sauvegarde signature: "), std::string::npos) << out;
    EXPECT_EQ(t.run(store.count()), 1u);
}

}  // namespace
}  // namespace corvantide::signature
