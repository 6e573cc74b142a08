/*
 * Raises one alert from a detector hit and one from an indicator match, then reads threat_alerts
 * back to see what was stored. The fixture points the analysis context at a temporary database and
 * its executor, and loads one indicator range. Raising spawns storage tasks on that executor, so
 * the rows can be read only after raise_both has run the io_context to its end. The tests cover
 * full rows, storage switched off and a failing insert; in the last two the events must still be
 * published.
 */
#include <string>

#include <gtest/gtest.h>

#include "capture/analysis/alerting.hpp"
#include "capture/analysis/threat_match.hpp"
#include "capture/analysis_fixture.hpp"
#include "core/async_rwlock.hpp"
#include "db/db_test_util.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {
namespace {

using models::Severity;
using models::ThreatCategory;

// The expected strings below depend on this column order; a column added in the middle shifts the
// fields after it.
constexpr const char* kColumns =
    "SELECT src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category, severity, threat_name, source, "
    "confidence, actor, matched_cidr, country_code, asn, is_vpn, vpn_provider, abuseipdb_score, bytes, anomaly_score, "
    "baseline_known FROM threat_alerts ORDER BY id";

// One row as text, NULL written as "NULL".
std::string row_text(const db::Row& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += "|";
        const db::Value& v = row[i];
        if (v.as_text())
            out += *v.as_text();
        else if (v.as_int())
            out += std::to_string(*v.as_int());
        else
            out += "NULL";
    }
    return out;
}

struct AlertStorageTest : ::testing::Test {
    AlertStorageTest() {
        tdb.run(tdb.db->init_schema());
        f.ctx->outlets.db = tdb.db;
        f.ctx->outlets.executor = tdb.io.get_executor();
        f.ctx->intel.iocs = std::make_shared<threat_intel::IocStore>();
        models::IocEntry e;
        e.ip_or_cidr = "185.220.101.0/24";
        e.category = ThreatCategory::TorExit;
        e.severity = Severity::High;
        e.source = "tor_exit_nodes";
        e.confidence = 80;
        f.ctx->intel.iocs->replace_all({e});
    }

    void raise_both() {
        detectors::DetectorHit h;
        h.dedupe_key = "beacon|x";
        h.category = ThreatCategory::BeaconC2;
        h.severity = Severity::Critical;
        h.message = "Beaconing toutes les 30s";
        h.indicator = "203.0.113.9";
        h.src_ip = "10.0.0.2";
        h.dst_ip = "203.0.113.9";
        h.dst_port = 8443;
        h.protocol = "TCP";
        h.process_name = "implant";
        h.pid = 99;
        h.bytes = 4096;
        h.abuseipdb_score = 12;
        raise_behavioral_alert(f.raising(), h);
        check_threat_intel(f.raising(), f.ctx->intel,
                           {.src_ip = "10.0.0.2",
                            .dst_ip = "185.220.101.4",
                            .dst_port = 9001,
                            .protocol = "TCP",
                            .process_name = "tor.exe",
                            .pid = 7,
                            .bytes = 1500});
        // The spawned storage tasks run to their end.
        tdb.io.restart();
        tdb.io.run();
    }

    db::testing::TestDb tdb;
    test::AnalysisFixture f;
};

TEST_F(AlertStorageTest, BothRoadsStoreTheirRows) {
    raise_both();
    const auto rows = tdb.rows(kColumns);
    ASSERT_EQ(rows.size(), 2u);
    // Sorting frees the test from the order in which the two tasks insert. The texts first differ
    // at the destination, and 185 sorts before 203, so the indicator row comes first.
    std::vector<std::string> texts{row_text(rows[0]), row_text(rows[1])};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts[0],
              "10.0.0.2|185.220.101.4|9001|TCP|tor.exe|7|tor_exit|high|NULL|tor_exit_nodes|80|NULL|185.220.101.0/24|"
              "NULL|NULL|0|NULL|NULL|1500|" +
                  std::to_string(models::alert_anomaly_score(Severity::High, 80)) + "|0");
    // For a detector hit the indicator lands in matched_cidr, the source is "behavioral" and the
    // confidence is 90, which the hit itself does not set.
    EXPECT_EQ(texts[1],
              "10.0.0.2|203.0.113.9|8443|TCP|implant|99|beacon_c2|critical|Beaconing toutes les 30s|behavioral|90|NULL|"
              "203.0.113.9|NULL|NULL|0|NULL|12|4096|" +
                  std::to_string(models::alert_anomaly_score(Severity::Critical, 90)) + "|0");
    const auto ts = tdb.rows("SELECT ts FROM threat_alerts");
    for (const auto& r : ts) EXPECT_NE(r[0].as_text()->find("+00:00"), std::string::npos);
}

TEST_F(AlertStorageTest, SwitchOffStoresNothing) {
    {
        // The inner scope releases the write lock before the alerts are raised, so the storage
        // tasks can read the setting.
        auto guard = tdb.db->storage_config->try_write();
        ASSERT_TRUE(guard);
        (*guard)->store_threat_alerts = false;
    }
    raise_both();
    EXPECT_TRUE(tdb.rows(kColumns).empty());
    // Published all the same.
    EXPECT_EQ(f.events().size(), 2u);
}

TEST_F(AlertStorageTest, DatabaseFailureLosesOnlyTheRow) {
    // With the table gone the insert fails; the failure must neither escape run() nor hold back
    // the two events.
    tdb.exec("DROP TABLE threat_alerts");
    raise_both();
    EXPECT_EQ(f.events().size(), 2u);
}

}  // namespace
}  // namespace corvantide::capture::analysis
