/*
 * Checks the routes that change settings: analysis level, whole configuration, setup presets and
 * storage switches. Requests go through the fixture's call(), and the effects are then looked up
 * in up to three places that have to agree: the settings held in memory, the JSON saved in the
 * config table and the global sampling ratio. Refused or failed requests must leave all of these
 * as they were. The sampling ratio outlives a single test, so it is reset after each one.
 */
#include <gtest/gtest.h>

#include "action_fixture.hpp"
#include "db/sampling.hpp"

namespace corvantide::api::testing {
namespace {

// The closing brace is left out on purpose: tests append further fields and then "}". It has
// neither analysis_level nor abuse_ipdb_api_key, so a test can show what happens when they are
// absent.
constexpr const char* kProfile =
    R"({"profile":"Server","firewall_enabled":false,"stateful_mode":true,"interactive_alerts":false,)"
    R"("alert_timeout_secs":5,"alert_default_block":false,"sync_enabled":false,"log_payload_entropy":true,)"
    R"("blocked_countries":["RU"],"max_upload_alert_mb":7)";

class SettingsActionHandlers : public ActionFixture {
protected:
    // The ratio is a global and not part of the fixture. Without the reset, a test that ends at 1
    // or 100 would break the next one that expects the starting value of 10.
    void TearDown() override { db::SAMPLING_RATIO.store(10); }
    // Returns a copy, and the read guard is released at the end of the statement, so no lock is
    // held when the next request needs to write. The result of try_read is used unchecked: no
    // writer may hold the lock at this point.
    models::ProfileConfig profile() { return **state.profile->try_read(); }
    // No row gives nullopt, which lets a test tell a profile that was never saved from one saved
    // with other values.
    std::optional<std::string> stored_profile() {
        auto r = rows("SELECT value FROM config WHERE key = 'profile'");
        if (r.empty()) return std::nullopt;
        return *r[0][0].as_text();
    }
};

TEST_F(SettingsActionHandlers, AnalysisLevelSetsTheRatioAndStoresTheProfile) {
    // The level is accepted in any letter case here: "HIGH" is answered as "high" and stored as
    // "High".
    auto r = call(Method::Put, "/api/config/analysis-level", R"({"level":"HIGH"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"level":"high","sampling_ratio":1,"status":"ok"})");
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 1u);
    EXPECT_EQ(profile().analysis_level, models::AnalysisLevel::High);
    EXPECT_NE(stored_profile()->find(R"("analysis_level":"High")"), std::string::npos);

    // A string that names no level is a 400 from the handler, and it is not trimmed, so " low"
    // fails. JSON of the wrong shape is a 422 with the position where reading stopped: in
    // {"level":2} the 2 is the tenth character, hence column 10. An array is read as fields in
    // order, so [] is reported as too short, not as a wrong type.
    struct Case {
        const char* body;
        int status;
        const char* text;
    } refusals[] = {
        {R"({"level":"max"})", 400, "niveau invalide: max (attendu: low/medium/high)"},
        {R"({"level":" low"})", 400, "niveau invalide:  low (attendu: low/medium/high)"},
        {R"({"level":""})", 400, "niveau invalide:  (attendu: low/medium/high)"},
        {R"({"level":2})", 422,
         "Failed to deserialize the JSON body into the target type: level: invalid type: integer `2`, expected a string at line 1 column 10"},
        {R"([])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct AnalysisLevelBody with 1 element at line 1 column 2"},
        {R"({"level":null})", 422,
         "Failed to deserialize the JSON body into the target type: level: invalid type: null, expected a string at line 1 column 13"},
    };
    for (const auto& c : refusals) {
        auto refused = call(Method::Put, "/api/config/analysis-level", c.body);
        EXPECT_EQ(refused.status, c.status) << c.body;
        EXPECT_EQ(refused.body, c.text) << c.body;
    }
    // None of the refusals may have touched the level or the ratio set by the first request.
    EXPECT_EQ(profile().analysis_level, models::AnalysisLevel::High);
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 1u);
}

TEST_F(SettingsActionHandlers, FailedSaveAnswers500AndChangesNothing) {
    // Without the table every save fails, which shows that the new values take effect only after a
    // successful save. The research preset, for example, would set the ratio to 1, yet it has to
    // stay at 10.
    exec("DROP TABLE config");
    auto level = call(Method::Put, "/api/config/analysis-level", R"({"level":"low"})");
    EXPECT_EQ(level.status, 500);
    EXPECT_TRUE(level.body.starts_with("save_profile: ")) << level.body;
    auto config = call(Method::Put, "/api/config", std::string(kProfile) + "}");
    EXPECT_EQ(config.status, 500);
    auto setup = call(Method::Post, "/api/setup/profile", R"({"profile":"research"})");
    EXPECT_EQ(setup.status, 500);
    auto storage = call(Method::Put, "/api/config/storage", R"({"store_connections":false})");
    EXPECT_EQ(storage.status, 500);
    EXPECT_TRUE(storage.body.starts_with("save_storage_config: ")) << storage.body;
    EXPECT_EQ(profile(), models::ProfileConfig{});
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 10u);
    EXPECT_TRUE((*database->storage_config->try_read())->store_connections);
}

