// The views' read-only connections: they change nothing, they open with the writer's file rules, and
// neither a write held open on the writer nor a read still running on another reader holds them up.

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

namespace asio = boost::asio;
using testing::integer;
using testing::SchemaTest;
using testing::TestDb;

// Keeps one worker of `pool` inside `inside` until released, so that the test can act while it is held.
class Held {
public:
    template <class F>
    Held(ConnectionPool& pool, F inside) {
        auto released = release_.get_future().share();
        thread_ = std::thread([this, &pool, inside = std::move(inside), released]() mutable {
            asio::io_context io;
            auto job = [this, inside = std::move(inside), released](Connection& c) mutable -> core::Status {
                auto st = inside(c);
                entered_.set_value(st ? std::string() : st.error().message());
                released.wait();
                (void)c.execute("ROLLBACK");  // whatever the held work left open
                return st;
            };
            outcome_ = testing::await_on(io, pool.run(std::move(job)));
        });
        entered_error_ = entered_.get_future().get();
    }
    ~Held() {
        release();
        thread_.join();
    }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }
    const std::string& entered_error() const { return entered_error_; }

private:
    std::promise<std::string> entered_;
    std::promise<void> release_;
    bool released_ = false;
    std::string entered_error_;
    core::Status outcome_;
    std::thread thread_;
};

class ReadPool : public SchemaTest {
protected:
    void SetUp() override {
        SchemaTest::SetUp();
        t.exec("INSERT INTO config (key, value) VALUES ('k', 'before')");
        auto opened = t.run(open_read_pool(*t.db, 2));
        ASSERT_TRUE(opened) << opened.error().message();
        readers = *opened;
    }
    std::string read_value() {
        auto row = t.run(readers->fetch_optional("SELECT value FROM config WHERE key = 'k'"));
        EXPECT_TRUE(row) << row.error().message();
        return row && *row ? testing::text((**row)[0]) : std::string("<none>");
    }

    std::shared_ptr<ConnectionPool> readers;
};

TEST_F(ReadPool, ChangesNothingThroughItsConnections) {
    for (const char* sql :
         {"INSERT INTO config (key, value) VALUES ('x', 'y')", "DELETE FROM config", "CREATE TABLE other (a)"}) {
        auto st = t.run(readers->execute(sql));
        ASSERT_FALSE(st) << sql;
        EXPECT_EQ(st.error().message(), "attempt to write a readonly database") << sql;
    }
    EXPECT_EQ(count("config"), 1);
}

TEST_F(ReadPool, ReadsWhileTheWriterHoldsAWriteOpen) {
    Held write(*t.db->pool, [](Connection& c) -> core::Status {
        if (auto st = c.execute("BEGIN IMMEDIATE"); !st) return core::fail(st.error());
        auto st = c.execute("UPDATE config SET value = 'after' WHERE key = 'k'");
        if (!st) return core::fail(st.error());
        return {};
    });
    ASSERT_EQ(write.entered_error(), "");
    // The writer's worker is inside its transaction: a view still answers, from the last commit.
    EXPECT_EQ(read_value(), "before");
    write.release();
}

TEST_F(ReadPool, ReadsWhileAnotherReadIsStillRunning) {
    Held slow(*readers, [](Connection& c) -> core::Status {
        if (auto st = c.execute("BEGIN"); !st) return core::fail(st.error());
        auto row = c.fetch_all("SELECT * FROM config");
        if (!row) return core::fail(row.error());
        return {};
    });
    ASSERT_EQ(slow.entered_error(), "");
    EXPECT_EQ(read_value(), "before");
    // And a write goes through beside the open read, which the reader sees once committed.
    t.exec("UPDATE config SET value = 'after' WHERE key = 'k'");
    EXPECT_EQ(read_value(), "after");
    EXPECT_EQ(readers->stats().open_connections, 2u);
}

TEST_F(ReadPool, OpensWhenEveryConnectionHadClosed) {
    // With every connection closed (idle time-outs) SQLite removes the -wal file; the next view may open
    // its read connection before the writer has opened again.
    const PoolOptions writer = t.db->pool->options();
    readers.reset();
    t.db.reset();
    EXPECT_FALSE(std::filesystem::exists(t.path.string() + "-wal"));
    Database unopened(std::make_shared<ConnectionPool>(writer), testing::default_storage(),
                      testing::key_beside(t.path));
    auto fresh = t.run(open_read_pool(unopened, 1));
    ASSERT_TRUE(fresh) << fresh.error().message();
    auto row = t.run((*fresh)->fetch_optional("SELECT value FROM config WHERE key = 'k'"));
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
    EXPECT_EQ(testing::text((**row)[0]), "before");
    EXPECT_EQ(unopened.pool->stats().connections_opened, 0u);
}

TEST(ReadPoolFiles, RefusesADatabaseReachedThroughASymbolicLink) {
    TestDb t;
    ASSERT_TRUE(t.run(t.db->init_schema()));
    const auto link = t.dir.path() / "link.db";
    std::filesystem::create_symlink(t.path, link);
    PoolOptions o = t.db->pool->options();
    o.connection.path = link.string();
    Database through_link(std::make_shared<ConnectionPool>(o), testing::default_storage(), testing::key_beside(t.path));
    auto opened = t.run(open_read_pool(through_link, 1));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("symbolic link"), std::string::npos) << opened.error().message();
}

}  // namespace
}  // namespace corvantide::db
