/*
 * Drives the whitelist routes with complete requests and compares status, body text and table rows
 * with exact expected values. The fixture's call() sends a request, while exec() and rows()
 * prepare and inspect the database behind it. Object keys in the answers come out in alphabetical
 * order, which lets whole bodies be compared as plain text. The last test builds its own database
 * and service instead, because its disk has to fill up after the setup and before the first
 * request.
 */
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action_fixture.hpp"
#include "support/small_disk.hpp"

namespace corvantide::api::testing {
namespace {

using WhitelistHandlers = ActionFixture;

// The answer echoes the value in the case it was sent, while the table holds it in lower case.
// "adserver" therefore meets the row that "AdServer" made and answers with the same id 1.
TEST_F(WhitelistHandlers, AddStoresLowerCaseAnswersAsSentAndKeepsTheIdOnUpdate) {
    auto first = call(Method::Post, "/api/whitelist", R"({"value":"AdServer","type":"domain","description":"one"})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.body, R"({"description":"one","id":1,"type":"domain","value":"AdServer"})");
    auto second = call(Method::Post, "/api/whitelist", R"({"value":"adserver","type":"domain"})");
    EXPECT_EQ(second.body, R"({"description":null,"id":1,"type":"domain","value":"adserver"})");
    // An update replaces the description too: the second request gives none, so the stored "one"
    // becomes null.
    auto stored = rows("SELECT value, description FROM whitelist");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(*stored[0][0].as_text(), "adserver");
    EXPECT_TRUE(stored[0][1].is_null());
    // The same value as an address is another entry.
    EXPECT_NE(json_of(call(Method::Post, "/api/whitelist", R"({"value":"adserver","type":"ip"})")).find("id")->as_i64(),
              1);
    EXPECT_EQ(rows("SELECT * FROM whitelist").size(), 2u);
}

TEST_F(WhitelistHandlers, Refusals) {
    // Status 400 covers text that is not complete JSON and strings with a refused content; 422
    // covers well-formed JSON of the wrong shape. The column is where reading stopped: in
    // {"value":"a","value" the second key ends at character 20, and a missing field is noticed
    // only at the closing brace, character 33 for the "Type" case. Keys are case-sensitive, so
    // "Type" counts as unknown and leaves "type" missing.
    struct Case {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {R"({"value":"a.com","type":"IP"})", 400, "type must be 'domain' or 'ip'"},
        {R"({"value":"a.com","type":"Domain"})", 400, "type must be 'domain' or 'ip'"},
        {R"({"value":"a.com","type":"host"})", 400, "type must be 'domain' or 'ip'"},
        {R"({"value":"","type":"domain"})", 400, "value must not be empty"},
        {R"({"value":" \t ","type":"domain"})", 400, "value must not be empty"},
        {R"({"value":"a.com","Type":"domain"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `type` at line 1 column 33"},
        {R"({})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `value` at line 1 column 2"},
        {R"(["a.com","domain"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct WhitelistBody with 3 elements at line 1 column 18"},
        {R"({"value":"a","value":"b","type":"domain"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `value` at line 1 column 20"},
        {R"({"value":1,"type":"domain"})", 422,
         "Failed to deserialize the JSON body into the target type: value: invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"value":"a.com",)", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 17"},
        {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = call(Method::Post, "/api/whitelist", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }
    // The body is a valid entry, so the content type alone causes the refusal.
    auto plain = call(Method::Post, "/api/whitelist", R"({"value":"a.com","type":"domain"})", "text/plain");
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    // Deep nesting under an unknown key is skipped; deep nesting in the record is refused.
    std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') +
                       R"(,"value":"deep.com","type":"domain"})";
    EXPECT_EQ(call(Method::Post, "/api/whitelist", deep).status, 200);
    // One byte more than 2 MiB (2 * 1024 * 1024 = 2097152). Blanks alone would be a 400 parse
    // error, so 413 shows that the size is checked before the JSON.
    EXPECT_EQ(call(Method::Post, "/api/whitelist", std::string(2'097'153, ' ')).status, 413);
    // The one row is deep.com; no refused request left anything behind.
    EXPECT_EQ(rows("SELECT * FROM whitelist").size(), 1u);
}

TEST_F(WhitelistHandlers, ListFiltersByTypeNewestFirstAndDeleteCountsRows) {
    // Explicit dates fix the order. Ids follow the insertion, so old.com is 1, new.com is 2 and
    // the address is 3, and the newest-first list shows id 2 before id 1.
    exec(
        "INSERT INTO whitelist (value, type, created_at) VALUES ('old.com','domain','2024-01-01 00:00:00'),"
        "('new.com','domain','2025-01-01 00:00:00'),('1.2.3.4','ip','2024-06-01 00:00:00')");
    auto all = json_of(call(Method::Get, "/api/whitelist"));
    EXPECT_EQ(all.find("count")->as_u64(), 3u);
    auto domains = call(Method::Get, "/api/whitelist?ty=domain");
    EXPECT_EQ(domains.body,
              R"({"count":2,"items":[{"created_at":"2025-01-01 00:00:00","description":null,"id":2,"type":"domain",)"
              R"("value":"new.com"},{"created_at":"2024-01-01 00:00:00","description":null,"id":1,"type":"domain",)"
              R"("value":"old.com"}]})");
    // An empty filter is still a filter: it matches no type and lists nothing, unlike a request
    // without ty, which lists all three rows.
    EXPECT_EQ(call(Method::Get, "/api/whitelist?ty=").body, R"({"count":0,"items":[]})");
    EXPECT_EQ(call(Method::Get, "/api/whitelist?ty=a&ty=b").status, 400);

    EXPECT_EQ(call(Method::Delete, "/api/whitelist/2").body, R"({"deleted":true,"rows":1})");
    // Deleting an absent id is no error; the answer just counts zero rows. An id that is not an
    // integer gets a 400.
    EXPECT_EQ(call(Method::Delete, "/api/whitelist/2").body, R"({"deleted":false,"rows":0})");
    EXPECT_EQ(call(Method::Delete, "/api/whitelist/x").status, 400);
    // A percent-encoded sign reaches the handler as part of the integer.
    EXPECT_EQ(call(Method::Delete, "/api/whitelist/%2B1").body, R"({"deleted":true,"rows":1})");
}

TEST_F(WhitelistHandlers, ChangesReachTheDetectorsList) {
    // The detector asks this list object, not the table, so each change made through the API has
    // to show up here without reopening the database.
    EXPECT_FALSE(database->domain_whitelist->matches("ads.tracker.example"));
    auto added = json_of(call(Method::Post, "/api/whitelist", R"({"value":"Tracker.Example","type":"domain"})"));
    // One entry covers its subdomains, whatever the case it was added in, and a trailing root dot
    // in the queried name is ignored.
    EXPECT_TRUE(database->domain_whitelist->matches("ads.tracker.example."));
    // Address entries never whitelist a name.
    call(Method::Post, "/api/whitelist", R"({"value":"other.example","type":"ip"})");
    EXPECT_FALSE(database->domain_whitelist->matches("other.example"));
    call(Method::Delete, "/api/whitelist/" + std::to_string(*added.find("id")->as_i64()));
    EXPECT_FALSE(database->domain_whitelist->matches("ads.tracker.example"));
}

TEST_F(WhitelistHandlers, DatabaseFailureIsReported) {
    // Without its table each statement fails. Adding and deleting answer 500, but the list answers
    // with its normal empty form, so a client cannot tell that failure from an empty whitelist.
    exec("DROP TABLE whitelist");
    auto r = call(Method::Post, "/api/whitelist", R"({"value":"a.com","type":"domain"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("DB error: ")) << r.body;
    EXPECT_EQ(call(Method::Delete, "/api/whitelist/1").status, 500);
    EXPECT_EQ(call(Method::Get, "/api/whitelist").body, R"({"count":0,"items":[]})");
}

using test::fill_disk;
using test::with_tmpfs;

// With the database on a full disk the upsert's id came back at the first step and the commit that
// the disk refused went unseen: four additions answered 200 with an id, none of them was stored.
TEST(WhitelistOnAFullDisk, AnAdditionTheDiskRefusesAnswersDbErrorAndStoresNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in a mount namespace of its own";
    test::TempDir dir;
    // Both results live outside the lambda because a failed ASSERT inside it leaves only the
    // lambda. They are checked after with_tmpfs returns, whose text is empty on success.
    std::vector<Response> answers;
    std::optional<std::uint64_t> stored;
    const std::string failure = with_tmpfs(dir.path(), "4m", [&] {
        auto storage = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
        auto opened = test::run_async(db::Database::open((dir.path() / "corvantide.db").string(), storage,
                                                         platform::make_user_data_protection(dir.path() / "keys")));
        ASSERT_TRUE(opened) << opened.error().message();
        std::shared_ptr<db::Database> database = *opened;
        // Opening, schema and checkpoint need free space, so they must come before fill_disk;
        // otherwise the setup would fail instead of the additions.
        ASSERT_TRUE(test::run_async(database->init_schema()));
        // The next commit has to grow the journal, which the full disk refuses.
        ASSERT_TRUE(test::run_async(database->pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)")));
        state::AppState state;
        state.db = database;
        ApiService service(state, build_router(), [](const Request&) { return Response::empty(404); });
        fill_disk(dir.path() / "filler");
        // The values differ, full0.example to full3.example, so each request is an insert of its
        // own and not an update of the one before.
        for (int i = 0; i < 4; ++i) {
            Request r = make_request(Method::Post, "/api/whitelist",
                                     {{"Host", "127.0.0.1:7878"}, {"Content-Type", "application/json"}});
            answers.push_back(
                run(service, r, R"({"value":"full)" + std::to_string(i) + R"(.example","type":"domain"})"));
        }
        auto count = test::run_async(database->pool->fetch_optional("SELECT COUNT(*) FROM whitelist"));
        // If the count cannot be read, stored stays empty and the comparison with 0 at the end
        // fails, so an unreadable table does not pass for an empty one.
        if (count && *count && (**count)[0].as_int()) stored = static_cast<std::uint64_t>(*(**count)[0].as_int());
    });
    ASSERT_TRUE(failure.empty()) << failure;
    // Without this check the loop below would pass on an empty vector.
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(a.body, "DB error: database or disk is full");
    }
    EXPECT_EQ(stored, 0u);
}

}  // namespace
}  // namespace corvantide::api::testing
