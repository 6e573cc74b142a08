/*
 * Checks that the decoy list and its JSON file stay in step. DecoyStore::open reads the file, add
 * and remove save each change, and try_save writes the list as it stands. The tests compare exact
 * file bytes and look at what else lies in the directory. A file that cannot be read gives an
 * empty list, and its content is kept under a second name by the first save.
 */
#include "decoy/decoy_store.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace corvantide::decoy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Binary mode keeps the bytes exact for comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content; the stream closes on return, so the text is on file before the
// next step.
void put(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The fixed date makes decoys with the same id equal in all their fields.
models::Decoy decoy(std::string id) {
    return {std::move(id), models::DecoyKind::Port, "4444", "bait", sys_days{year{2026} / 1 / 2}};
}

// Each test gets a new temporary directory. The path of the set-aside file is the normal name plus
// a suffix, in the same directory.
class DecoyStoreFile : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / kDecoyFile; }
    fs::path rejected() const { return dir.path() / (std::string(kDecoyFile) + std::string(kRejectedSuffix)); }
    test::TempDir dir;
};

TEST_F(DecoyStoreFile, MissingFileStartsEmptyAndIsNotCreated) {
    auto store = DecoyStore::open(file().string());
    EXPECT_TRUE(store->list().empty());
    EXPECT_FALSE(fs::exists(file()));
    // A missing file is not a rejected one: saving creates it with an empty array and sets nothing
    // aside.
    ASSERT_TRUE(store->try_save());
    EXPECT_EQ(slurp(file()), "[]");
    EXPECT_FALSE(fs::exists(rejected()));
}

TEST_F(DecoyStoreFile, FileWithOneBadElementIsKeptAsideBeforeTheFirstSave) {
    // The second element lacks its label. That refuses the whole file, so the sound first element
    // is not loaded either.
    const std::string bad = R"([{"id":"a","kind":"port","value":"1","label":"l","created_at":"2026-01-01T00:00:00Z"},)"
                            R"({"id":"b","kind":"port","value":"2","created_at":"2026-01-01T00:00:00Z"}])";
    put(file(), bad);
    auto store = DecoyStore::open(file().string());
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(slurp(file()), bad);  // start-up leaves it alone

    ASSERT_TRUE(store->add(decoy("new")));
    EXPECT_EQ(slurp(rejected()), bad);
    EXPECT_EQ(slurp(file()), models::write_decoy_file(store->list()));

    // Only the first save moves the file aside; a later one replaces the list in place.
    ASSERT_EQ(store->remove("new"), 1u);
    EXPECT_EQ(slurp(file()), "[]");
    EXPECT_EQ(slurp(rejected()), bad);
}

TEST_F(DecoyStoreFile, ReadableFileLoadsAndSavesInPlaceWithoutLeftovers) {
    // Two decoys may share an id; loading keeps both.
    put(file(), models::write_decoy_file(std::vector<models::Decoy>{decoy("a"), decoy("a")}));
    auto store = DecoyStore::open(file().string());
    ASSERT_EQ(store->list().size(), 2u);
    ASSERT_TRUE(store->try_save());
    EXPECT_FALSE(fs::exists(rejected()));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
    // The saved file must have exactly owner read and write, whatever mode put gave the earlier
    // one.
    EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

// Covers blank text, a byte order mark, invalid UTF-8 inside a string and an object where an array
// belongs.
TEST_F(DecoyStoreFile, UnreadableInputsGiveAnEmptyList) {
    for (const std::string& text : {std::string(), std::string("  \n"), std::string("\xEF\xBB\xBF[]"),
                                    std::string("[\"\xFF\"]"), std::string("{}")}) {
        put(file(), text);
        EXPECT_TRUE(load_decoys(file()).empty());
        EXPECT_TRUE(read_decoy_file(file()).rejected);
    }
    fs::remove(file());
    // A directory under the file's name exists but cannot be read as a file, so it is rejected
    // rather than taken for a missing file.
    fs::create_directory(file());
    EXPECT_TRUE(read_decoy_file(file()).rejected);
}

// A change the file could not take was kept in memory and answered as done, so a restart lost it
// without a word. Now the list stays as the file holds it and the change fails with the reason.
TEST_F(DecoyStoreFile, AChangeTheFileCannotTakeLeavesTheListAsItWas) {
    // An ordinary file used as a parent directory makes the write fail whichever user runs the
    // test, which permission bits would not do for root.
    const fs::path blocked = dir.path() / "not-a-dir";
    put(blocked, "");
    DecoyStore store((blocked / "d.json").string(), {decoy("a")});
    const auto added = store.add(decoy("b"));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find("Not a directory"), std::string::npos) << added.error().message();
    const auto removed = store.remove("a");
    ASSERT_FALSE(removed);
    EXPECT_FALSE(store.try_save());
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].id, "a");
    EXPECT_FALSE(store.empty());

    // Removing an id nobody has does not touch the file at all, so it cannot fail.
    EXPECT_EQ(store.remove("none"), 0u);
}

TEST_F(DecoyStoreFile, ChangesKeepInsertionOrderAndRemoveEveryMatch) {
    auto store = DecoyStore::open(file().string());
    for (const char* id : {"a", "b", "a", "c"}) ASSERT_TRUE(store->add(decoy(id)));
    // The count covers both copies of "a", the first and the third added.
    ASSERT_EQ(store->remove("a"), 2u);
    std::vector<std::string> ids;
    for (const auto& d : store->list()) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(slurp(file()), models::write_decoy_file(store->list()));
}

}  // namespace
}  // namespace corvantide::decoy
