/*
 * Exercises the playbook rule routes against a real database table, from creation through listing
 * and update to deletion. The id returned by the create call is carried through the later steps,
 * and direct SQL is used both to prepare rows the route would not produce and to read what was
 * stored. Further tests cover refused bodies and a table that has disappeared.
 */
#include <gtest/gtest.h>

#include "action_fixture.hpp"

namespace corvantide::api::testing {
namespace {

using PlaybookHandlers = ActionFixture;

// A complete rule as a client sends it. It has no id and no created_at, which shows that both may
// be left out.
constexpr const char* kRule =
    R"({"name":"n","categories":"*","min_severity":"high","threshold":1,"window_secs":300,"block_src_ip":true,)"
    R"("block_dst_ip":false,"enabled":true})";

TEST_F(PlaybookHandlers, CreateListUpdateDelete) {
    // Empties the table first, so that the empty list and the row counts below do not depend on
    // rows that were already there.
    exec("DELETE FROM playbook_rules");
    EXPECT_EQ(call(Method::Get, "/api/playbook/rules").body, R"({"rules":[]})");
    auto created = call(Method::Post, "/api/playbook/rules", kRule);
    ASSERT_EQ(created.status, 200) << created.body;
    auto id = json_of(created).find("id")->as_i64();
    ASSERT_TRUE(id);
    EXPECT_EQ(created.body, R"({"id":)" + std::to_string(*id) + R"(,"ok":true})");
    // Written with SQL to get a row without a creation time, which the list must show as null
    // instead of failing or dropping the row.
    exec("INSERT INTO playbook_rules (name, created_at) VALUES ('nulltime', NULL)");

    auto listed = json_of(call(Method::Get, "/api/playbook/rules"));
    const auto& rules = *listed.find("rules")->as_array();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(*rules[0].find("block_src_ip")->as_bool(), true);
    EXPECT_EQ(*rules[0].find("window_secs")->as_u64(), 300u);
    // The time changes with each run, so its shape is compared and not its value.
    EXPECT_TRUE(fits(*rules[0].find("created_at")->as_string(), "9999-99-99 99:99:99"));
    EXPECT_TRUE(rules[1].find("created_at")->is_null());

    const std::string path = "/api/playbook/rules/" + std::to_string(*id);
    // Holds values at the edges: the largest u32 and u64, an unknown severity word, an extra
    // "action" key and an id that differs from the one in the path. All of it is accepted.
    std::string changed =
        R"({"id":999,"name":"m","categories":"","min_severity":"whatever","threshold":4294967295,)"
        R"("window_secs":18446744073709551615,"block_src_ip":false,"block_dst_ip":true,"enabled":false,"action":1})";
    EXPECT_EQ(call(Method::Put, path, changed).body, R"({"ok":true,"updated":true})");
    // The same update again still answers true, because updated tells that the row was found, not
    // that its content changed.
    EXPECT_EQ(call(Method::Put, path, changed).body, R"({"ok":true,"updated":true})");
    // Finding the new values under the id from the path shows that the 999 in the body was
    // ignored.
    auto row = rows("SELECT name, threshold, window_secs, enabled FROM playbook_rules WHERE id = ?", {db::Value(*id)});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(*row[0][0].as_text(), "m");
    EXPECT_EQ(*row[0][1].as_int(), 4294967295);
    // The u64 maximum does not fit a signed 64-bit integer, so it is stored as the largest value
    // that does, not wrapped to -1.
    EXPECT_EQ(*row[0][2].as_int(), INT64_MAX);
    EXPECT_EQ(*row[0][3].as_int(), 0);
    EXPECT_EQ(call(Method::Put, "/api/playbook/rules/424242", kRule).body, R"({"ok":true,"updated":false})");
    // An update of an unknown id must not insert a row: there are still the created one and the
    // one added by SQL.
    EXPECT_EQ(rows("SELECT * FROM playbook_rules").size(), 2u);

    EXPECT_EQ(call(Method::Delete, path).body, R"({"deleted":true,"ok":true})");
    // Deleting a rule that is already gone is no error; only the deleted flag changes.
    EXPECT_EQ(call(Method::Delete, path).body, R"({"deleted":false,"ok":true})");
}

// Columns count from 1 and point at the last character read: in {"id":"5","name":"n"} the bad
// value "5" ends at column 9. A missing field is noticed only at the closing brace, hence column
// 124 for the long body.
TEST_F(PlaybookHandlers, Refusals) {
    struct Case {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {"{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
        {R"({"name":"n","categories":"*","min_severity":"high","threshold":1,"window_secs":300,"block_src_ip":true,"block_dst_ip":false})",
         422, "Failed to deserialize the JSON body into the target type: missing field `enabled` at line 1 column 124"},
        {R"({"name":"n","categories":"*","min_severity":"high","threshold":-1})", 422,
         "Failed to deserialize the JSON body into the target type: threshold: invalid value: integer `-1`, expected u32 at line 1 column 65"},
        {R"({"name":"n","categories":"*","min_severity":"high","threshold":1.5})", 422,
         "Failed to deserialize the JSON body into the target type: threshold: invalid type: floating point `1.5`, expected u32 at line 1 column 66"},
        {R"({"id":"5","name":"n"})", 422,
         "Failed to deserialize the JSON body into the target type: id: invalid type: string \"5\", expected i64 at line 1 column 9"},
        {R"([null,"n","*","high",1,300,true,true,true,null,1])", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 48"},
    };
    for (const auto& c : cases) {
        auto r = call(Method::Post, "/api/playbook/rules", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }
    // Ten values in field order are a valid rule. The table above sends the same array with an
    // eleventh value, which is refused at column 48, where that value stands.
    EXPECT_EQ(call(Method::Post, "/api/playbook/rules", R"([null,"n","*","high",1,300,true,true,true,null])").status,
              200);
    EXPECT_EQ(call(Method::Put, "/api/playbook/rules/abc", kRule).body, "Invalid URL: Cannot parse `abc` to a `i64`");
    // The last argument replaces the content type with an empty one, so the valid rule is refused
    // before it is read.
    EXPECT_EQ(call(Method::Put, "/api/playbook/rules/1", kRule, "").status, 415);
}

TEST_F(PlaybookHandlers, DatabaseFailure) {
    exec("DROP TABLE playbook_rules");
    // The four answers are collected first, in the order written. Rule 1 need not exist, since the
    // missing table makes the statement fail before any row is looked for.
    for (auto r : {call(Method::Get, "/api/playbook/rules"), call(Method::Post, "/api/playbook/rules", kRule),
                   call(Method::Put, "/api/playbook/rules/1", kRule), call(Method::Delete, "/api/playbook/rules/1")}) {
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(r.body.starts_with("DB error: ")) << r.body;
    }
}

}  // namespace
}  // namespace corvantide::api::testing
