/*
 * Checks the text form of decoy lists in both directions. The writers must produce exact text, and
 * the reader must take that text back as well as a table of hand-made inputs, some accepted and
 * some refused. Records come from one helper with a fixed creation time, so the expected text can
 * be spelled out in full. The last test covers an offset timestamp, which is read in one zone and
 * written in another.
 */
#include "models/decoy.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvantide::models {
namespace {

using namespace std::chrono;

// The creation time is 2024-05-01 plus 8 hours, which is the 2024-05-01T08:00:00Z seen in the
// expected texts.
Decoy decoy(std::string id, DecoyKind kind, std::string value, std::string label) {
    return Decoy{std::move(id), kind, std::move(value), std::move(label), sys_days{year{2024} / 5 / 1} + hours{8}};
}

TEST(DecoyFileForm, PrettyTextIsExact) {
    // An empty list has no line break between its brackets, unlike the indented form below.
    EXPECT_EQ(write_decoy_file({}), "[]");
    // The first label needs quote and newline escapes; the second is empty and must still be
    // written as a key.
    std::vector<Decoy> list{decoy("a", DecoyKind::Port, "4444", "say \"hi\"\n"), decoy("b", DecoyKind::Share, "x", "")};
    EXPECT_EQ(write_decoy_file(list),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"kind\": \"port\",\n"
              "    \"value\": \"4444\",\n"
              "    \"label\": \"say \\\"hi\\\"\\n\",\n"
              "    \"created_at\": \"2024-05-01T08:00:00Z\"\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"b\",\n"
              "    \"kind\": \"share\",\n"
              "    \"value\": \"x\",\n"
              "    \"label\": \"\",\n"
              "    \"created_at\": \"2024-05-01T08:00:00Z\"\n"
              "  }\n"
              "]");
    auto back = read_decoy_list(write_decoy_file(list));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, list);
    // The one-record form keeps the same key order as the file form but has no white space.
    EXPECT_EQ(serialize(list[1]),
              R"({"id":"b","kind":"share","value":"x","label":"","created_at":"2024-05-01T08:00:00Z"})");
}

TEST(DecoyFileForm, ReaderAcceptsAndRefuses) {
    const std::string ok =
        R"({"id":"a","kind":"host","value":"10.0.0.9","label":"l","created_at":"2024-05-01T10:00:00+02:00"})";
    struct Case {
        std::string text;
        bool reads;
        std::size_t count = 0;
    };
    // One bad record refuses the whole list, as with the record lacking a label after a good one.
    // A record may also be an array of its five values in order. Unknown keys are skipped and a
    // space may replace the T in the time, but a time without a zone is refused.
    const Case cases[] = {
        {"[]", true, 0},
        {"  [ ] \n", true, 0},
        {"", false},
        {" \n\t", false},
        {"{}", false},
        {"null", false},
        {"[" + ok + "," + ok + "]", true, 2},  // ids not checked for uniqueness
        {"[" + ok + R"(,{"id":"b","kind":"port","value":"1","created_at":"2024-05-01T10:00:00Z"}])", false},
        {R"([{"id":"a","id":"b","kind":"host","value":"v","label":"l","created_at":"2024-05-01T10:00:00Z"}])", false},
        {R"([{"id":"a","kind":"Host","value":"v","label":"l","created_at":"2024-05-01T10:00:00Z"}])", false},
        {R"([{"id":"a","kind":{"host":null},"value":"v","label":"l","extra":[1,{}],"created_at":"2024-05-01 10:00:00Z"}])",
         true, 1},
        {R"([{"id":"a","kind":"host","value":"v","label":"l","created_at":"2024-05-01T10:00:00utc"}])", true, 1},
        {R"([["a","port","1","l","2024-05-01T10:00:00Z"]])", true, 1},
        {R"([["a","port","1","l"]])", false},
        {R"([{"id":1,"kind":"port","value":"1","label":"l","created_at":"2024-05-01T10:00:00Z"}])", false},
        {R"([{"id":"a","kind":"port","value":"1","label":"l","created_at":"2024-05-01 10:00:00"}])", false},
        {"[" + ok + ",]", false},
        {"[" + ok + "] x", false},
        {"\xEF\xBB\xBF[]", false},
    };
    for (const Case& c : cases) {
        auto r = read_decoy_list(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.text;
        if (r && c.reads) {
            EXPECT_EQ(r->size(), c.count) << c.text;
        }
    }
}

TEST(DecoyFileForm, OffsetTimeIsWrittenBackInUtc) {
    auto r = read_decoy_list(
        R"([{"id":"a","kind":"host","value":"v","label":"l","created_at":"2024-05-01T10:00:00+02:00"}])");
    ASSERT_TRUE(r);
    // 10:00 at +02:00 is 08:00 in UTC; the offset itself is not kept.
    EXPECT_NE(write_decoy_file(*r).find("\"created_at\": \"2024-05-01T08:00:00Z\""), std::string::npos);
}

}  // namespace
}  // namespace corvantide::models
