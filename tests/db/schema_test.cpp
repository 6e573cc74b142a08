#include <fstream>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::TestDb;
using testing::text;

using Columns = std::vector<std::string>;

// Table name to column names. The columns are a vector, so their order matters, while the map
// sorts the tables and makes creation order irrelevant here.
const std::map<std::string, Columns>& expected_tables() {
    static const std::map<std::string, Columns> tables{
        {"config", {"key", "value"}},
        {"app_stats",
         {"id", "process_name", "exe_path", "pid", "bytes_sent", "bytes_recv", "packets_sent", "packets_recv",
          "unique_dests", "entropy_avg", "first_seen", "last_seen"}},
        {"connections",
         {"id", "src_ip", "dst_ip", "src_port", "dst_port", "protocol", "process_name", "bytes_sent", "bytes_recv",
          "started_at", "ended_at"}},
        {"connections_set_aside",
         {"id", "src_ip", "dst_ip", "src_port", "dst_port", "protocol", "process_name", "bytes_sent", "bytes_recv",
          "started_at", "ended_at"}},
        {"connection_summary",
         {"id", "dst_ip", "process_name", "protocol", "conn_count", "bytes_sent", "bytes_recv", "first_seen",
          "last_seen", "summarized_at"}},
        {"signatures", {"id", "app_name", "app_hash", "data", "updated_at"}},
        {"community_alerts", {"id", "severity", "message", "app_name", "seen_by_n", "received_at"}},
        {"threat_intel",
         {"ip_or_cidr", "category", "severity", "threat_name", "description", "source", "confidence", "actor",
          "report_url", "country_code", "country_name", "asn", "asn_org", "first_seen", "last_seen"}},
        {"threat_alerts",
         {"id",
          "ts",
          "src_ip",
          "dst_ip",
          "dst_port",
          "protocol",
          "process_name",
          "process_pid",
          "category",
          "severity",
          "threat_name",
          "source",
          "confidence",
          "actor",
          "matched_cidr",
          "country_code",
          "asn",
          "is_vpn",
          "vpn_provider",
          "abuseipdb_score",
          "bytes",
          "anomaly_score",
          "baseline_known"}},
        {"firewall_rules",
         {"id", "target_type", "target_value", "action", "reason", "applied_by", "created_at", "removed_at"}},
        {"connection_baseline",
         {"process_name", "dst_ip", "dst_port", "protocol", "first_seen", "last_seen", "hit_count", "total_bytes",
          "asn", "asn_org", "country_code", "binary_hash"}},
        {"process_commands",
         {"id", "pid", "parent_pid", "process_name", "exe_path", "command_line", "working_dir", "username",
          "suspicious_flags", "captured_at", "linked_alert_id"}},
        {"whitelist", {"id", "value", "type", "description", "created_at"}},
        {"traceroute_cache",
         {"id", "target_ip", "hop_index", "hop_ip", "rtt_ms", "latitude", "longitude", "country_code", "city", "asn",
          "asn_org", "cached_at"}},
        {"threat_ips", {"id", "ip", "country_code", "severity", "source", "category", "last_seen"}},
    };
    // The static map is built on the first call and lives until the program ends, so handing out a
    // reference is fine.
    return tables;
}

