/*
 * Tests the settings a database keeps as text in its `config` table: storage switches, the profile
 * and the client id, plus the sampling ratio derived from the profile. Several tests put a raw
 * value in the table, run the loader and look at what it returns or leaves in memory, so they
 * cover text that a save would not write. They separate three outcomes: a missing row, a value
 * that cannot be used, and a query that fails. SAMPLING_RATIO is shared by the whole process, so
 * tests that change it set it again at their end.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/profile_step.hpp"
#include "db/sampling.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::TestDb;
using testing::text;

// The base constructor has opened the database by the time the schema is made here. A failure
// throws because gtest's ASSERT macros return from a void function and cannot be used in a
// constructor.
struct SchemaDb : TestDb {
    SchemaDb() {
        auto st = run(db->init_schema());
        if (!st) throw std::runtime_error(st.error().message());
    }
    // Writes the text as given, without the key protection that `save_profile` applies, and
    // replaces a row with the same key.
    void store(std::string_view key, std::string_view value) {
        auto r = run(
            db->pool->execute("INSERT OR REPLACE INTO config(key, value) VALUES(?, ?)", {Value(key), Value(value)}));
        ASSERT_TRUE(r) << r.error().message();
    }
    // Returns a copy. The first `*` opens the result of `try_read`, the second the guard, so no
    // write guard may be held when this is called.
    models::StorageConfig switches() { return **db->storage_config->try_read(); }
};

TEST(StorageSettings, LoadTakesTheStoredSwitchesOrTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // none: no row
        models::StorageConfig expected;
    };
    models::StorageConfig connections_off;
    connections_off.store_connections = false;
    // An unreadable value gives the defaults, not an error. The duplicate key counts as
    // unreadable: a parser that let the last key win would give `connections_off` instead.
    const std::vector<Case> cases{
        {"no row", std::nullopt, {}},
        {"one switch off", R"({"store_connections":false})", connections_off},
        {"unreadable text", "{not json", {}},
        {"duplicate key", R"({"store_connections":false,"store_connections":false})", {}},
    };
    for (const auto& c : cases) {
        SchemaDb t;
        // Start from something other than the defaults so that a load that writes nothing shows.
        {
            // The guard's block ends before the load, which has to write the same switches.
            auto g = t.db->storage_config->try_write();
            (*g)->store_baseline = false;
        }
        if (c.stored) t.store("storage_config", *c.stored);
        ASSERT_TRUE(t.run(t.db->load_storage_config())) << c.name;
        EXPECT_EQ(t.switches(), c.expected) << c.name;
    }
}

TEST(StorageSettings, FailedQueryLeavesTheSwitchesAlone) {
    SchemaDb t;
    // Without the table the query fails, which differs from a missing row: the load reports the
    // error and does not fall back to the defaults.
    t.exec("DROP TABLE config");
    {
        auto g = t.db->storage_config->try_write();
        (*g)->store_baseline = false;
    }
    auto st = t.run(t.db->load_storage_config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no such table: config");
    EXPECT_FALSE(t.switches().store_baseline);
    // The table is gone, so these answers have to come from the switches in memory.
    EXPECT_TRUE(t.run(t.db->storage_switch(&models::StorageConfig::store_connections)));
    EXPECT_FALSE(t.run(t.db->storage_switch(&models::StorageConfig::store_baseline)));
}

// Holds values that a careless round trip would lose: a timeout of 0, a quote that JSON must
// escape, and 18446744073709551615, the largest 64-bit unsigned number, which neither a signed
// 64-bit integer nor a double holds exactly.
models::ProfileConfig sample_profile() {
    models::ProfileConfig p;
    p.profile = models::ProfileKind::Research;
    p.firewall_enabled = false;
    p.alert_timeout_secs = 0;
    p.blocked_countries = {"RU", "K\"P"};
    p.max_upload_alert_mb = 18446744073709551615ull;
    p.analysis_level = models::AnalysisLevel::High;
    p.abuse_ipdb_api_key = "0123456789abcdef0123456789abcdef";
    return p;
}

TEST(Profile, SavedProfileLoadsBackEqualWithTheKeyNeverInClear) {
    SchemaDb t;
    const auto profile = sample_profile();
    ASSERT_TRUE(t.run(t.db->save_profile(profile)));
    ASSERT_TRUE(t.run(t.db->save_profile(profile)));  // replaced, not added
    auto rows = t.rows("SELECT value FROM config WHERE key = 'profile'");
    ASSERT_EQ(rows.size(), 1u);
    // Looks at the raw text, since a load undoes the protection and would hide a key stored in
    // clear.
    const std::string stored = text(rows[0][0]);
    EXPECT_EQ(stored.find(*profile.abuse_ipdb_api_key), std::string::npos);
    EXPECT_NE(stored.find("\"abuse_ipdb_api_key\":\"enc:v1:"), std::string::npos);
    EXPECT_TRUE(stored.starts_with(R"({"profile":"Research","firewall_enabled":false,)")) << stored;
    auto loaded = t.run(t.db->load_profile());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, profile);
}

TEST(Profile, DefaultProfileIsStoredWithItsTwelveKeys) {
    SchemaDb t;
    ASSERT_TRUE(t.run(t.db->save_profile({})));
    auto rows = t.rows("SELECT value FROM config WHERE key = 'profile'");
    ASSERT_EQ(rows.size(), 1u);
    // Pins the names, order and default values of the stored text. An absent API key is written as
    // null, not left out.
    EXPECT_EQ(
        text(rows[0][0]),
        R"({"profile":"Domestic","firewall_enabled":true,"stateful_mode":true,"interactive_alerts":true,)"
        R"("alert_timeout_secs":30,"alert_default_block":true,"sync_enabled":true,"log_payload_entropy":true,)"
        R"("blocked_countries":[],"max_upload_alert_mb":100,"analysis_level":"Medium","abuse_ipdb_api_key":null})");
}

TEST(Profile, KeyFromAnEarlierRunOrAnotherUser) {
    // Has no analysis_level, which the load fills in as Medium.
    const std::string plain_profile =
        R"({"profile":"Server","firewall_enabled":true,"stateful_mode":true,"interactive_alerts":true,)"
        R"("alert_timeout_secs":30,"alert_default_block":true,"sync_enabled":true,"log_payload_entropy":true,)"
        R"("blocked_countries":[],"max_upload_alert_mb":100,"abuse_ipdb_api_key":"plainkey"})";
    SchemaDb t;
    t.store("profile", plain_profile);
    auto loaded = t.run(t.db->load_profile());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->abuse_ipdb_api_key, "plainkey");  // kept in clear by an earlier run: used as it is
    EXPECT_EQ(loaded->analysis_level, models::AnalysisLevel::Medium);

    // Protected under another user's key: no key at all, never the protected text.
    test::TempDir other;
    // A second key directory stands for the other user: what it seals cannot be opened with the
    // key of `t`.
    auto foreign = platform::make_user_data_protection(other.path());
    auto sealed = foreign->protect("secret-of-someone-else");
    ASSERT_TRUE(sealed);
    std::string text_with_foreign_key = plain_profile;
    // 8 is the length of "plainkey". The sealed text lands between the quotes already there.
    text_with_foreign_key.replace(text_with_foreign_key.find("plainkey"), 8, *sealed);
    t.store("profile", text_with_foreign_key);
    loaded = t.run(t.db->load_profile());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->abuse_ipdb_api_key.has_value());
    // Server is not the default kind, so just the key was dropped and the profile did not fall
    // back to the defaults.
    EXPECT_EQ(loaded->profile, models::ProfileKind::Server);
}

TEST(Profile, StepFallsBackToTheDefaultsAndSetsTheSamplingRatio) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        models::ProfileConfig expected;
        std::uint32_t ratio;
    };
    models::ProfileConfig high;
    high.analysis_level = models::AnalysisLevel::High;
    models::ProfileConfig low;
    low.analysis_level = models::AnalysisLevel::Low;
    // Left without its closing brace so that a case can add a level and close the object.
    const std::string base =
        R"({"profile":"Domestic","firewall_enabled":true,"stateful_mode":true,"interactive_alerts":true,)"
        R"("alert_timeout_secs":30,"alert_default_block":true,"sync_enabled":true,"log_payload_entropy":true,)"
        R"("blocked_countries":[],"max_upload_alert_mb":100)";
    // High gives ratio 1, Medium 10 and Low 100. Level names are case-sensitive: "HIGH" ends in
    // the defaults and 10.
    const std::vector<Case> cases{
        {"no row", std::nullopt, {}, 10},
        {"high", base + R"(,"analysis_level":"High"})", high, 1},
        {"low", base + R"(,"analysis_level":"Low"})", low, 100},
        {"level in capitals", base + R"(,"analysis_level":"HIGH"})", {}, 10},
        {"missing required field", R"({"profile":"Domestic"})", {}, 10},
    };
    for (const auto& c : cases) {
        SchemaDb t;
        if (c.stored) t.store("profile", *c.stored);
        // 7 is none of the expected ratios, so a step that leaves it alone fails even where the
        // default 10 is due.
        SAMPLING_RATIO = 7;
        auto handle = t.run(load_profile_step(*t.db));
        ASSERT_TRUE(handle) << c.name;
        auto g = handle->try_read();
        ASSERT_TRUE(g) << c.name;
        EXPECT_EQ(**g, c.expected) << c.name;
        EXPECT_EQ(SAMPLING_RATIO.load(), c.ratio) << c.name;
        // The step never writes the row.
        EXPECT_EQ(t.rows("SELECT 1 FROM config WHERE key = 'profile'").size(), c.stored ? 1u : 0u) << c.name;
    }
    // Puts back the ratio of the default profile for tests that run later in this process.
    SAMPLING_RATIO = 10;
}

TEST(Sampling, RatioBelowTwoSamplesEveryPacket) {
    // The checks below are EXPECT, which go on after a failure, so the restore on the last line is
    // still reached.
    const std::uint32_t saved = SAMPLING_RATIO.load();
    SAMPLING_RATIO = 0;
    EXPECT_TRUE(is_sampled(7));
    SAMPLING_RATIO = 1;
    EXPECT_TRUE(is_sampled(7));
    // One packet in ten: 0 and 20 are multiples of the ratio and are taken, 9 is not.
    SAMPLING_RATIO = 10;
    EXPECT_TRUE(is_sampled(0));
    EXPECT_FALSE(is_sampled(9));
    EXPECT_TRUE(is_sampled(20));
    SAMPLING_RATIO = saved;
}

TEST(ClientId, CreatedOnceAndKept) {
    SchemaDb t;
    auto first = t.run(t.db->get_or_create_client_id());
    ASSERT_TRUE(first);
    // The form of a random UUID: hyphens at 8, 13, 18 and 23, version digit 4 at index 14, lower
    // case. The length is asserted first because the indexing below relies on it.
    ASSERT_EQ(first->size(), 36u);
    EXPECT_EQ((*first)[14], '4');
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*first)[i], '-');
    EXPECT_TRUE(std::none_of(first->begin(), first->end(),
                             [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); }));
    auto second = t.run(t.db->get_or_create_client_id());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(t.rows("SELECT value FROM config WHERE key = 'client_id'").size(), 1u);
}

TEST(ClientId, AnyStoredTextIsUsedAndOtherValuesFail) {
    SchemaDb t;
    t.store("client_id", "abc");
    auto id = t.run(t.db->get_or_create_client_id());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "abc");

    // The bytes 61 62 63 spell "abc" again, so just the type differs from the value accepted
    // above.
    t.exec("UPDATE config SET value = x'616263' WHERE key = 'client_id'");
    EXPECT_FALSE(t.run(t.db->get_or_create_client_id()));  // a blob is not text, even one of letters
    t.exec("DROP TABLE config");
    // A failed query comes back as the error, not as a newly made id.
    auto broken = t.run(t.db->get_or_create_client_id());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "no such table: config");
}

}  // namespace
}  // namespace corvantide::db
