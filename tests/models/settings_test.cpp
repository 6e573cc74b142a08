/*
 * Checks how the storage, profile and notification settings are read from JSON and, for the first
 * two, written back. Each reader gets a table of texts with the expected config, or none where the
 * text must be refused; separate tests then pin the error messages. All three take an object or an
 * array of values in field order, but they differ in which fields may be left out. The profile
 * cases are built by editing one valid text, which therefore has to stay in step with the default
 * config.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/settings.hpp"

namespace corvantide::models {
namespace {

// Starts from the defaults, where all switches are on, and turns off the given positions.
// Positions follow the order in which the fields are written, so 0 is store_connections and 8 is
// store_firewall_rules.
StorageConfig with_off(std::initializer_list<std::size_t> off) {
    StorageConfig c;
    for (auto i : off) storage_field(c, i) = false;
    return c;
}

TEST(StorageConfigJson, ReadCases) {
    struct Case {
        std::string text;
        std::optional<StorageConfig> expected;  // none: refused
    };
    // Missing fields keep their defaults, in an array as well: "[false,false]" turns off only
    // positions 0 and 1. There are nine fields, so an array of ten is refused. Keys are case
    // sensitive, so Store_App_Stats counts as unknown and is skipped, and position 1 stays on. A
    // field that is present must hold a real boolean; null, 0 and "false" are refused.
    const std::vector<Case> cases{
        {"{}", StorageConfig{}},
        {"[]", StorageConfig{}},
        {R"({"store_connections":false})", with_off({0})},
        {" \n\t{\"store_baseline\" : false}\r\n ", with_off({7})},
        {R"({"unknown":{"deep":[1,2,{"x":null}]},"store_commands":false,"Store_App_Stats":false})", with_off({2})},
        {"[false,false]", with_off({0, 1})},
        {"[true,true,true,true,true,true,true,true,false]", with_off({8})},
        {"[true,true,true,true,true,true,true,true,true,true]", std::nullopt},
        {"[false,]", std::nullopt},
        {R"({"store_connections":false,"store_connections":false})", std::nullopt},
        {R"({"store_connections":null})", std::nullopt},
        {R"({"store_connections":0})", std::nullopt},
        {R"({"store_connections":"false"})", std::nullopt},
        {R"({"store_connections":false} x)", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_storage_config(c.text);
        if (c.expected) {
            // The assertion ends the test on a failed read, so the result is not dereferenced
            // without a value.
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

TEST(StorageConfigJson, MessagesOfTheReader) {
    // A repeated key is refused even when both values agree. The position is the closing quote of
    // the second key: the first member with its comma ends at column 23, and the 16 characters of
    // the key reach column 39.
    EXPECT_EQ(read_storage_config(R"({"store_commands":true,"store_commands":true})").error().message(),
              "duplicate field `store_commands` at line 1 column 39");
    EXPECT_EQ(read_storage_config("7").error().message(),
              "invalid type: integer `7`, expected struct StorageConfig at line 1 column 1");
}

TEST(StorageConfigJson, WrittenCompactInFieldOrderAndReadBack) {
    // Positions 1 and 8 are the second and the last field, so a shift in the order would show at
    // the end of the text as well.
    const auto c = with_off({1, 8});
    const std::string text = write_storage_config(c);
    EXPECT_EQ(text,
              R"({"store_connections":true,"store_app_stats":false,"store_commands":true,"store_traceroutes":true,)"
              R"("store_community_alerts":true,"store_threat_intel":true,"store_threat_alerts":true,)"
              R"("store_baseline":true,"store_firewall_rules":false})");
    EXPECT_EQ(*read_storage_config(text), c);
}

TEST(SettingsFieldIndex, ExactKeysOnly) {
    EXPECT_EQ(storage_config_field_index("store_connections"), 0u);
    EXPECT_EQ(storage_config_field_index("store_firewall_rules"), 8u);
    // An unknown key gives the number of fields, one past the last valid index: 9 here and 12 for
    // the profile below. Callers must check for that value before using it as an index.
    EXPECT_EQ(storage_config_field_index("Store_connections"), 9u);
    EXPECT_EQ(storage_config_field_index(""), 9u);
    // Ties the index function to the order of the name table, so the two cannot drift apart
    // unnoticed.
    for (std::size_t i = 0; i < kProfileConfigFields.size(); ++i) {
        EXPECT_EQ(profile_config_field_index(kProfileConfigFields[i]), i);
    }
    EXPECT_EQ(profile_config_field_index("Profile"), 12u);
    EXPECT_EQ(profile_config_field_index("profile "), 12u);
}

// The ten fields a profile must have; analysis_level and abuse_ipdb_api_key are left out because
// they are optional. The values equal the defaults of ProfileConfig, which lets most cases compare
// against a default config with one field changed. A changed default must be changed here too.
const std::string kRequired =
    R"("profile":"Domestic","firewall_enabled":true,"stateful_mode":true,"interactive_alerts":true,)"
    R"("alert_timeout_secs":30,"alert_default_block":true,"sync_enabled":true,"log_payload_entropy":true,)"
    R"("blocked_countries":[],"max_upload_alert_mb":100)";

// The extra text goes straight after the last member, so it has to start with its own comma.
std::string object(const std::string& extra = "") { return "{" + kRequired + extra + "}"; }

// Changes the first match only. The searched text must be present: otherwise find returns npos and
// std::string::replace throws std::out_of_range.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(ProfileConfigJson, ReadCases) {
    // Left at the defaults, this is also the expected result for inputs that only add unknown keys
    // or leave out optional fields.
    ProfileConfig key_none;
    ProfileConfig keyed;
    keyed.abuse_ipdb_api_key = "k";
    ProfileConfig server_zero;
    server_zero.profile = ProfileKind::Server;
    server_zero.alert_timeout_secs = 0;
    ProfileConfig countries;
    countries.blocked_countries = {"", "ru", "Long name ✓"};
    ProfileConfig big;
    // The largest 64-bit unsigned value; the table also has the number one above it, which must be
    // refused instead of wrapping to 0.
    big.max_upload_alert_mb = 18446744073709551615ull;
    ProfileConfig high;
    high.analysis_level = AnalysisLevel::High;

    struct Case {
        const char* name;
        std::string text;
        std::optional<ProfileConfig> expected;
    };
    // In array form only the last two fields may be missing, so ten and twelve values read while
    // nine and thirteen do not. The kind may be a name or an object with that name as its one key
    // and null as its value. Numbers must be plain unsigned integers: 3e1 is refused although it
    // equals 30. Country texts are not checked, so an empty one is kept.
    const std::vector<Case> cases{
        {"level and key left out", object(), key_none},
        {"key null", object(R"(,"abuse_ipdb_api_key":null)"), key_none},
        {"key given", object(R"(,"abuse_ipdb_api_key":"k")"), keyed},
        {"extra key of any value", object(R"(,"old_field":{"a":[1,{"b":null}]})"), key_none},
        {"kind in object form", replace(replace(object(), "\"Domestic\"", R"({"Server":null})"), "30", "0"),
         server_zero},
        {"any country texts", replace(object(), "[]", R"(["","ru","Long name ✓"])"), countries},
        {"largest u64", replace(object(), ":100", ":18446744073709551615"), big},
        {"trailing white space", object(R"(,"analysis_level":"High")") + " \r\n", high},
        {"array of ten", R"(["Domestic",true,true,true,30,true,true,true,[],100])", key_none},
        {"array of twelve", R"(["Domestic",true,true,true,30,true,true,true,[],100,"High",null])", high},
        {"array of nine", R"(["Domestic",true,true,true,30,true,true,true,[]])", std::nullopt},
        {"array of thirteen", R"(["Domestic",true,true,true,30,true,true,true,[],100,"High",null,1])", std::nullopt},
        {"kind in lower case", replace(object(), "Domestic", "domestic"), std::nullopt},
        {"level in capitals", object(R"(,"analysis_level":"HIGH")"), std::nullopt},
        {"kind object with a value", replace(object(), "\"Domestic\"", R"({"Server":1})"), std::nullopt},
        {"kind object with two members", replace(object(), "\"Domestic\"", R"({"Server":null,"x":null})"),
         std::nullopt},
        {"kind as a number", replace(object(), "\"Domestic\"", "0"), std::nullopt},
        {"negative time-out", replace(object(), ":30", ":-1"), std::nullopt},
        {"fractional time-out", replace(object(), ":30", ":30.5"), std::nullopt},
        {"exponent time-out", replace(object(), ":30", ":3e1"), std::nullopt},
        {"u64 overflow", replace(object(), ":100", ":18446744073709551616"), std::nullopt},
        {"countries null", replace(object(), "[]", "null"), std::nullopt},
        {"switch as a number", replace(object(), "\"stateful_mode\":true", "\"stateful_mode\":1"), std::nullopt},
        {"duplicate key", object(R"(,"profile":"Domestic")"), std::nullopt},
        {"missing required", replace(object(), R"(,"max_upload_alert_mb":100)", ""), std::nullopt},
        {"text after the value", object() + "x", std::nullopt},
        {"blank", "  ", std::nullopt},
        {"a string", R"("Domestic")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_profile_config(c.text);
        if (c.expected) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(r) << c.name;
        }
    }
}

TEST(ProfileConfigJson, MessagesOfTheReader) {
    // The removed text includes its leading comma, so what remains is valid JSON and the missing
    // field is the only fault.
    auto missing = read_profile_config(replace(object(), R"(,"max_upload_alert_mb":100)", ""));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("missing field `max_upload_alert_mb`"))
        << missing.error().message();
    auto dup = read_profile_config(object(R"(,"sync_enabled":true)"));
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().message().starts_with("duplicate field `sync_enabled`")) << dup.error().message();
    // The message speaks of 12 elements, the count of all fields, although ten are enough to read.
    auto short_array = read_profile_config(R"(["Domestic",true])");
    ASSERT_FALSE(short_array);
    EXPECT_TRUE(
        short_array.error().message().starts_with("invalid length 2, expected struct ProfileConfig with 12 elements"))
        << short_array.error().message();
    auto kind = read_profile_config(replace(object(), "Domestic", "Home"));
    ASSERT_FALSE(kind);
    EXPECT_TRUE(
        kind.error().message().starts_with("unknown variant `Home`, expected one of `Domestic`, `Server`, `Research`"))
        << kind.error().message();
}

TEST(ProfileConfigJson, WrittenTextReadsBackEqual) {
    ProfileConfig p;
    p.profile = ProfileKind::Research;
    p.interactive_alerts = false;
    // The largest value must come back exactly; a path through double would round it.
    p.alert_timeout_secs = 18446744073709551615ull;
    p.blocked_countries = {"R\"U", "back\\slash", "line\nbreak", "\x01"};
    p.analysis_level = AnalysisLevel::Low;
    p.abuse_ipdb_api_key = "enc:v1:abc";
    const std::string text = write_profile_config(p);
    // No space may appear anywhere, which shows that the output is compact. This works only while
    // no value set above contains a space itself.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find(R"("blocked_countries":["R\"U","back\\slash","line\nbreak","\u0001"])"), std::string::npos)
        << text;
    auto back = read_profile_config(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
    // The default config must also survive the round trip, with its key unset.
    EXPECT_EQ(*read_profile_config(write_profile_config({})), ProfileConfig{});
}

TEST(ProfileConfig, SamplingRatioOfEachLevel) {
    // The ratio falls as the level rises, so the highest level has the smallest number.
    EXPECT_EQ(sampling_ratio(AnalysisLevel::Low), 100u);
    EXPECT_EQ(sampling_ratio(AnalysisLevel::Medium), 10u);
    EXPECT_EQ(sampling_ratio(AnalysisLevel::High), 1u);
}

TEST(NotificationConfigJson, ReadCases) {
    const std::string full =
        R"({"webhook_url":"http://127.0.0.1:9/h","webhook_headers":[["Authorization","Bearer x"]],)"
        R"("min_severity":"medium","email_recipients":["a@b.c"],"smtp_host":"smtp.local","smtp_port":465,)"
        R"("smtp_user":"u","smtp_pass":"p","email_from":"f@b.c","enabled":true})";
    NotificationConfig expected_full;
    expected_full.webhook_url = "http://127.0.0.1:9/h";
    expected_full.webhook_headers = {{"Authorization", "Bearer x"}};
    expected_full.min_severity = "medium";
    expected_full.email_recipients = {"a@b.c"};
    expected_full.smtp_host = "smtp.local";
    expected_full.smtp_port = 465;
    expected_full.smtp_user = "u";
    expected_full.smtp_pass = "p";
    expected_full.email_from = "f@b.c";
    expected_full.enabled = true;

    // Fields not set here keep their defaults, among them enabled as false. The odd severity and
    // port 0 show that neither is checked beyond its type.
    NotificationConfig minimal;
    minimal.min_severity = "anything";
    minimal.smtp_port = 0;

    struct Case {
        const char* name;
        std::string text;
        std::optional<NotificationConfig> expected;
    };
    // Only the five optional texts may be left out, and null means the same as absent. The array
    // form needs all ten values, since enabled comes last and is required. A header is an array of
    // exactly two strings, and 65536 is one above the largest 16-bit port.
    const std::vector<Case> cases{
        {"all fields", full, expected_full},
        {"optional texts left out",
         R"({"webhook_headers":[],"min_severity":"anything","email_recipients":[],"smtp_port":0,"enabled":false})",
         minimal},
        {"optional texts null",
         R"({"webhook_url":null,"webhook_headers":[],"min_severity":"anything","email_recipients":[],)"
         R"("smtp_host":null,"smtp_port":0,"smtp_user":null,"smtp_pass":null,"email_from":null,"enabled":false})",
         minimal},
        {"array of ten", R"([null,[],"anything",[],null,0,null,null,null,false])", minimal},
        {"array of nine", R"([null,[],"anything",[],null,0,null,null,null])", std::nullopt},
        {"without enabled", R"({"webhook_headers":[],"min_severity":"high","email_recipients":[],"smtp_port":587})",
         std::nullopt},
        {"header of one string",
         R"({"webhook_headers":[["A"]],"min_severity":"high","email_recipients":[],"smtp_port":587,"enabled":false})",
         std::nullopt},
        {"header of three strings",
         R"({"webhook_headers":[["A","b","c"]],"min_severity":"high","email_recipients":[],"smtp_port":587,"enabled":false})",
         std::nullopt},
        {"port above u16",
         R"({"webhook_headers":[],"min_severity":"high","email_recipients":[],"smtp_port":65536,"enabled":false})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_notification_config(c.text);
        if (c.expected) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(r) << c.name;
        }
    }
    // The table shows only that this text is refused; here the reason is checked, without its
    // position.
    auto no_enabled = read_notification_config(
        R"({"webhook_headers":[],"min_severity":"high","email_recipients":[],"smtp_port":587})");
    EXPECT_TRUE(no_enabled.error().message().starts_with("missing field `enabled`"));
    auto short_array = read_notification_config("[null]");
    EXPECT_TRUE(short_array.error().message().starts_with(
        "invalid length 1, expected struct NotificationConfig with 10 elements"))
        << short_array.error().message();
    // Defaults of a newly made config; the minimal case above has to override both.
    EXPECT_EQ(NotificationConfig{}.smtp_port, 587);
    EXPECT_EQ(NotificationConfig{}.min_severity, "high");
}

}  // namespace
}  // namespace corvantide::models