// index name -> table(column)
const std::map<std::string, std::string>& expected_indexes() {
    // The values must match what indexes_of writes, character for character: table name, then the
    // columns in index order, joined by commas without spaces. A part that is an expression
    // appears as <expr>.
    static const std::map<std::string, std::string> indexes{
        {"idx_summary_dst", "connection_summary(dst_ip)"},
        {"idx_summary_date", "connection_summary(summarized_at)"},
        {"idx_connections_process", "connections(process_name)"},
        {"idx_connections_dst", "connections(dst_ip)"},
        {"idx_threat_category", "threat_intel(category)"},
        {"idx_threat_severity", "threat_intel(severity)"},
        {"idx_threat_source", "threat_intel(source)"},
        {"idx_threat_alerts_ts", "threat_alerts(ts)"},
        {"idx_threat_alerts_severity", "threat_alerts(severity)"},
        {"idx_threat_alerts_dst", "threat_alerts(dst_ip)"},
        {"idx_firewall_rules_target", "firewall_rules(target_value)"},
        {"idx_firewall_rules_active", "firewall_rules(removed_at)"},
        {"idx_baseline_proc", "connection_baseline(process_name)"},
        {"idx_baseline_last_seen", "connection_baseline(last_seen)"},
        {"idx_process_commands_pid", "process_commands(pid)"},
        {"idx_process_commands_time", "process_commands(captured_at)"},
        {"idx_process_commands_name", "process_commands(process_name)"},
        {"idx_whitelist_value", "whitelist(value)"},
        {"idx_whitelist_type", "whitelist(type)"},
        {"idx_traceroute_ip", "traceroute_cache(target_ip)"},
        {"idx_traceroute_cached", "traceroute_cache(cached_at)"},
        {"idx_threat_ips_country", "threat_ips(country_code)"},
        {"idx_threat_ips_last_seen", "threat_ips(last_seen)"},
        // Those the views read through.
        {"idx_connections_started", "connections(started_at)"},
        {"idx_connections_last_activity", "connections(<expr>,process_name,dst_ip,dst_port,protocol)"},
        {"idx_connections_group",
         "connections(process_name,dst_ip,dst_port,protocol,started_at,ended_at,bytes_sent,bytes_recv)"},
        {"idx_threat_alerts_severity_time", "threat_alerts(severity,ts)"},
        {"idx_threat_alerts_source_time", "threat_alerts(src_ip,ts)"},
    };
    return indexes;
}

// Reads the tables and their columns as they now stand. sqlite_sequence is left out because SQLite
// creates it by itself for AUTOINCREMENT ids.
std::map<std::string, Columns> tables_of(TestDb& t) {
    std::map<std::string, Columns> out;
    for (const auto& row :
         t.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'")) {
        const std::string name = text(row[0]);
        Columns cols;
        for (const auto& c : t.rows("SELECT name FROM pragma_table_info(?) ORDER BY cid", {Value(name)})) {
            cols.push_back(text(c[0]));
        }
        out[name] = cols;
    }
    return out;
}

