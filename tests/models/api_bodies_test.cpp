/*
 * Reads JSON request bodies into records and compares the outcome with tables of expected rows. A
 * row holds either the record or the exact error text, and check() runs json::from_body on the
 * body and branches on which of the two is present. The tables cover the object form, where keys
 * may come in another order, and the array form, where position decides the field. The last test
 * calls json::from_body directly, because it looks at the kind of failure instead of its text.
 */
#include "models/api_bodies.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace corvantide::models {
namespace {

// One request body and what reading it gives: the record, or the failure as the HTTP layer
// reports it (path, message and position).
template <class T>
struct Row {
    std::string_view body;
    // A string literal in a row selects the string_view alternative, since the record types are
    // aggregates and do not convert from a literal. Writing the record type out selects T.
    std::variant<T, std::string_view> expected;
};

// A failed ASSERT returns from this function only, so the remaining rows of that table are skipped
// while the calling test goes on to its next table. The body is streamed into each failure because
// the rows have no names.
template <class T>
void check(std::span<const Row<T>> rows) {
    for (const Row<T>& row : rows) {
        auto got = json::from_body<T>(row.body);
        if (const T* want = std::get_if<T>(&row.expected)) {
            // Stops before the dereference below, which needs a value to be present.
            ASSERT_TRUE(got) << row.body << " -> " << got.error().detail();
            EXPECT_TRUE(*got == *want) << row.body;
        } else {
            ASSERT_FALSE(got) << row.body;
            EXPECT_EQ(got.error().detail(), std::get<std::string_view>(row.expected)) << row.body;
        }
    }
}

// Lets tests pass a plain array. Template deduction does not look through the conversion from
// array to span, so T could not be found from the overload above. The span built here is not an
// array, so the inner call goes to that overload and does not recurse.
template <class T, std::size_t N>
void check(const Row<T> (&rows)[N]) {
    check(std::span<const Row<T>>(rows));
}

TEST(ApiBodies, WhitelistBody) {
    // Columns count from 1. In the two-element array the closing bracket is character 10, which is
    // where the short length is noticed; with a fourth element the position is that of the extra
    // value, character 15. A repeated key is reported at the closing quote of its second
    // occurrence, and a null description still counts as the first one. Unknown keys are skipped
    // with their whole nested value. Errors inside a field start with the field's path, while
    // errors about the record as a whole have none.
    const Row<WhitelistBody> rows[] = {
        {R"({"value":"1.2.3.4","type":"ip"})", WhitelistBody{"1.2.3.4", "ip", std::nullopt}},
        {R"({"description":"d","type":"ip","value":"v"})", WhitelistBody{"v", "ip", "d"}},
        {R"({"value":"v","type":"ip","description":null})", WhitelistBody{"v", "ip", std::nullopt}},
        {R"({"value":"v","type":"ip","note":{"a":[1,2,{"b":null}]}})", WhitelistBody{"v", "ip", std::nullopt}},
        {R"(["v","ip",null])", WhitelistBody{"v", "ip", std::nullopt}},
        {R"(["v","ip","d"])", WhitelistBody{"v", "ip", "d"}},
        {R"(["v","ip"])", "invalid length 2, expected struct WhitelistBody with 3 elements at line 1 column 10"},
        {R"(["v","ip","d",1])", "trailing characters at line 1 column 15"},
        {R"({"value":"v","value":"w","type":"ip"})", "duplicate field `value` at line 1 column 20"},
        {R"({"value":"v","type":"ip","description":null,"description":"d"})",
         "duplicate field `description` at line 1 column 57"},
        {R"({"value":"v"})", "missing field `type` at line 1 column 13"},
        {R"({"value":"v","type":7})", "type: invalid type: integer `7`, expected a string at line 1 column 21"},
        {R"("v")", "invalid type: string \"v\", expected struct WhitelistBody at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    check(rows);
}

TEST(ApiBodies, TextOnlyBodies) {
    // Reading checks shape, not meaning, so arbitrary profile text is accepted. Keys are
    // case-sensitive: "Profile" is skipped as unknown, and the missing field is then reported at
    // the closing brace, character 20.
    const Row<SetProfileBody> profiles[] = {
        {R"({"profile":"anything at all"})", SetProfileBody{"anything at all"}},
        {R"(["server"])", SetProfileBody{"server"}},
        {"[]", "invalid length 0, expected struct SetProfileBody with 1 element at line 1 column 2"},
        {R"({"Profile":"server"})", "missing field `profile` at line 1 column 20"},
    };
    check(profiles);

    // A wrong scalar is reported at its last character: in the null row the value fills columns 7
    // to 10, so the error says 10.
    const Row<AbuseIpDbCheckBody> checks[] = {
        {R"({"ip":"8.8.8.8"})", AbuseIpDbCheckBody{"8.8.8.8"}},
        {R"(["8.8.8.8"])", AbuseIpDbCheckBody{"8.8.8.8"}},
        // Only the first value of a request body is read.
        {R"({"ip":"8.8.8.8"} {"x")", AbuseIpDbCheckBody{"8.8.8.8"}},
        {R"({"IP":"8.8.8.8"})", "missing field `ip` at line 1 column 16"},
        {R"({"ip":"a","ip":"b"})", "duplicate field `ip` at line 1 column 14"},
        {R"({"ip":null})", "ip: invalid type: null, expected a string at line 1 column 10"},
        {"12", "invalid type: integer `12`, expected struct AbuseIpDbCheckBody at line 1 column 2"},
    };
    check(checks);

    // "bogus" reads without error, so code that uses the level has to deal with unknown names
    // itself.
    const Row<AnalysisLevelBody> levels[] = {
        {R"({"level":"HIGH"})", AnalysisLevelBody{"HIGH"}},
        {R"({"level":"bogus","comment":"x"})", AnalysisLevelBody{"bogus"}},
        {R"({"level":true})", "level: invalid type: boolean `true`, expected a string at line 1 column 13"},
        {"{}", "missing field `level` at line 1 column 2"},
    };
    check(levels);

    // The array form follows the record's order, alert_id and then action, whatever order the
    // object form uses. The spelling of the action is kept as sent, as "Allow" shows.
    const Row<ResolveAlertBody> resolves[] = {
        {R"({"action":"always_block","alert_id":"fw-1"})", ResolveAlertBody{"fw-1", "always_block"}},
        {R"(["fw-1","Allow"])", ResolveAlertBody{"fw-1", "Allow"}},
        {R"({"alert_id":"fw-1"})", "missing field `action` at line 1 column 19"},
        {R"({"alert_id":17,"action":"allow"})",
         "alert_id: invalid type: integer `17`, expected a string at line 1 column 14"},
        {R"(["fw-1"])", "invalid length 1, expected struct ResolveAlertBody with 2 elements at line 1 column 8"},
    };
    check(resolves);
}

TEST(ApiBodies, BlockRequests) {
    // In the object form a missing reason and a null reason both give nullopt, so the record
    // cannot tell them apart.
    const Row<BlockIpRequest> ips[] = {
        {R"({"ip":"10.0.0.1"})", BlockIpRequest{"10.0.0.1", std::nullopt}},
        {R"({"ip":"10.0.0.1","reason":"scan"})", BlockIpRequest{"10.0.0.1", "scan"}},
        {R"(["10.0.0.1",null])", BlockIpRequest{"10.0.0.1", std::nullopt}},
        // In the array form an optional field must be present.
        {R"(["10.0.0.1"])", "invalid length 1, expected struct BlockIpRequest with 2 elements at line 1 column 12"},
        {R"({"IP":"10.0.0.1"})", "missing field `ip` at line 1 column 17"},
        {R"({"ip":"a","reason":5})", "reason: invalid type: integer `5`, expected a string at line 1 column 20"},
    };
    check(ips);

    // The doubled backslashes in the raw string are JSON escapes, and those in the expected record
    // are C++ escapes; both stand for single backslashes. A list in place of text is refused
    // before its opening bracket is consumed, so the error gives column 12, the colon, although
    // the bracket is character 13.
    const Row<BlockProgramRequest> programs[] = {
        {R"({"exe_path":"C:\\Tools\\x.exe","reason":null})", BlockProgramRequest{"C:\\Tools\\x.exe", std::nullopt}},
        {R"(["/usr/bin/nc","reverse shell"])", BlockProgramRequest{"/usr/bin/nc", "reverse shell"}},
        {R"({"reason":"r"})", "missing field `exe_path` at line 1 column 14"},
        {R"({"exe_path":["x"]})", "exe_path: invalid type: sequence, expected a string at line 1 column 12"},
    };
    check(programs);
}

TEST(ApiBodies, AbuseIpDbReportBodyDefaults) {
    // Categories and comment fall back to an empty list and empty text when left out, and here
    // even the array form may stop early. The default covers absence only: an explicit null for
    // categories is an error. An empty array still fails because ip has no default, and the
    // message names the full count of 3 elements. 70000 is above the u16 maximum of 65535, and the
    // path gives the index of the bad element.
    const Row<AbuseIpDbReportBody> rows[] = {
        {R"({"ip":"1.2.3.4"})", AbuseIpDbReportBody{"1.2.3.4", {}, ""}},
        {R"(["1.2.3.4"])", AbuseIpDbReportBody{"1.2.3.4", {}, ""}},
        {R"(["1.2.3.4",[14,18]])", AbuseIpDbReportBody{"1.2.3.4", {14, 18}, ""}},
        {R"({"comment":"ssh brute force","categories":[18,22],"ip":"1.2.3.4"})",
         AbuseIpDbReportBody{"1.2.3.4", {18, 22}, "ssh brute force"}},
        {R"({"ip":"1.2.3.4","categories":null})",
         "categories: invalid type: null, expected a sequence at line 1 column 33"},
        {R"({"ip":"1.2.3.4","categories":[70000]})",
         "categories[0]: invalid value: integer `70000`, expected u16 at line 1 column 35"},
        {R"({"categories":[]})", "missing field `ip` at line 1 column 17"},
        {"[]", "invalid length 0, expected struct AbuseIpDbReportBody with 3 elements at line 1 column 2"},
    };
    check(rows);
}

TEST(ApiBodies, AddDecoyBodyKinds) {
    // The label may be left out in both forms, but kind and value may not. A kind is either a bare
    // name or an object with that name as its one key and null as its value. Names match by exact
    // case, so "Port" is unknown, while a number is refused as not being a possible kind at all.
    const Row<AddDecoyBody> rows[] = {
        {R"({"kind":"host","value":"10.0.0.99"})", AddDecoyBody{DecoyKind::Host, "10.0.0.99", ""}},
        {R"({"kind":"account","value":"admin2","label":"fake admin"})",
         AddDecoyBody{DecoyKind::Account, "admin2", "fake admin"}},
        {R"(["file","C:/bait.docx"])", AddDecoyBody{DecoyKind::File, "C:/bait.docx", ""}},
        {R"({"kind":{"share":null},"value":"s"})", AddDecoyBody{DecoyKind::Share, "s", ""}},
        {R"({"kind":"Port","value":"4444"})",
         "kind: unknown variant `Port`, expected one of `port`, `host`, `account`, `file`, `share` at line 1 column 14"},
        {R"({"kind":1,"value":"x"})", "kind: expected value at line 1 column 9"},
        {R"({"kind":"port"})", "missing field `value` at line 1 column 15"},
        {R"(["port"])", "invalid length 1, expected struct AddDecoyBody with 3 elements at line 1 column 8"},
    };
    check(rows);
}

TEST(ApiBodies, SetPolicyBodyPorts) {
    // The port list must be present even when empty. The values 0 and 65535 are the ends of the
    // u16 range and both read; 65536 and -1 are integers out of range, an invalid value, whereas
    // 80.5 is an invalid type. The flag takes no number in place of a boolean.
    const Row<SetPolicyBody> rows[] = {
        {R"({"process":"a.exe","allowed":true,"allowed_ports":[]})", SetPolicyBody{"a.exe", true, {}}},
        {R"({"process":"a.exe","allowed":false,"allowed_ports":[0,65535]})", SetPolicyBody{"a.exe", false, {0, 65535}}},
        {R"(["a.exe",true,[443]])", SetPolicyBody{"a.exe", true, {443}}},
        {R"({"process":"a.exe","allowed":true})", "missing field `allowed_ports` at line 1 column 34"},
        {R"({"process":"a","allowed":true,"allowed_ports":[65536]})",
         "allowed_ports[0]: invalid value: integer `65536`, expected u16 at line 1 column 52"},
        {R"({"process":"a","allowed":true,"allowed_ports":[80,-1]})",
         "allowed_ports[1]: invalid value: integer `-1`, expected u16 at line 1 column 52"},
        {R"({"process":"a","allowed":true,"allowed_ports":[80.5]})",
         "allowed_ports[0]: invalid type: floating point `80.5`, expected u16 at line 1 column 51"},
        {R"({"process":"a","allowed":1,"allowed_ports":[]})",
         "allowed: invalid type: integer `1`, expected a boolean at line 1 column 26"},
    };
    check(rows);
}

TEST(ApiBodies, PlaybookRuleForms) {
    const PlaybookRule bare{std::nullopt, "n", "c", "high", 3, 60, true, false, true, std::nullopt};
    // Differs from bare in the two optional fields alone, so the object rows show both their
    // absence and their presence.
    PlaybookRule stored = bare;
    stored.id = 7;
    stored.created_at = "2024-01-01T00:00:00Z";
    // Adjacent literals join into one line of text, so columns run on across them, as far as 134
    // for the bad enabled flag. The array form has no keys, so paths are indexes: [0] is id, [4]
    // threshold and [5] window_secs. 4294967296 is one more than a u32 holds. Both optional fields
    // need an explicit null in an array, which is why nine elements are too few.
    const Row<PlaybookRule> rows[] = {
        {R"({"name":"n","categories":"c","min_severity":"high","threshold":3,"window_secs":60,)"
         R"("block_src_ip":true,"block_dst_ip":false,"enabled":true})",
         bare},
        {R"({"id":7,"name":"n","categories":"c","min_severity":"high","threshold":3,"window_secs":60,)"
         R"("block_src_ip":true,"block_dst_ip":false,"enabled":true,"created_at":"2024-01-01T00:00:00Z"})",
         stored},
        {R"([null,"n","c","high",3,60,true,false,true,null])", bare},
        {R"({"name":"n","categories":"c","min_severity":"high","threshold":3,"window_secs":60,)"
         R"("block_src_ip":true,"block_dst_ip":false,"enabled":1})",
         "enabled: invalid type: integer `1`, expected a boolean at line 1 column 134"},
        {R"([null,"n","c","high",3,60,true,false,true])",
         "invalid length 9, expected struct PlaybookRule with 10 elements at line 1 column 42"},
        {R"([null,"n","c","high",4294967296,60,true,false,true,null])",
         "[4]: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"([null,"n","c","high",3,1.5,true,false,true,null])",
         "[5]: invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
        {R"(["7","n","c","high",3,60,true,false,true,null])",
         "[0]: invalid type: string \"7\", expected i64 at line 1 column 4"},
        {R"({"name":"n"})", "missing field `categories` at line 1 column 12"},
    };
    check(rows);
}

// The HTTP layer answers malformed text and well-formed text of the wrong shape differently.
TEST(ApiBodies, FailureKinds) {
    struct KindRow {
        std::string_view body;
        json::FailureKind kind;
    };
    // Text that stops early is Eof, a missing colon is Syntax, and valid JSON with a wrong type or
    // a missing field is Data.
    const KindRow rows[] = {
        {"", json::FailureKind::Eof},
        {R"({"ip":)", json::FailureKind::Eof},
        {R"({"ip" "a"})", json::FailureKind::Syntax},
        {R"({"ip":1})", json::FailureKind::Data},
        {"{}", json::FailureKind::Data},
    };
    for (const KindRow& row : rows) {
        auto got = json::from_body<AbuseIpDbCheckBody>(row.body);
        ASSERT_FALSE(got) << row.body;
        EXPECT_EQ(got.error().kind, row.kind) << row.body;
    }
}

}  // namespace
}  // namespace corvantide::models
