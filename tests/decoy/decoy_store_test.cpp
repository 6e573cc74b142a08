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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

models::Decoy decoy(std::string id) {
    return {std::move(id), models::DecoyKind::Port, "4444", "bait", sys_days{year{2026} / 1 / 2}};
}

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
    store->save();
    EXPECT_EQ(slurp(file()), "[]");
    EXPECT_FALSE(fs::exists(rejected()));
}

TEST_F(DecoyStoreFile, FileWithOneBadElementIsKeptAsideBeforeTheFirstSave) {
    const std::string bad = R"([{"id":"a","kind":"port","value":"1","label":"l","created_at":"2026-01-01T00:00:00Z"},)"
                            R"({"id":"b","kind":"port","value":"2","created_at":"2026-01-01T00:00:00Z"}])";
    put(file(), bad);
    auto store = DecoyStore::open(file().string());
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(slurp(file()), bad);  // start-up leaves it alone

    store->write([](std::vector<models::Decoy>& d) { d.push_back(decoy("new")); });
    ASSERT_TRUE(store->try_save());
    EXPECT_EQ(slurp(rejected()), bad);
    EXPECT_EQ(slurp(file()), models::write_decoy_file(store->list()));

    // Only the first save moves the file aside; a later one replaces the list in place.
    store->write([](std::vector<models::Decoy>& d) { d.clear(); });
    ASSERT_TRUE(store->try_save());
    EXPECT_EQ(slurp(file()), "[]");
    EXPECT_EQ(slurp(rejected()), bad);
}

TEST_F(DecoyStoreFile, ReadableFileLoadsAndSavesInPlaceWithoutLeftovers) {
    put(file(), models::write_decoy_file(std::vector<models::Decoy>{decoy("a"), decoy("a")}));
    auto store = DecoyStore::open(file().string());
    ASSERT_EQ(store->list().size(), 2u);
    store->save();
    EXPECT_FALSE(fs::exists(rejected()));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
    EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DecoyStoreFile, UnreadableInputsGiveAnEmptyList) {
    for (const std::string& text : {std::string(), std::string("  \n"), std::string("\xEF\xBB\xBF[]"),
                                    std::string("[\"\xFF\"]"), std::string("{}")}) {
        put(file(), text);
        EXPECT_TRUE(load_decoys(file()).empty());
        EXPECT_TRUE(read_decoy_file(file()).rejected);
    }
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_TRUE(read_decoy_file(file()).rejected);
}

TEST_F(DecoyStoreFile, FailedSaveReportsAndKeepsTheListInMemory) {
    DecoyStore store((dir.path() / "missing-dir" / "d.json").string(), {decoy("a")});
    EXPECT_FALSE(store.try_save());
    store.save();  // dropped silently
    EXPECT_EQ(store.list().size(), 1u);
}

}  // namespace
}  // namespace corvantide::decoy
