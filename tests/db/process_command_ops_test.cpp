/*
 * Checks what the process command insert stores for a full record and for one with just a pid and
 * a name, then that it stores nothing with the switch off. The steps share one table, so the final
 * count of two depends on both earlier inserts.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "db/process_command_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::text;

using ProcessCommandOps = testing::SchemaTest;

TEST_F(ProcessCommandOps, ProcessCommandRowHasItsNineColumns) {
    // Filled by position, so reordering the struct's text fields would still compile and put
    // values in the wrong columns.
    models::ProcessCommand c{42,
                             7,
                             "sh",
                             "/tmp/x/sh",
                             "sh -c \"wget\" \xEF\xBF\xBD",
                             "/tmp",
                             std::nullopt,
                             {"Téléchargement depuis le web", "Exécution depuis répertoire suspect"}};
    auto written = t.run(insert_process_command(*t.db, c));
    ASSERT_TRUE(written && *written);
    models::ProcessCommand bare;
    bare.pid = 1;
    bare.process_name = "init";
    ASSERT_TRUE(*t.run(insert_process_command(*t.db, bare)));

    // The second record shows the defaults: NULL for the unset parent and directory, an empty JSON
    // array for the flags.
    auto r = t.rows(
        "SELECT pid, parent_pid, process_name, exe_path, command_line, working_dir, username, "
        "suspicious_flags, captured_at, linked_alert_id FROM process_commands ORDER BY id");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(integer(r[0][0]), 42);
    EXPECT_EQ(integer(r[0][1]), 7);
    EXPECT_EQ(text(r[0][2]), "sh");
    EXPECT_EQ(text(r[0][3]), "/tmp/x/sh");
    EXPECT_EQ(text(r[0][4]), "sh -c \"wget\" \xEF\xBF\xBD");
    EXPECT_EQ(text(r[0][5]), "/tmp");
    EXPECT_TRUE(r[0][6].is_null());
    EXPECT_EQ(text(r[0][7]), R"(["Téléchargement depuis le web","Exécution depuis répertoire suspect"])");
    const std::string at = text(r[0][8]);
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    // The test sets no capture time, so it checks the format rather than a value.
    EXPECT_TRUE(core::parse_rfc3339(at)) << at;
    EXPECT_TRUE(r[0][9].is_null());
    EXPECT_TRUE(r[1][1].is_null());
    EXPECT_TRUE(r[1][5].is_null());
    EXPECT_EQ(text(r[1][7]), "[]");

    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_commands, false)));
    auto skipped = t.run(insert_process_command(*t.db, c));
    ASSERT_TRUE(skipped);
    // False inside a successful result means skipped, not failed.
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(count("process_commands"), 2);
}

}  // namespace
}  // namespace corvantide::db