std::map<std::string, std::string> indexes_of(TestDb& t) {
    std::map<std::string, std::string> out;
    // Automatic indexes of UNIQUE and PRIMARY KEY constraints carry no SQL text.
    for (const auto& row :
         t.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
        const std::string name = text(row[0]);
        std::string cols;
        // seqno is the position within the index; sorting by it matters because (severity,ts) and
        // (ts,severity) are different indexes.
        for (const auto& c : t.rows("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {Value(name)})) {
            // SQLite reports no name for an indexed expression. For idx_connections_last_activity
            // the first part is null, so the text grows from "<expr>" to "<expr>,process_name" and
            // so on, and the line after the loop wraps it as "connections(...)".
            cols += (cols.empty() ? "" : ",") + (c[0].is_null() ? std::string("<expr>") : text(c[0]));
        }
        out[name] = text(row[1]) + "(" + cols + ")";
    }
    return out;
}

// One line per catalog entry, sorted so that two snapshots can be compared directly. Automatic
// indexes are included with an empty SQL part, so an object added, dropped or rebuilt with other
// text shows up as a difference.
std::vector<std::string> snapshot(TestDb& t) {
    std::vector<std::string> out;
    for (const auto& row : t.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
        out.push_back(text(row[0]) + "|" + text(row[1]) + "|" + text(row[2]) + "|" +
                      (row[3].is_null() ? "" : text(row[3])));
    }
    return out;
}

TEST(Schema, FreshDatabaseHoldsExactlyTheTablesColumnsAndIndexes) {
    TestDb t;
    ASSERT_TRUE(t.run(t.db->init_schema()));
    EXPECT_EQ(tables_of(t), expected_tables());
    EXPECT_EQ(indexes_of(t), expected_indexes());
    // The literal counts guard the reference itself: a map initialiser silently drops a repeated
    // key, and the comparisons above would not point to that.
    EXPECT_EQ(expected_tables().size(), 15u);
    EXPECT_EQ(expected_indexes().size(), 28u);

    // The two migrated columns default to 0; the conflict targets the writers rely on exist.
    t.exec("INSERT INTO threat_alerts (ts, dst_ip, category, severity) VALUES ('t', '1.2.3.4', 'scanner', 'low')");
    // The insert named four other columns, so these values are defaults.
    auto alert = t.rows("SELECT anomaly_score, baseline_known, is_vpn, bytes FROM threat_alerts");
    ASSERT_EQ(alert.size(), 1u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(integer(alert[0][i]), 0);
    // Both rows are in one statement and the second collides with the first. The message lists the
    // columns of the constraint, which shows that process_name alone is unique and exe_path is not
    // part of it.
    auto dup = t.run(
        t.db->pool->execute("INSERT INTO app_stats (process_name, exe_path, first_seen, last_seen) "
                            "VALUES ('a', 'p', 't', 't'), ('a', 'p', 't', 't')"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: app_stats.process_name");
    // 'url' is outside the values that the CHECK on type accepts. Just the fixed part of the
    // message is matched, since SQLite appends details of the constraint.
    auto check = t.run(t.db->pool->execute("INSERT INTO whitelist (value, type) VALUES ('x', 'url')"));
    ASSERT_FALSE(check);
    EXPECT_NE(check.error().message().find("CHECK constraint failed"), std::string::npos);
}

TEST(Schema, SecondRunChangesNothing) {
    TestDb t;
    ASSERT_TRUE(t.run(t.db->init_schema()));
    // A row of data is added before the snapshot, because the catalog alone would not reveal a
    // table that was dropped and created again with the same text.
    t.exec("INSERT INTO config (key, value) VALUES ('k', 'v')");
    const auto before = snapshot(t);
    ASSERT_TRUE(t.run(t.db->init_schema()));
    EXPECT_EQ(snapshot(t), before);
    auto rows = t.rows("SELECT key, value FROM config");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0][1]), "v");
}

TEST(Schema, OldLayoutGainsTheMigratedColumnsAndKeepsItsRows) {
    TestDb t;
    // The old tables lack binary_hash, anomaly_score and baseline_known, and hold one row each.
    // The old threat_alerts still needs ts, src_ip, dst_ip and severity: the schema's indexes on
    // that table name them, and creating an index on an absent column fails.
    t.exec(R"(
        CREATE TABLE connection_baseline (
            process_name TEXT NOT NULL, dst_ip TEXT NOT NULL, dst_port INTEGER NOT NULL, protocol TEXT NOT NULL,
            first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, hit_count INTEGER NOT NULL DEFAULT 1,
            total_bytes INTEGER NOT NULL DEFAULT 0, asn INTEGER, asn_org TEXT, country_code TEXT,
            PRIMARY KEY (process_name, dst_ip, dst_port, protocol));
        CREATE TABLE threat_alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, src_ip TEXT,
            dst_ip TEXT NOT NULL, category TEXT NOT NULL, severity TEXT NOT NULL);
        INSERT INTO connection_baseline (process_name, dst_ip, dst_port, protocol, first_seen, last_seen)
            VALUES ('curl', '1.1.1.1', 443, 'TCP', 'a', 'b');
        INSERT INTO threat_alerts (ts, dst_ip, category, severity) VALUES ('t', '2.2.2.2', 'scanner', 'high');
    )");
    ASSERT_TRUE(t.run(t.db->init_schema()));
    auto tables = tables_of(t);
    // A column added to an existing table goes last. binary_hash is also last in the fresh layout,
    // so the upgraded table matches it exactly.
    EXPECT_EQ(tables["connection_baseline"], expected_tables().at("connection_baseline"));
    // Only the two migrated columns are added. Others of the fresh layout, such as dst_port or
    // bytes, stay absent, so queries on an upgraded table of this shape cannot count on them.
    EXPECT_EQ(tables["threat_alerts"],
              (Columns{"id", "ts", "src_ip", "dst_ip", "category", "severity", "anomaly_score", "baseline_known"}));
    auto base = t.rows("SELECT binary_hash FROM connection_baseline");
    ASSERT_EQ(base.size(), 1u);
    // binary_hash has no default, so a row from before the upgrade reads as null, unlike the two
    // alert columns below, which read as 0.
    EXPECT_TRUE(base[0][0].is_null());
    auto alerts = t.rows("SELECT anomaly_score, baseline_known FROM threat_alerts");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(integer(alerts[0][0]), 0);
    EXPECT_EQ(integer(alerts[0][1]), 0);
    // Every other table of the batch was still created, and the stop's own.
    EXPECT_EQ(tables.size(), 15u);
}

