/*
 * The list of newly registered domains is tested in three stages: text parsed into a set of names,
 * names looked up in that set, and a load that chooses between a cache file and a download. The
 * load tests write the cache, set its age and the server's reply, then check which of the two
 * sources the answer came from.
 */
#include "threat_intel/nrd.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "core/files.hpp"

namespace corvantide::threat_intel {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::FakeResponse;

TEST(NrdParse, AcceptsPlainHostsAndCommentLines) {
    const auto set = NrdDb::parse_list(
        "# header\n! adblock comment\n\nExample.COM\r\n  example.com  \n0.0.0.0 example.com\nlocalhost\n"
        "127.0.0.1\tShop.Example.Test\nlast.example.org");
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains("example.com"));
    EXPECT_TRUE(set.contains("shop.example.test"));
    EXPECT_TRUE(set.contains("last.example.org"));
}

TEST(NrdLookup, WholeNameOrLastTwoLabelsOnly) {
    const NrdDb db(NrdDb::parse_list("example.com\nshop.example.test\n"));
    struct Case {
        const char* name;
        bool listed;
    };
    const Case cases[] = {
        {"example.com", true}, {"EXAMPLE.com.", true}, {"www.example.com", true},   {"a.b.example.com", true},
        {"example.co", false}, {"com", false},         {"shop.example.test", true}, {"x.shop.example.test", false},
        {"", false},           {"...", false},         {".example.com", true},
    };
    for (const auto& c : cases) EXPECT_EQ(db.is_newly_registered(c.name), c.listed) << c.name;
}

class NrdLoad : public ::testing::Test {
protected:
    test::TempDir dir;
    FakeHttpServer server;
    core::BlockingPool pool{2};
    fs::path cache() const { return dir.path() / "nrd-14day.txt"; }
    std::optional<NrdDb> load() {
        return test::run_async(NrdDb::load(pool, dir.path().string(), server.url("/nrd.txt")));
    }
    // A negative value puts the time in the future. The cache file must already exist, or
    // last_write_time throws.
    void age(std::chrono::seconds by) { fs::last_write_time(cache(), fs::file_time_type::clock::now() - by); }
};

TEST_F(NrdLoad, FreshCacheIsReadWithoutDownload) {
    std::ofstream(cache()) << "cached.example\n";
    // Five seconds short of a day leaves room for a slow test run without crossing the limit.
    age(std::chrono::seconds(86'400 - 5));
    auto db = load();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->is_newly_registered("cached.example"));
    EXPECT_EQ(server.count("/nrd.txt"), 0u);
}

TEST_F(NrdLoad, StaleOrFutureCacheIsFetchedAgain) {
    server.set("/nrd.txt", FakeResponse::ok("fresh.example\n"));
    // A time one hour ahead counts as stale too; otherwise a wrong clock could keep an old list in
    // use for long. Each pass writes the old name again, so the second doesn't start from the
    // first one's download.
    for (auto by : {std::chrono::seconds(86'401 + 5), std::chrono::seconds(-3600)}) {
        std::ofstream(cache()) << "cached.example\n";
        age(by);
        auto db = load();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->is_newly_registered("fresh.example"));
        EXPECT_FALSE(db->is_newly_registered("cached.example"));
    }
    EXPECT_EQ(server.count("/nrd.txt"), 2u);
}

TEST_F(NrdLoad, FailedDownloadFallsBackToTheOldCache) {
    std::ofstream(cache()) << "old.example\n";
    age(std::chrono::hours(24 * 5));
    // Only 5000 of 100000 bytes arrive. The five-day-old list is better than none, and the partial
    // body must not overwrite it.
    server.set(
        "/nrd.txt",
        FakeResponse{.body = std::string(100000, 'a'), .mode = FakeResponse::Mode::Truncated, .truncate_at = 5000});
    auto db = load();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->is_newly_registered("old.example"));
    EXPECT_EQ(core::read_file(cache()).value(), "old.example\n");
}

TEST_F(NrdLoad, NoListWhenNothingUsable) {
    EXPECT_FALSE(load());  // 404 and no cache file
    // A download that succeeds but holds no names gives no database, rather than an empty one.
    server.set("/nrd.txt", FakeResponse::ok("# only comments\n! and more\n\n"));
    EXPECT_FALSE(load());
    server.set("/nrd.txt", FakeResponse::ok("bad\xff\xfe.example\n"));  // not UTF-8
    // The cache is cleared so that no file left by an earlier load can answer. The error_code form
    // doesn't throw, whether or not there is a file.
    std::error_code ec;
    fs::remove(cache(), ec);
    EXPECT_FALSE(load());
}

}  // namespace
}  // namespace corvantide::threat_intel
