// The alerts page (filters, count, enrichment) and the export as pretty JSON and as CSV.

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "api/views_fixture.hpp"
#include "db/alert_ops.hpp"

namespace corvantide::api::testing {
namespace {

// Three alerts with ids 1 to 3 in the order of their times, so a newest-first list shows them as
// 3, 2, 1. The third has a destination that does not parse, a line break in its threat name,
// quotes in its process name and no score; the second has no source and a comma in its threat
// name.
class AlertsView : public ViewsTest {
protected:
    AlertsView() {
        exec(R"(
            INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category, severity,
                                       threat_name, country_code, asn, is_vpn, vpn_provider, anomaly_score) VALUES
              ('2026-01-01T00:00:01+00:00', '198.51.100.1', '81.2.69.10', 443, 'TCP', 'curl', 7, 'port_scan', 'high', NULL, 'GB', 20712, 1, 'X', 80),
              ('2026-01-01T00:00:02+00:00', NULL, '89.160.20.1', 53, 'UDP', 'dig', 8, 'dga_domain', 'medium', 'a,b', NULL, NULL, 0, NULL, 10),
              ('2026-01-01T00:00:03+00:00', '198.51.100.3', 'not-an-ip', 80, 'TCP', 'proc "q"', 9, 'port_scan', 'low',
               'line1
line2', 'US', NULL, 0, NULL, NULL);
        )");
    }
};

// The total counts the matches before limit and offset: limit=1&offset=1 lists one alert of three.
// Limits are clamped, 5000 to 1000 and -1 to 0. An empty severity is a filter that matches
// nothing, while an empty since lets everything pass. min_score=20 keeps only the alert with 80,
// since the others have 10 and NULL. The last target decodes to ' OR '1'='1 and is compared as a
// plain value, so it finds no row.
TEST_F(AlertsView, PageFiltersCountAndEnrichment) {
    struct Case {
        const char* target;
        std::size_t listed;
        std::int64_t total;
        std::int64_t limit;
    } cases[] = {
        {"/api/threats/alerts", 3, 3, 200},
        {"/api/threats/alerts?limit=5000", 3, 3, 1000},
        {"/api/threats/alerts?limit=-1", 0, 3, 0},
        {"/api/threats/alerts?limit=1&offset=1", 1, 3, 1},
        {"/api/threats/alerts?offset=10", 0, 3, 200},
        {"/api/threats/alerts?severity=", 0, 0, 200},
        {"/api/threats/alerts?since=", 3, 3, 200},
        {"/api/threats/alerts?category=port_scan", 2, 2, 200},
        {"/api/threats/alerts?since=2026-01-01T00:00:02%2B00:00", 2, 2, 200},
        {"/api/threats/alerts?min_score=20", 1, 1, 200},
        {"/api/threats/alerts?severity=%27%20OR%20%271%27%3D%271", 0, 0, 200},
    };
    for (const auto& c : cases) {
        auto v = get_json(c.target);
        EXPECT_EQ(size_of(at(v, "alerts")), c.listed) << c.target;
        EXPECT_EQ(at(v, "total"), json::Value(c.total)) << c.target;
        EXPECT_EQ(at(v, "limit"), json::Value(c.limit)) << c.target;
    }
    auto v = get_json("/api/threats/alerts");
    // Index 0 is the newest alert, whose destination is 'not-an-ip': with no lookup result the
    // vendor keys are left out, not set to null.
    const auto& unparsed = item(at(v, "alerts"), 0);
    EXPECT_EQ(unparsed.find("vendor_class"), nullptr);
    const auto& trusted = item(at(v, "alerts"), 1);
    EXPECT_EQ(at(trusted, "asn_org"), json::Value("Cloudflare, Inc."));
    EXPECT_EQ(at(trusted, "vendor_class"), json::Value("trusted_corp"));
    EXPECT_EQ(at(trusted, "vendor_match"), json::Value("cloudflare"));
    EXPECT_EQ(at(trusted, "trusted_vendor"), json::Value(true));
    const auto& cloud = item(at(v, "alerts"), 2);
    EXPECT_EQ(at(cloud, "vendor_class"), json::Value("cloud_hyperscaler"));
    EXPECT_EQ(at(cloud, "id"), json::Value(1));
}

TEST_F(AlertsView, JsonExportIsThePrettyArrayOfRowObjects) {
    // The format is compared with its case, so CSV in capitals falls back to JSON, as the unknown
    // xml does further down.
    Response r = get("/api/export/alerts?format=CSV&severity=high");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=corvantide_alerts.json");
    db::AlertQuery high;
    high.severity = "high";
    auto listed = tdb.run(db::query_threat_alerts(*tdb.db, high));
    ASSERT_TRUE(listed);
    EXPECT_EQ(r.body, json::to_pretty_text(json::Value(std::move(*listed))));
    EXPECT_NE(r.body.find("\n  {\n    \"abuseipdb_score\": null,"), std::string::npos) << r.body;

    auto all = tdb.run(db::query_threat_alerts(*tdb.db, db::AlertQuery{}));
    // A min_score that is not a number is ignored instead of refused, so the export equals the one
    // with no filter.
    EXPECT_EQ(get("/api/export/alerts?min_score=abc").body, json::to_pretty_text(json::Value(std::move(*all))));
    EXPECT_EQ(get("/api/export/alerts?format=xml&category=none").body, "[]");
}

TEST_F(AlertsView, CsvExportQuotesWhatNeedsItAndReadsBackInPython) {
    Response r = get("/api/export/alerts?format=csv");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/csv");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=corvantide_alerts.csv");
    // NULL texts become empty fields, but a NULL asn or score is written as 0, as in the row with
    // id 3. Quotes inside a field are doubled and the field is quoted, so proc "q" becomes "proc
    // ""q""".
    EXPECT_EQ(
        r.body,
        "id,timestamp,src_ip,dst_ip,dst_port,protocol,category,severity,threat_name,process_name,process_pid,"
        "country_code,asn,is_vpn,vpn_provider,anomaly_score,baseline_known\n"
        "3,2026-01-01T00:00:03+00:00,198.51.100.3,not-an-ip,80,TCP,port_scan,low,\"line1\nline2\",\"proc \"\"q\"\"\","
        "9,US,0,false,,0,false\n"
        "2,2026-01-01T00:00:02+00:00,,89.160.20.1,53,UDP,dga_domain,medium,\"a,b\",dig,8,,0,false,,10,false\n"
        "1,2026-01-01T00:00:01+00:00,198.51.100.1,81.2.69.10,443,TCP,port_scan,high,,curl,7,GB,20712,true,X,80,"
        "false\n");