TEST(Schema, DatabaseFromBeforeTheViewIndexesGainsThemAndKeepsItsRows) {
    TestDb t;
    ASSERT_TRUE(t.run(t.db->init_schema()));
    // Takes a complete schema back to the state without the five view indexes. The row is inserted
    // while they are gone, so the next run has to build them over existing data.
    t.exec(
        "DROP INDEX idx_connections_started; DROP INDEX idx_connections_last_activity; DROP INDEX idx_connections_group;"
        "DROP INDEX idx_threat_alerts_severity_time; DROP INDEX idx_threat_alerts_source_time;"
        "INSERT INTO connections (dst_ip, started_at) VALUES ('1.1.1.1', '2026-01-01T00:00:00+00:00');");
    ASSERT_TRUE(t.run(t.db->init_schema()));
    // The full map is compared, which also shows that the other 23 indexes were left in place.
    EXPECT_EQ(indexes_of(t), expected_indexes());
    EXPECT_EQ(integer(t.rows("SELECT COUNT(*) FROM connections")[0][0]), 1);
}

TEST(Schema, FailingStatementEndsTheBatchAndKeepsWhatRanBefore) {
    TestDb t;
    // An index holding the name of the second table makes its creation fail.
    t.exec("CREATE TABLE other (x); CREATE INDEX app_stats ON other(x);");
    auto st = t.run(t.db->init_schema());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "there is already an index named app_stats");
    // config stands before app_stats in the batch and connections after it. Finding the first and
    // not the second shows that the run stops at the failure and that the earlier work is not
    // rolled back.
    auto tables = tables_of(t);
    EXPECT_TRUE(tables.contains("config"));
    EXPECT_FALSE(tables.contains("connections"));
}

TEST(Schema, BatchTextHoldsThirtySevenStatementsInOrder) {
    // Each statement of the batch, in order, names the object it creates.
    std::vector<std::string> objects;
    // The text is scanned directly, so this test needs no database and checks an order that the
    // catalog comparison, being sorted by name, cannot see.
    std::string_view s = kSchemaBatch;
    std::size_t pos = 0;
    while ((pos = s.find("CREATE ", pos)) != std::string_view::npos) {
        // 7 is the length of "EXISTS ", so name_at is the first character of the name. From
        // "CREATE TABLE IF NOT EXISTS config (" the slice is "config", ended by the space or by an
        // opening parenthesis. The scan relies on IF NOT EXISTS being present in each statement.
        const auto name_at = s.find("EXISTS ", pos) + 7;
        const auto end = s.find_first_of(" (", name_at);
        objects.emplace_back(s.substr(name_at, end - name_at));
        // Continuing from the end of the name keeps the same CREATE from being found again.
        pos = end;
    }
    // Tables come before the indexes built on them, which a run from top to bottom needs. The 37
    // names are 14 tables and 23 indexes; connections_set_aside and the five view indexes are not
    // in this batch, although init_schema() creates them too.
    const std::vector<std::string> expected{"config",
                                            "app_stats",
                                            "connections",
                                            "connection_summary",
                                            "idx_summary_dst",
                                            "idx_summary_date",
                                            "signatures",
                                            "community_alerts",
                                            "idx_connections_process",
                                            "idx_connections_dst",
                                            "threat_intel",
                                            "idx_threat_category",
                                            "idx_threat_severity",
                                            "idx_threat_source",
                                            "threat_alerts",
                                            "idx_threat_alerts_ts",
                                            "idx_threat_alerts_severity",
                                            "idx_threat_alerts_dst",
                                            "firewall_rules",
                                            "idx_firewall_rules_target",
                                            "idx_firewall_rules_active",
                                            "connection_baseline",
                                            "idx_baseline_proc",
                                            "idx_baseline_last_seen",
                                            "process_commands",
                                            "idx_process_commands_pid",
                                            "idx_process_commands_time",
                                            "idx_process_commands_name",
                                            "whitelist",
                                            "idx_whitelist_value",
                                            "idx_whitelist_type",
                                            "traceroute_cache",
                                            "idx_traceroute_ip",
                                            "idx_traceroute_cached",
                                            "threat_ips",
                                            "idx_threat_ips_country",
                                            "idx_threat_ips_last_seen"};
    EXPECT_EQ(objects, expected);
}

}  // namespace
}  // namespace corvantide::db

