/*
 * Checks how upsert_signature treats a repeated application name, by writing through it and
 * reading the signatures table back with SQL. The SchemaTest fixture supplies the database t that
 * the calls share.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "db/signature_ops.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using namespace std::chrono;
using testing::integer;
using testing::text;

using SignatureOps = testing::SchemaTest;

core::SysNanos signed_at(int day, milliseconds extra = {}) { return testing::march_day(day, extra); }

models::AppSignature signature(std::string name, std::string hash, core::SysNanos updated) {
    models::AppSignature s;
    s.app_name = std::move(name);
    s.app_hash = std::move(hash);
    s.app_version = "unknown";
    s.os = "windows";
    s.created_at = updated;
    s.updated_at = updated;
    return s;
}

TEST_F(SignatureOps, SignatureUpsertKeepsFirstHashAndReplacesDataAndTime) {
    ASSERT_TRUE(t.run(upsert_signature(*t.db, signature("app.exe", "aa", signed_at(5, 250ms)))));
    // The second write carries an earlier time, day 1 after day 5, and still replaces data and
    // updated_at: the last call wins, not the newest timestamp.
    auto later = signature("app.exe", "bb", signed_at(1));
    later.sample_count = 9;
    ASSERT_TRUE(t.run(upsert_signature(*t.db, later)));
    // Differs from the first name in case alone and must become a row of its own.
    ASSERT_TRUE(t.run(upsert_signature(*t.db, signature("App.exe", "cc", signed_at(2)))));

    auto rows = t.rows("SELECT id, app_name, app_hash, data, updated_at FROM signatures ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(integer(rows[0][0]), 1);
    EXPECT_EQ(text(rows[0][2]), "aa");
    EXPECT_EQ(text(rows[0][3]), models::serialize(later));
    // A whole second is written without a fraction, whereas the 250 ms below appear as ".250".
    EXPECT_EQ(text(rows[0][4]), "2026-03-01T09:00:00+00:00");
    EXPECT_EQ(text(rows[1][1]), "App.exe");

    ASSERT_TRUE(t.run(upsert_signature(*t.db, signature("ms.exe", "", signed_at(3, 250ms)))));
    EXPECT_EQ(text(t.rows("SELECT updated_at FROM signatures WHERE app_name = 'ms.exe'")[0][0]),
              "2026-03-03T09:00:00.250+00:00");
}

}  // namespace
}  // namespace corvantide::db
