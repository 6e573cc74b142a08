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

class SignatureStoreLoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }
    // Stores a row whose `data` is the given SQL expression.
    void row(const std::string& name, const std::string& data_sql) {
        t.exec("INSERT INTO signatures (app_name, app_hash, data, updated_at) VALUES ('" + name + "', '', " + data_sql +
               ", 'x')");
    }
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
    null_confidence.replace(null_confidence.find("\"confidence\":0.1"), 16, "\"confidence\":null");
    std::string array_form = R"(["1f","array.exe","unknown","windows",)" +
                             models::serialize(signature("x", 0)).substr(
                                 models::serialize(signature("x", 0)).find("{\"typical_ports\""),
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
    row("column name", quoted(models::serialize(signature("doc.exe", 2))));
    // The later document naming the same application wins.
    row("dup1", quoted(models::serialize(signature("twice.exe", 1))));
    row("dup2", quoted(models::serialize(signature("twice.exe", 7))));

    SignatureStore store(t.db);
    ASSERT_TRUE(t.run(store.load()));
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
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("no such table"), std::string::npos);
    EXPECT_EQ(t.run(store.count()), 0u);
}

}  // namespace
}  // namespace corvantide::signature