namespace corvantide::db {
namespace {

TEST(DatabaseFile, ReadableByItsOwnerOnly) {
    // Under umask 022 a file created with mode 0666 would end up as 0644. The mask therefore
    // leaves reading open to others, and a result of 0600 has to come from the code that opens the
    // database.
    const mode_t old = ::umask(022);
    {
        // The database must still be open when the files are inspected, as SQLite normally removes
        // -wal and -shm when the last connection closes. Creating the schema first gives it
        // something to write.
        TestDb t;
        ASSERT_TRUE(t.run(t.db->init_schema()));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st{};
            const auto file = t.path.string() + suffix;
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            // The mask 0777 drops the file type bits and keeps the nine permission bits.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }
    ::umask(old);
}

TEST(DatabaseFile, LinkedFilesAreRefusedAndOpenOnesNarrowed) {
    test::TempDir dir;
    const auto db = dir.path() / "corvantide.db";
    const auto elsewhere = dir.path() / "elsewhere.db";
    // Each call opens the same path anew with its own io_context, so the tests can arrange the
    // files between calls and look at a separate result each time.
    auto open = [&] {
        boost::asio::io_context io;
        return testing::await_on(io, Database::open(db, testing::default_storage(), testing::key_beside(db)));
    };
    // The main file and its two side files are tried one at a time, since a link at any of the
    // three names would lead SQLite to write somewhere else.
    for (const char* linked : {"", "-wal", "-shm"}) {
        // Clears a main file that may be left from the previous round; removing a path that does
        // not exist is not an error.
        std::filesystem::remove(db);
        {
            // The temporary stream creates the file, or empties it, and closes it at the end of
            // the statement, so each round starts with a target of zero bytes.
            std::ofstream(elsewhere.string());
        }
        std::filesystem::create_symlink(elsewhere, db.string() + linked);
        auto opened = open();
        ASSERT_FALSE(opened) << linked;
        EXPECT_NE(opened.error().message().find("symbolic link"), std::string::npos) << opened.error().message();
        // A target that is still empty, with no -wal file next to it, shows that the refusal came
        // before anything was written through the link.
        EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
        EXPECT_FALSE(std::filesystem::exists(elsewhere.string() + "-wal"));
        // Removes the link and not its target, so the next round tests one linked name alone.
        std::filesystem::remove(db.string() + linked);
    }

    // A database left readable by others (an earlier run under another umask) becomes its owner's.
    std::filesystem::remove(db);
    {
        // An empty file counts as a new database for SQLite, so the open below can succeed.
        std::ofstream(db.string());
    }
    ::chmod(db.c_str(), 0644);
    ASSERT_TRUE(open());
    struct stat st{};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // The file started as 0644, so 0600 here shows that opening changed the mode of an existing
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvantide::db