    const auto file = tdb.dir.path() / "alerts.csv";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it; binary mode keeps the line breaks as they are.
    std::ofstream(file, std::ios::binary) << r.body;
    // newline="" stops Python from translating line breaks, which its csv module needs to read one
    // inside a quoted field unchanged.
    const std::string command = fmt::format(
        "/usr/bin/python3 -c 'import csv,sys,json; print(json.dumps(list(csv.reader(open(sys.argv[1], "
        "newline=\"\")))))' "
        "'{}'",
        file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    auto rows = json::parse(out);
    ASSERT_TRUE(rows) << out;
    // The text has five line breaks but four records, the header and three alerts, because one
    // break lies inside a quoted field.
    ASSERT_EQ(size_of(*rows), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(size_of(item(*rows, i)), 17u) << i;
    EXPECT_EQ(item(item(*rows, 1), 8), json::Value("line1\nline2"));
    EXPECT_EQ(item(item(*rows, 1), 9), json::Value("proc \"q\""));
    EXPECT_EQ(item(item(*rows, 2), 8), json::Value("a,b"));

    EXPECT_EQ(get("/api/export/alerts?format=csv&severity=none").body,
              "id,timestamp,src_ip,dst_ip,dst_port,protocol,category,severity,threat_name,process_name,process_pid,"
              "country_code,asn,is_vpn,vpn_provider,anomaly_score,baseline_known\n");
    // A stored score that is NULL passes no score filter.
    const std::string scored = get("/api/export/alerts?format=csv&min_score=-5").body;
    // The header and the alerts with scores 80 and 10 make three line breaks. The alert without a
    // score would add two more, and its exported 0 would have passed -5, so the filter must look
    // at the stored NULL.
    EXPECT_EQ(std::count(scored.begin(), scored.end(), '\n'), 3) << scored;
}

}  // namespace
}  // namespace corvantide::api::testing
