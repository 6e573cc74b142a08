/*
 * Holds the in-memory domain list to the answers of the SQL statement it mirrors. One test runs
 * both over a grid of stored values and looked-up names and compares the results, with a bare
 * SQLite database as the reference. The other covers what the grid cannot: an empty list,
 * replacement of the contents, and a value past SQLite's pattern limit.
 */
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/domain_whitelist.hpp"
#include "db/domain_whitelist_query.hpp"

namespace corvantide::db {
namespace {

// The in-memory list must answer exactly what the statement over the table answers.
TEST(DomainWhitelist, AgreesWithTheStatement) {
    // `%` and `_` are LIKE wildcards, and LIKE folds case for ASCII letters alone, so the values
    // mix wildcards, capitals, non-ASCII letters and a trailing dot. No expected result is written
    // down; the statement supplies it.
    const std::vector<std::string> values = {"corp.example", "te_t.org", "%", "a%b.net",        "UPPER.Example",
                                             "ü.de",         "x_",       "_", "caf\xc3\xa9.fr", "tail."};
    // Near misses matter here: "evilcorp.example" ends in a listed value with no dot before it,
    // "caf\xc3\x89.fr" differs from a value by the case of a non-ASCII letter, and "\x80" is not
    // valid UTF-8.
    const std::vector<std::string> names = {"corp.example",
                                            "WWW.Corp.Example..",
                                            "evilcorp.example",
                                            "a.test.org",
                                            "a.teest.org",
                                            "corp.example.com",
                                            "anything",
                                            "",
                                            "ab.net",
                                            "a-long-b.net",
                                            "b.net",
                                            "upper.example",
                                            "x.ü.de",
                                            "xy",
                                            "x",
                                            "café.fr",
                                            "cafe.fr",
                                            "caf\xc3\x89.fr",
                                            "tail",
                                            "tail.",
                                            "\xc3\xa9",
                                            "\x80"};
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "CREATE TABLE whitelist (type TEXT, value TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const auto& value : values) {
        // The table holds one value at a time, so a mismatch points to a single pair out of 10
        // values by 22 names.
        sqlite3_exec(handle, "DELETE FROM whitelist", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(handle, "INSERT INTO whitelist VALUES ('domain', ?)", -1, &insert, nullptr);
        sqlite3_bind_text(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        DomainWhitelist list;
        list.replace({value});
        for (const auto& name : names) {
            sqlite3_stmt* stmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(handle, kIsDomainWhitelistedSql.data(),
                                         static_cast<int>(kIsDomainWhitelistedSql.size()), &stmt, nullptr),
                      SQLITE_OK);
            // The statement needs the name prepared by this function, while `matches` below takes
            // it raw and has to reach the same answer.
            const std::string bound = whitelist_lookup_name(name);
            sqlite3_bind_text(stmt, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
            // A returned row means whitelisted; no row means not.
            const bool expected = sqlite3_step(stmt) == SQLITE_ROW;
            sqlite3_finalize(stmt);
            EXPECT_EQ(list.matches(name), expected) << "value " << value << " name " << name;
        }
    }
    sqlite3_close(handle);
}

TEST(DomainWhitelist, EmptyListAndReplacement) {
    DomainWhitelist list;
    EXPECT_FALSE(list.matches("a.com"));
    list.replace({"a.com", "b.com"});
    EXPECT_TRUE(list.matches("x.b.com"));
    list.replace({"a.com"});
    EXPECT_FALSE(list.matches("x.b.com"));
    EXPECT_EQ(list.size(), 1u);
    // A value too long for a LIKE pattern matches nothing and does not hide the others.
    list.replace({std::string(60000, 'a'), "a.com"});
    // SQLite refuses LIKE patterns over 50000 bytes by default, so this value does not match even
    // a name equal to it.
    EXPECT_FALSE(list.matches(std::string(60000, 'a')));
    EXPECT_TRUE(list.matches("a.com"));
}

}  // namespace
}  // namespace corvantide::db