TEST_F(SettingsActionHandlers, UpdateConfigKeepsTheStoredKeyUnlessANewOneIsSent) {
    {
        // The key is put straight into memory, without a request. The inner scope releases the
        // write guard before the calls below, whose handler needs the same lock.
        auto guard = *state.profile->try_write();
        guard->abuse_ipdb_api_key = "old-key";
    }
    // The three ways of not sending a key are leaving the field out, null and an empty string.
    // Each must keep the old key, so a client can save the other settings without knowing it.
    for (const char* key : {"", R"(,"abuse_ipdb_api_key":null)", R"(,"abuse_ipdb_api_key":"")"}) {
        auto r = call(Method::Put, "/api/config", std::string(kProfile) + key + "}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(profile().abuse_ipdb_api_key, "old-key") << key;
    }
    // The request had no analysis_level, so it counts as Medium, which goes with a ratio of 10.
    const auto p = profile();
    EXPECT_EQ(p.profile, models::ProfileKind::Server);
    EXPECT_EQ(p.analysis_level, models::AnalysisLevel::Medium);
    EXPECT_EQ(p.blocked_countries, std::vector<std::string>{"RU"});
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 10u);
    EXPECT_EQ(call(Method::Put, "/api/config", std::string(kProfile) + R"(,"abuse_ipdb_api_key":"new-key"})").status,
              200);
    EXPECT_EQ(profile().abuse_ipdb_api_key, "new-key");
    // The key is kept protected at rest, never in clear.
    const auto stored = stored_profile();
    ASSERT_TRUE(stored);
    // The saved JSON is searched for the clear key and for the prefix of the protected form,
    // because the protected value itself is not known to the test.
    EXPECT_EQ(stored->find("new-key"), std::string::npos) << *stored;
    EXPECT_NE(stored->find("enc:v1:"), std::string::npos) << *stored;

    EXPECT_EQ(call(Method::Put, "/api/config", std::string(kProfile) + R"(,"analysis_level":"High"})").status, 200);
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 1u);
    // Unlike the analysis-level route, this one takes the level only in its exact spelling.
    // kProfile has 242 characters and the added field 26, so column 268 is the closing quote of
    // "medium".
    auto bad = call(Method::Put, "/api/config", std::string(kProfile) + R"(,"analysis_level":"medium"})");
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body,
              "Failed to deserialize the JSON body into the target type: analysis_level: unknown variant `medium`, "
              "expected one of `Low`, `Medium`, `High` at line 1 column 268");
    // A null level is a 400, unlike a null key, which is accepted, and unlike an unknown level
    // name, which is a 422. Leaving out required fields, as in the next request, is a 422 as well.
    EXPECT_EQ(call(Method::Put, "/api/config", std::string(kProfile) + R"(,"analysis_level":null})").status, 400);
    EXPECT_EQ(call(Method::Put, "/api/config", R"({"profile":"Server"})").status, 422);
}

