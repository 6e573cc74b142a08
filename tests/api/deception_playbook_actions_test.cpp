/*
 * Tests the decoy endpoints and the playbook rule endpoints by sending requests through the shared
 * fixture and then looking behind the answers, at the decoy file and list or at the playbook_rules
 * table. The decoy half checks that answers, memory and file agree after additions and deletions.
 * The playbook half follows one rule from creation through update to deletion, with its generated
 * id carried from step to step. Both halves compare refusals with exact texts, and the last test
 * removes the table to see how database errors are reported.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "action_fixture.hpp"
#include "models/decoy.hpp"

namespace corvantide::api::testing {
namespace {

using DecoyActions = ActionFixture;
using PlaybookActions = ActionFixture;

// Each '9' of the shape stands for a digit, each 'x' for a lower-case hex digit; other bytes are literal.
bool fits(std::string_view text, std::string_view shape) {
    // Equal lengths are required first, which also keeps shape[i] in range in the loop.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The condition is true for a mismatch. With shape "4x9", "4a7" passes, while "4A7" fails
        // at the upper-case letter and "5a7" at the literal 4.
        if (shape[i] == '9' ? !(c >= '0' && c <= '9')
                            : shape[i] == 'x' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c != shape[i])
            return false;
    }
    return true;
}

std::string file_text(const std::filesystem::path& p) {
    // Binary mode stops line-end translation on platforms that do it, so the text equals the
    // stored bytes.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DecoyActions, AddTrimsTheValueSavesTheFileAndListsInOrder) {
    EXPECT_EQ(call(Method::Get, "/api/deception").body, "[]");
    // The JSON text holds a no-break space and an escaped line feed around the address, so
    // trimming has to cover more than plain blanks.
    auto added = call(Method::Post, "/api/deception", "{\"kind\":\"host\",\"value\":\"\\u00a0 203.0.113.9 \\n\"}");
    ASSERT_EQ(added.status, 200) << added.body;
    auto v = json_of(added);
    // The 4 in the third group is literal and marks a version 4 UUID; the other positions may hold
    // any lower-case hex digit.
    EXPECT_TRUE(fits(*v.find("id")->as_string(), "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << added.body;
    const std::string prefix = R"({"id":")" + *v.find("id")->as_string() + R"(","kind":"host","value":"203.0.113.9","label":"","created_at":")";
    EXPECT_TRUE(added.body.starts_with(prefix)) << added.body;
    EXPECT_TRUE(added.body.ends_with(R"(Z"})")) << added.body;

    // No check of the value, no duplicate check; control characters and long texts are kept as sent.
    const std::string label(1 << 20, 'L');
    auto second = call(Method::Post, "/api/deception", R"({"kind":"port","value":"a\"b\u0001c","label":")" + label + R"("})");
    ASSERT_EQ(second.status, 200);
    // Sent as an array of two, without the label. It repeats the kind and value of the second
    // decoy and must still become an entry of its own.
    call(Method::Post, "/api/deception", R"(["port","a\"b\u0001c"])");

    auto listed = call(Method::Get, "/api/deception");
    auto list = state.decoys->list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].value, "a\"b\x01" "c");
    EXPECT_EQ(list[1].label, label);
    EXPECT_NE(list[1].id, list[2].id);
    // The listing must be the plain concatenation of the serialized decoys in order of insertion,
    // with no extra blanks.
    EXPECT_EQ(listed.body, "[" + models::serialize(list[0]) + "," + models::serialize(list[1]) + "," +
                               models::serialize(list[2]) + "]");
    // The file reads back to the same list.
    auto read = models::read_decoy_list(file_text(decoy_path));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, list);
}

TEST_F(DecoyActions, DeleteAnswers200Or404AndLeavesTheFileAloneWhenNothingMatched) {
    auto added = json_of(call(Method::Post, "/api/deception", R"({"kind":"account","value":"svc"})"));
    const std::string id = *added.find("id")->as_string();
    const std::string before = file_text(decoy_path);
    const auto mtime = std::filesystem::last_write_time(decoy_path);
    // A shortened id counts as unknown, since ids are matched whole.
    auto missing = call(Method::Delete, "/api/deception/" + id.substr(0, 8));
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    EXPECT_EQ(std::filesystem::last_write_time(decoy_path), mtime);
    EXPECT_EQ(call(Method::Delete, "/api/deception/" + id).status, 200);
    EXPECT_EQ(file_text(decoy_path), "[]");
    // Shows that the file did hold the decoy before, so the "[]" above is the effect of the
    // delete.
    EXPECT_NE(before, "[]");
}

TEST_F(DecoyActions, BodyRefusals) {
    struct Case {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {R"({"kind":"Port","value":"1"})", 422,
         "Failed to deserialize the JSON body into the target type: kind: unknown variant `Port`, expected one of `port`, "
         "`host`, `account`, `file`, `share` at line 1 column 14"},
        {R"({"kind":1,"value":"1"})", 400, "Failed to parse the request body as JSON: kind: expected value at line 1 column 9"},
        {R"({"kind":"port","value":"1","label":null})", 422,
         "Failed to deserialize the JSON body into the target type: label: invalid type: null, expected a string at line 1 column 39"},
        {R"(["port"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct AddDecoyBody with 3 elements at line 1 column 8"},
        {R"({"kind":"port","value":"1","label":"a","label":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `label` at line 1 column 46"},
    };
    // Columns count from 1 and point at the last byte read. In {"kind":"Port" the closing quote of
    // the value is byte 14, hence column 14. A wrong JSON type for kind gives 400, an unknown
    // variant name 422.
    for (const auto& c : cases) {
        auto r = call(Method::Post, "/api/deception", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }
    EXPECT_EQ(call(Method::Post, "/api/deception", R"({"kind":{"share":null},"value":"s"})").status, 200);
    EXPECT_EQ(state.decoys->list().size(), 1u);
}

// A complete rule without an id, because the table assigns one. Tests that expect success or a
// database error use it so that the body itself is never the reason for a refusal.
constexpr const char* kRule =
    R"({"name":"n","categories":"*","min_severity":"high","threshold":1,"window_secs":300,"block_src_ip":true,)"
    R"("block_dst_ip":false,"enabled":true})";

TEST_F(PlaybookActions, CreateListUpdateDelete) {
    // Starts from an empty table, so the exact counts and positions below hold whatever rows were
    // there before.
    exec("DELETE FROM playbook_rules");
    EXPECT_EQ(call(Method::Get, "/api/playbook/rules").body, R"({"rules":[]})");
    auto created = call(Method::Post, "/api/playbook/rules", kRule);
    ASSERT_EQ(created.status, 200) << created.body;
    auto id = json_of(created).find("id")->as_i64();
    ASSERT_TRUE(id);
    EXPECT_EQ(created.body, R"({"id":)" + std::to_string(*id) + R"(,"ok":true})");
    // Inserted past the API to get a row without a creation time, which the listing must show as
    // null. The columns not named here take their defaults.
    exec("INSERT INTO playbook_rules (name, created_at) VALUES ('nulltime', NULL)");

    auto listed = json_of(call(Method::Get, "/api/playbook/rules"));
    const auto& rules = *listed.find("rules")->as_array();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(*rules[0].find("block_src_ip")->as_bool(), true);
    EXPECT_EQ(*rules[0].find("window_secs")->as_u64(), 300u);
    EXPECT_TRUE(fits(*rules[0].find("created_at")->as_string(), "9999-99-99 99:99:99"));
    EXPECT_TRUE(rules[1].find("created_at")->is_null());

    const std::string path = "/api/playbook/rules/" + std::to_string(*id);
    // Stretches what an update accepts: the id 999 loses to the one in the path, the unknown field
    // action is ignored, and an empty category and an unknown severity pass. The threshold is the
    // largest u32. The window is the largest u64, which does not fit the signed column and is
    // stored as INT64_MAX.
    std::string changed = R"({"id":999,"name":"m","categories":"","min_severity":"whatever","threshold":4294967295,)"
                          R"("window_secs":18446744073709551615,"block_src_ip":false,"block_dst_ip":true,"enabled":false,"action":1})";
    EXPECT_EQ(call(Method::Put, path, changed).body, R"({"ok":true,"updated":true})");
    // Repeating the same update still reports updated:true, so the flag means that the row was
    // found, not that a value changed.
    EXPECT_EQ(call(Method::Put, path, changed).body, R"({"ok":true,"updated":true})");
    auto row = rows("SELECT name, threshold, window_secs, enabled FROM playbook_rules WHERE id = ?", {db::Value(*id)});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(*row[0][0].as_text(), "m");
    EXPECT_EQ(*row[0][1].as_int(), 4294967295);
    EXPECT_EQ(*row[0][2].as_int(), INT64_MAX);
    EXPECT_EQ(*row[0][3].as_int(), 0);
    EXPECT_EQ(call(Method::Put, "/api/playbook/rules/424242", kRule).body, R"({"ok":true,"updated":false})");
    // Still the created rule and the inserted one: an update for an unknown id adds no row.
    EXPECT_EQ(rows("SELECT * FROM playbook_rules").size(), 2u);

    EXPECT_EQ(call(Method::Delete, path).body, R"({"deleted":true,"ok":true})");
    // A second delete is no error; it answers ok with deleted:false.
    EXPECT_EQ(call(Method::Delete, path).body, R"({"deleted":false,"ok":true})");
}

TEST_F(PlaybookActions, Refusals) {
    struct Case {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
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
    // A wrong type is reported where it is met, before missing fields are looked for: the body
    // with threshold -1 also lacks window_secs, yet the threshold is named. The array case fails
    // with 400 at byte 48, its eleventh element.
    for (const auto& c : cases) {
        auto r = call(Method::Post, "/api/playbook/rules", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }
    // The same array without the eleventh element is accepted, which fixes the length at ten.
    EXPECT_EQ(call(Method::Post, "/api/playbook/rules", R"([null,"n","*","high",1,300,true,true,true,null])").status, 200);
    EXPECT_EQ(call(Method::Put, "/api/playbook/rules/abc", kRule).body, "Invalid URL: Cannot parse `abc` to a `i64`");
    EXPECT_EQ(call(Method::Put, "/api/playbook/rules/1", kRule, "").status, 415);
}

TEST_F(PlaybookActions, DatabaseFailure) {
    exec("DROP TABLE playbook_rules");
    // The braced list performs the calls in the order written, before the loop body starts. Bodies
    // and ids are well formed, so the missing table is what makes them fail.
    for (auto r : {call(Method::Get, "/api/playbook/rules"), call(Method::Post, "/api/playbook/rules", kRule),
                   call(Method::Put, "/api/playbook/rules/1", kRule), call(Method::Delete, "/api/playbook/rules/1")}) {
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(r.body.starts_with("DB error: ")) << r.body;
    }
}

}  // namespace
}  // namespace corvantide::api::testing
