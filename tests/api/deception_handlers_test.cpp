/*
 * Sends requests to the /api/deception endpoints and compares the HTTP answers with the in-memory
 * list of state.decoys and with the JSON file behind it. A successful change has to reach the
 * file, and a refused one has to leave the stored decoys as they were. Error bodies are compared
 * word for word, column included. The disk test swaps in a store on a tiny file system and depends
 * on its order: save one decoy, fill the disk, then attempt further changes.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action_fixture.hpp"
#include "models/decoy.hpp"
#include "support/small_disk.hpp"

namespace corvantide::api::testing {
namespace {

using DeceptionHandlers = ActionFixture;

// Callers compare whole files, so a file that cannot be opened must stay distinguishable: it gives
// an empty string, whereas an empty decoy list is stored as "[]".
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DeceptionHandlers, AddTrimsTheValueSavesTheFileAndListsInOrder) {
    EXPECT_EQ(call(Method::Get, "/api/deception").body, "[]");
    auto added = call(Method::Post, "/api/deception", "{\"kind\":\"host\",\"value\":\"\\u00a0 203.0.113.9 \\n\"}");
    ASSERT_EQ(added.status, 200) << added.body;
    auto v = json_of(added);
    EXPECT_TRUE(fits(*v.find("id")->as_string(), "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << added.body;
    // The id and the creation time vary from run to run, so the id is copied from the answer and
    // the text is compared up to the time's opening quote, then again from its closing Z.
    const std::string prefix = R"({"id":")" + *v.find("id")->as_string() +
                               R"(","kind":"host","value":"203.0.113.9","label":"","created_at":")";
    EXPECT_TRUE(added.body.starts_with(prefix)) << added.body;
    EXPECT_TRUE(added.body.ends_with(R"(Z"})")) << added.body;

    // No check of the value, no duplicate check; control characters and long texts are kept as sent.
    const std::string label(1 << 20, 'L');
    auto second = call(Method::Post, "/api/deception",
                       R"({"kind":"port","value":"a\"b\u0001c","label":")" + label + R"("})");
    ASSERT_EQ(second.status, 200);
    // The array form gives the fields by position and may leave out the label. Kind and value
    // repeat the previous decoy, so the list must grow to three with different ids.
    call(Method::Post, "/api/deception", R"(["port","a\"b\u0001c"])");

    auto listed = call(Method::Get, "/api/deception");
    auto list = state.decoys->list();
    ASSERT_EQ(list.size(), 3u);
    // The literal is split because c is a hex digit: "\x01c" would be read as one escape instead
    // of byte 1 followed by c.
    EXPECT_EQ(list[1].value,
              "a\"b\x01"
              "c");
    EXPECT_EQ(list[1].label, label);
    EXPECT_NE(list[1].id, list[2].id);
    EXPECT_EQ(listed.body, "[" + models::serialize(list[0]) + "," + models::serialize(list[1]) + "," +
                               models::serialize(list[2]) + "]");
    // The file reads back to the same list.
    auto read = models::read_decoy_list(file_text(decoy_path));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, list);
}

TEST_F(DeceptionHandlers, DeleteAnswers200Or404AndLeavesTheFileAloneWhenNothingMatched) {
    auto added = json_of(call(Method::Post, "/api/deception", R"({"kind":"account","value":"svc"})"));
    const std::string id = *added.find("id")->as_string();
    const std::string before = file_text(decoy_path);
    const auto mtime = std::filesystem::last_write_time(decoy_path);
    // The first eight characters of a real id must not match, so a lookup by prefix would fail
    // here.
    auto missing = call(Method::Delete, "/api/deception/" + id.substr(0, 8));
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    // Equal content alone would not show a rewrite with the same bytes; the unchanged modification
    // time does.
    EXPECT_EQ(std::filesystem::last_write_time(decoy_path), mtime);
    EXPECT_EQ(call(Method::Delete, "/api/deception/" + id).status, 200);
    EXPECT_EQ(file_text(decoy_path), "[]");
    EXPECT_NE(before, "[]");
}

TEST_F(DeceptionHandlers, BodyRefusals) {
    struct Case {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {R"({"kind":"Port","value":"1"})", 422,
         "Failed to deserialize the JSON body into the target type: kind: unknown variant `Port`, expected one of `port`, "
         "`host`, `account`, `file`, `share` at line 1 column 14"},
        {R"({"kind":1,"value":"1"})", 400,
         "Failed to parse the request body as JSON: kind: expected value at line 1 column 9"},
        {R"({"kind":"port","value":"1","label":null})", 422,
         "Failed to deserialize the JSON body into the target type: label: invalid type: null, expected a string at line 1 column 39"},
        {R"(["port"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct AddDecoyBody with 3 elements at line 1 column 8"},
        {R"({"kind":"port","value":"1","label":"a","label":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `label` at line 1 column 46"},
    };
    for (const auto& c : cases) {
        auto r = call(Method::Post, "/api/deception", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }
    // An object with the variant as its key and null as its value is accepted as a kind too. The
    // count of one afterwards also proves that none of the refused bodies stored a decoy.
    EXPECT_EQ(call(Method::Post, "/api/deception", R"({"kind":{"share":null},"value":"s"})").status, 200);
    EXPECT_EQ(state.decoys->list().size(), 1u);
}

// On a full disk an added decoy was answered 200 while nothing reached the file, so the next start
// had lost it. A change the disk refuses now answers 500 with the reason, and the list and the file
// both stay as they were.
TEST_F(DeceptionHandlers, AChangeTheDiskRefusesAnswers500AndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in a mount namespace of its own";
    test::TempDir disk;
    std::vector<Response> refused;
    std::string file_before, file_after, list_before, list_after;
    // The lambda just records results in the captured locals; they are judged after failure is
    // known to be empty, because otherwise the steps may not have run.
    const std::string failure = test::with_tmpfs(disk.path(), "1m", [&] {
        const auto path = disk.path() / "corvantide-decoys.json";
        state.decoys = decoy::DecoyStore::open(path.string());
        rebuild();
        auto kept = json_of(call(Method::Post, "/api/deception", R"({"kind":"port","value":"4444"})"));
        const std::string id = *kept.find("id")->as_string();
        file_before = file_text(path);
        list_before = call(Method::Get, "/api/deception").body;
        // Filling comes after the first save, so there is a stored decoy that a failed write could
        // damage.
        test::fill_disk(disk.path() / "filler");
        refused.push_back(call(Method::Post, "/api/deception", R"({"kind":"host","value":"203.0.113.7"})"));
        refused.push_back(call(Method::Delete, "/api/deception/" + id));
        file_after = file_text(path);
        list_after = call(Method::Get, "/api/deception").body;
    });
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& r : refused) {
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_TRUE(r.body.starts_with("save_decoys: ")) << r.body;
        EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << r.body;
    }
    // Guards the comparison below: two files without a decoy would be equal as well.
    EXPECT_NE(file_before, "[]");
    EXPECT_EQ(file_after, file_before);
    EXPECT_EQ(list_after, list_before);
    EXPECT_EQ(state.decoys->list().size(), 1u);
}

}  // namespace
}  // namespace corvantide::api::testing