// A key directory that is a link once had its target narrowed and the key written into it; now the
// key is refused and the AbuseIPDB key is not stored, with the save's error answer.
TEST_F(SettingsActionHandlers, AKeyDirectoryThatIsALinkRefusesTheAbuseIpDbKey) {
    const auto target = dir.path() / "elsewhere";
    std::filesystem::create_directory(target);
    // The mode is set explicitly because create_directory applies the process's umask. The last
    // check can then compare with a known value.
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(target, dir.path() / "keys");

    auto r = call(Method::Put, "/api/config", std::string(kProfile) + R"(,"abuse_ipdb_api_key":"the-key"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("save_profile: key directory ")) << r.body;
    EXPECT_NE(r.body.find(" refused: "), std::string::npos) << r.body;
    // The error text goes to the client, so it must not repeat the key that was sent.
    EXPECT_EQ(r.body.find("the-key"), std::string::npos) << r.body;
    EXPECT_EQ(profile(), models::ProfileConfig{});
    EXPECT_FALSE(stored_profile());
    // The directory behind the link must be untouched: no key file in it and the same mode. The
    // mask keeps just the nine read, write and execute bits for the comparison.
    EXPECT_FALSE(std::filesystem::exists(target / "secret.key"));
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
}

TEST_F(SettingsActionHandlers, SetupPresets) {
    {
        auto guard = *state.profile->try_write();
        guard->abuse_ipdb_api_key = "old-key";
    }
    // Preset names are lowercase only: "Server", the spelling used inside a stored profile, is
    // refused with an empty body, and the key set above survives.
    EXPECT_EQ(call(Method::Post, "/api/setup/profile", R"({"profile":"Server"})").status, 400);
    EXPECT_TRUE(call(Method::Post, "/api/setup/profile", R"({"profile":"Server"})").body.empty());
    EXPECT_EQ(profile().abuse_ipdb_api_key, "old-key");

    auto r = call(Method::Post, "/api/setup/profile", R"({"profile":"research"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // A preset replaces the whole profile instead of merging into it, so the stored AbuseIPDB key
    // is gone afterwards. The upload limit is the largest unsigned 64-bit value.
    auto p = profile();
    EXPECT_EQ(p.profile, models::ProfileKind::Research);
    EXPECT_EQ(p.max_upload_alert_mb, 18446744073709551615ull);
    EXPECT_FALSE(p.firewall_enabled);
    EXPECT_FALSE(p.abuse_ipdb_api_key);
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 1u);

    // The body may also be an array, with the preset name as its first element.
    ASSERT_EQ(call(Method::Post, "/api/setup/profile", R"(["server"])").status, 200);
    p = profile();
    EXPECT_EQ(p.profile, models::ProfileKind::Server);
    EXPECT_TRUE(p.firewall_enabled);
    EXPECT_FALSE(p.interactive_alerts);
    EXPECT_EQ(p.alert_timeout_secs, 0u);
    EXPECT_EQ(p.max_upload_alert_mb, 1000u);
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 100u);

    ASSERT_EQ(call(Method::Post, "/api/setup/profile", R"({"profile":"domestic"})").status, 200);
    // The domestic preset equals a default-constructed profile, so nothing of the server preset
    // applied just before may remain.
    EXPECT_EQ(profile(), models::ProfileConfig{});
    EXPECT_EQ(db::SAMPLING_RATIO.load(), 10u);
}

TEST_F(SettingsActionHandlers, StorageSwitches) {
    // Switches that are not sent count as true, so "{}" turns everything on. In the array form the
    // values follow the field order, so [false,false] switches off the first two and leaves the
    // rest on. The stored text is compared exactly, including the order of its fields.
    struct Case {
        const char* body;
        const char* stored;
    } cases[] = {
        {"{}",
         R"({"store_connections":true,"store_app_stats":true,"store_commands":true,"store_traceroutes":true,)"
         R"("store_community_alerts":true,"store_threat_intel":true,"store_threat_alerts":true,"store_baseline":true,)"
         R"("store_firewall_rules":true})"},
        {"[false,false]", R"({"store_connections":false,"store_app_stats":false,"store_commands":true,)"
                          R"("store_traceroutes":true,"store_community_alerts":true,"store_threat_intel":true,)"
                          R"("store_threat_alerts":true,"store_baseline":true,"store_firewall_rules":true})"},
    };
    for (const auto& c : cases) {
        auto r = call(Method::Put, "/api/config/storage", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"status":"ok"})");
        auto stored = rows("SELECT value FROM config WHERE key = 'storage_config'");
        // Saving again must overwrite the same row, not add a second one.
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(*stored[0][0].as_text(), c.stored);
    }
    // This read guard lives until the end of the test. The two requests below are refused while
    // their body is parsed; one that succeeded would have to change the same settings and need the
    // write lock.
    auto guard = *database->storage_config->try_read();
    EXPECT_FALSE(guard->store_connections);
    EXPECT_FALSE(guard->store_app_stats);
    EXPECT_TRUE(guard->store_commands);

    // Null is not the same as leaving a switch out: it is refused. The error is placed at column
    // 22, the last letter of null.
    auto null_switch = call(Method::Put, "/api/config/storage", R"({"store_baseline":null})");
    EXPECT_EQ(null_switch.status, 422);
    EXPECT_EQ(
        null_switch.body,
        "Failed to deserialize the JSON body into the target type: store_baseline: invalid type: null, expected a "
        "boolean at line 1 column 22");
    // A repeated field is refused even when both values agree.
    EXPECT_EQ(call(Method::Put, "/api/config/storage", R"({"store_baseline":true,"store_baseline":true})").status, 422);
}

}  // namespace
}  // namespace corvantide::api::testing
