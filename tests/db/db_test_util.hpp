#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async_rwlock.hpp"
#include "core/time_text.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "platform/data_protection.hpp"
#include "support/paths.hpp"

namespace corvantide::db::testing {

// Runs one coroutine to its end on `io` and gives its result.
template <class T>
T await_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline StorageConfigHandle default_storage() { return std::make_shared<core::AsyncRwLock<models::StorageConfig>>(); }

// A key directory beside a database file, for tests that open the file themselves.
inline std::shared_ptr<core::DataProtection> key_beside(const std::filesystem::path& db_file) {
    return platform::make_user_data_protection(db_file.parent_path() / "keys");
}

// A database in a fresh directory, with its secret key kept in that directory too.
struct TestDb {
    explicit TestDb(DatabaseOptions options = {}) {
        path = dir.path() / "corvantide.db";
        auto opened = await_on(
            io, Database::open(path.string(), default_storage(),
                               platform::make_user_data_protection(dir.path() / "keys"), std::move(options)));
        if (!opened) throw std::runtime_error(opened.error().message());
        db = std::move(*opened);
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return await_on(io, std::move(task));
    }

    // Runs SQL text on the pool and fails the test on error.
    void exec(const std::string& sql) {
        auto st = run(db->pool->execute_batch(sql));
        ASSERT_TRUE(st) << st.error().message();
    }

    std::vector<Row> rows(const std::string& sql, Params params = {}) {
        auto r = run(db->pool->fetch_all(sql, std::move(params)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? std::move(*r) : std::vector<Row>{};
    }

    test::TempDir dir;
    std::filesystem::path path;
    boost::asio::io_context io;
    std::shared_ptr<Database> db;
};

inline std::string text(const Value& v) { return v.as_text() ? *v.as_text() : std::string("<not text>"); }
inline std::int64_t integer(const Value& v) { return v.as_int() ? *v.as_int() : -999999; }

// A fresh database with the whole schema, for the tests of one family of table operations.
// 09:00 UTC on day `day` of March 2026, plus `extra`: the stamps the row tests write.
inline core::SysNanos march_day(int day, std::chrono::milliseconds extra = {}) {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / day} + hours{9} + extra;
}

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }
    std::int64_t count(const std::string& table) { return integer(t.rows("SELECT COUNT(*) FROM " + table)[0][0]); }

    TestDb t;
};

}  // namespace corvantide::db::testing
