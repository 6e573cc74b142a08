// Read views over database tables: connections, baseline, indicators, commands, statistics, the
// world map, community alerts and processes, on an empty database and on small fixtures.

#include <chrono>

#include "api/views_fixture.hpp"
#include <fmt/format.h>

#include "core/time_text.hpp"

namespace corvantide::api::testing {
namespace {

// Fixture times are taken relative to the running clock, so a row's place inside or outside a
// view's window stays the same whenever the tests run. The text has the database's time form, so
// it can be put straight into an INSERT.
std::string now_minus(std::chrono::seconds ago) {
    // The cast fixes the resolution at nanoseconds, because the tick of system_clock differs
    // between platforms.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return core::rfc3339_db(now - ago);
}

// One row of a request table. Both pointers refer to string literals, so nothing is owned or
// freed, and the body is compared byte for byte, key order included.
struct Expect {
    const char* target;
    const char* body;  // the exact answer
};

// Besides the empty forms, the table pins how each view treats numbers out of range. Connections
// pull limit into 1 to 2000, so -5 becomes 1 and 100000 becomes 2000. Threats allow 0 to 1000 and
// echo a negative offset unchanged. Top apps hold the window between 10 and 86400 seconds and the
// limit between 1 and 50.
TEST_F(ViewsTest, EmptyDatabaseAnswersTheDegradedForms) {
    // The commands rows show a lenient view: hours=abc falls back to 24, limit=x to 100, and
    // pid=-5 or 4294967296 (2^32, one past 32 unsigned bits) to null. A number that does parse is
    // clamped instead, so the huge hours value ends at 878400 and limit=-7 at 0. An empty process
    // stays an empty string, distinct from null.
    const Expect cases[] = {
        {"/api/connections", R"({"connections":[],"limit":200,"mode":"aggregated"})"},
        {"/api/connections?raw=true&limit=0", R"({"connections":[],"limit":1,"mode":"raw"})"},
        {"/api/connections?limit=-5", R"({"connections":[],"limit":1,"mode":"aggregated"})"},
        {"/api/connections?limit=100000&raw=false", R"({"connections":[],"limit":2000,"mode":"aggregated"})"},
        {"/api/baseline", R"({"baseline":[],"limit":200,"total":0})"},
        {"/api/baseline?limit=0", R"({"baseline":[],"limit":1,"total":0})"},
        {"/api/baseline?limit=100000", R"({"baseline":[],"limit":2000,"total":0})"},
        {"/api/threats", R"({"limit":100,"offset":0,"threats":[]})"},
        {"/api/threats?limit=5000&offset=-3", R"({"limit":1000,"offset":-3,"threats":[]})"},
        {"/api/threats?limit=-1", R"({"limit":0,"offset":0,"threats":[]})"},
        {"/api/threats/stats", R"({"by_category":{},"by_severity":{},"total":0})"},
        {"/api/stats/top-apps", R"({"limit":5,"top_apps":[],"window_secs":300})"},
        {"/api/stats/top-apps?window_secs=1&limit=0", R"({"limit":1,"top_apps":[],"window_secs":10})"},
        {"/api/stats/top-apps?window_secs=999999&limit=500", R"({"limit":50,"top_apps":[],"window_secs":86400})"},
        {"/api/stats/overview", R"({"known_signatures":0,"pending_alerts":0,"process_count":0,"total_bytes":0})"},
        {"/api/world-attacks", "[]"},
        {"/api/sync/community-alerts", R"({"alerts":[]})"},
        {"/api/processes", R"({"processes":[]})"},
        {"/api/commands", R"({"commands":[],"count":0,"filters":{"hours":24,"limit":100,"pid":null,"process":null}})"},
        {"/api/commands?hours=abc&limit=x&pid=-5",
         R"({"commands":[],"count":0,"filters":{"hours":24,"limit":100,"pid":null,"process":null}})"},
        {"/api/commands?pid=4294967296&process=",
         R"({"commands":[],"count":0,"filters":{"hours":24,"limit":100,"pid":null,"process":""}})"},
        {"/api/commands?hours=99999999999999&limit=-7&pid=%2B12",
         R"({"commands":[],"count":0,"filters":{"hours":878400,"limit":0,"pid":12,"process":null}})"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every failing target, each
    // named in its message.
    for (const auto& c : cases) {
        Response r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

// These views read their parameters strictly, unlike the commands view above: a value that is not
// of the right type gives a 400 with a plain text reason, where the commands view would use its
// default.
TEST_F(ViewsTest, QueryRefusalsComeBeforeTheHandlers) {
    // A bare + in a query string decodes to a space, so limit=+5 fails on its first character,
    // while the %2B12 of the commands case above is a real plus sign and gives 12. %00 decodes to
    // a NUL byte, which is no digit either. The twenty nines exceed a signed 64-bit integer, and
    // offset is refused for appearing twice although both values are valid.
    const Expect cases[] = {
        {"/api/connections?limit=abc", "Failed to deserialize query string: invalid digit found in string"},
        {"/api/connections?limit=+5", "Failed to deserialize query string: invalid digit found in string"},
        {"/api/connections?raw=yes", "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"/api/baseline?limit=99999999999999999999",
         "Failed to deserialize query string: number too large to fit in target type"},
        {"/api/threats?offset=1&offset=2", "Failed to deserialize query string: duplicate field `offset`"},
        {"/api/stats/top-apps?window_secs=",
         "Failed to deserialize query string: cannot parse integer from empty string"},
        {"/api/threats/alerts?min_score=%00", "Failed to deserialize query string: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        Response r = get(c.target);
        EXPECT_EQ(r.status, 400) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST_F(ViewsTest, ConnectionsRawAndAggregatedWithEnrichment) {
    // The two curl rows differ in source port and times but share process, destination, port and
    // protocol, so they can be merged. The other rows cover a destination that is no address, NULL
    // process and byte counts, a private address and an IPv6 one.
    exec(R"(
        INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at) VALUES
          ('10.0.0.2', '81.2.69.10', 50000, 443, 'TCP', 'curl', 100, 1000, '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:05+00:00'),
          ('10.0.0.2', '81.2.69.10', 50001, 443, 'TCP', 'curl', 50, 500, '2026-01-01T11:00:00+00:00', NULL),
          ('10.0.0.2', '89.160.20.7', 50002, 53, 'UDP', 'dig', 1, 2, '2026-01-01T09:00:00+00:00', '2026-01-01T09:00:01+00:00'),
          ('10.0.0.2', 'not-an-ip', 50003, 80, 'TCP', NULL, NULL, NULL, '2026-01-01T08:00:00+00:00', NULL),
          ('10.0.0.2', '192.168.1.1', 50004, 80, 'TCP', 'x', 1, 1, '2026-01-01T07:00:00+00:00', NULL),
          ('10.0.0.2', '2a00:1450::1', 50005, 443, 'TCP', 'y', 1, 1, '2026-01-01T06:00:00+00:00', NULL);
    )");
    // In raw mode the row inserted last comes first, even though its started_at is the earliest of
    // the six. With limit=2 the private address, inserted just before it, is the second.
    auto raw = get_json("/api/connections?raw=true&limit=2");
    ASSERT_EQ(size_of(at(raw, "connections")), 2u);
    const auto& newest = item(at(raw, "connections"), 0);
    // The NULL ended_at comes out as an empty string, while an unknown asn stays null. The table
    // has no country column filled here: the country is derived from the destination address.
    EXPECT_EQ(json::to_text(newest),
              R"({"asn":null,"asn_org":null,"bytes_recv":1,"bytes_sent":1,"country":"DE","dst_ip":"2a00:1450::1",)"
              R"("dst_port":443,"ended_at":"","process":"y","protocol":"TCP","src_ip":"10.0.0.2","src_port":50005,)"
              R"("started_at":"2026-01-01T06:00:00+00:00","trusted_vendor":false,"vendor_class":"unknown"})");
    // A private address still gets the enrichment keys, with a null country and the class
    // "unknown".
    const auto& private_dst = item(at(raw, "connections"), 1);
    EXPECT_TRUE(at(private_dst, "country").is_null());
    EXPECT_EQ(at(private_dst, "vendor_class"), json::Value("unknown"));

    // Six rows give five groups, as the curl pair folds into one: 100 + 50 bytes sent, 1000 + 500
    // received, conn_count 2. Its first_seen is the earlier start, and its last_seen is the start
    // of the second connection, which has no end time.
    auto agg = get_json("/api/connections");
    ASSERT_EQ(size_of(at(agg, "connections")), 5u);
    const auto& curl = item(at(agg, "connections"), 0);
    EXPECT_EQ(json::to_text(curl),
              R"({"asn":20712,"asn_org":"Google LLC","bytes_recv":1500,"bytes_sent":150,"conn_count":2,)"
              R"("country":"GB","dst_ip":"81.2.69.10","dst_port":443,"first_seen":"2026-01-01T10:00:00+00:00",)"
              R"("last_seen":"2026-01-01T11:00:00+00:00","process":"curl","protocol":"TCP",)"
              R"("trusted_vendor":false,"vendor_class":"cloud_hyperscaler"})");
    // The vendor class decides the trusted flag: "trusted_corp" sets it, while the curl group's
    // "cloud_hyperscaler" leaves it false.
    const auto& dig = item(at(agg, "connections"), 1);
    EXPECT_EQ(at(dig, "vendor_class"), json::Value("trusted_corp"));
    EXPECT_EQ(at(dig, "trusted_vendor"), json::Value(true));
    // NULL process and byte counts become an empty string and 0 in the aggregated form.
    const auto& unparsed = item(at(agg, "connections"), 2);
    EXPECT_EQ(at(unparsed, "process"), json::Value(""));
    EXPECT_EQ(at(unparsed, "bytes_sent"), json::Value(0));
    // A destination that does not parse as an address has no enrichment keys at all. A null
    // pointer from find means the key is absent, which a check for a null value would not tell
    // apart.
    for (const char* key : {"country", "asn", "asn_org", "vendor_class", "trusted_vendor"}) {
        EXPECT_EQ(unparsed.find(key), nullptr) << key;
    }
}

// The fixture keeps severity, confidence and alphabetical order apart: the critical row has
// confidence 40 and must still precede the medium one with 90, and medium must precede low, which
// sorting the names would reverse. Confidence decides only between the two high rows, 80 before
// 70.
TEST_F(ViewsTest, IndicatorSearchIsBoundAndSeverityRanksCriticalFirst) {
    exec(R"(
        INSERT INTO threat_intel (ip_or_cidr, category, severity, threat_name, source, confidence, actor, first_seen, last_seen) VALUES
          ('10.1.0.0/16', 'botnet', 'medium', 'Mirai', 'feed', 90, NULL, 'a', 'b'),
          ('10.2.3.4', 'scanner', 'low', NULL, 'feed', 10, 'x''y', 'a', 'b'),
          ('5.6.7.8', 'malware_c2', 'critical', 'C2 100%', 'feed', 40, NULL, 'a', 'b'),
          ('9.9.9.9', 'malware_c2', 'high', 'C2', 'feed', 70, NULL, 'a', 'b'),
          ('9.9.9.10', 'malware_c2', 'high', 'C2', 'feed', 80, NULL, 'a', 'b');
    )");
    // Joins the addresses of an answer into one string, with a space after each, so a single
    // comparison checks both which rows came back and their order. An empty list gives an empty
    // string.
    auto order = [&](const std::string& target) {
        std::string out;
        auto v = get_json(target);
        for (std::size_t i = 0; i < size_of(at(v, "threats")); ++i) {
            out += *at(item(at(v, "threats"), i), "ip_or_cidr").as_string() + " ";
        }
        return out;
    };
    EXPECT_EQ(order("/api/threats"), "5.6.7.8 9.9.9.10 9.9.9.9 10.1.0.0/16 10.2.3.4 ");
    EXPECT_EQ(order("/api/threats?search=10."), "10.1.0.0/16 10.2.3.4 ");
    // Three of the rows hold no underscore in their text, yet all five match: _ acts as the SQL
    // LIKE wildcard for one character.
    EXPECT_EQ(order("/api/threats?search=_"), "5.6.7.8 9.9.9.10 9.9.9.9 10.1.0.0/16 10.2.3.4 ");
    EXPECT_EQ(order("/api/threats?search=100%25"), "5.6.7.8 ");
    // The doubled quote in the INSERT stores x'y, which is found through the actor column; the
    // quote in the search text needs no special treatment.
    EXPECT_EQ(order("/api/threats?search=x'y"), "10.2.3.4 ");
    // The decoded text is ') OR 1=1 --. Spliced into the statement it could change the condition;
    // bound as a value it is only text that no row contains.
    EXPECT_EQ(order("/api/threats?search=%27%29%20OR%201%3D1%20--"), "");
    EXPECT_EQ(order("/api/threats?search="), "5.6.7.8 9.9.9.10 9.9.9.9 10.1.0.0/16 10.2.3.4 ");
    // An empty search matches everything, but an empty category is still an exact comparison, and
    // no row has an empty category.
    EXPECT_EQ(order("/api/threats?category="), "");
    EXPECT_EQ(order("/api/threats?category=malware_c2&severity=high&limit=1&offset=1"), "9.9.9.9 ");
    // The byte 0xFF cannot occur in valid UTF-8, and the answer is still a list, with nothing in
    // it.
    EXPECT_EQ(order("/api/threats?search=%FF"), "");

    auto one = get_json("/api/threats?search=Mirai");
    EXPECT_EQ(json::to_text(item(at(one, "threats"), 0)),
              R"({"actor":null,"asn":null,"asn_org":null,"category":"botnet","confidence":90,"country_code":null,)"
              R"("description":null,"ip_or_cidr":"10.1.0.0/16","last_seen":"b","report_url":null,"severity":"medium",)"
              R"("source":"feed","threat_name":"Mirai"})");

    EXPECT_EQ(get("/api/threats/stats").body, R"({"by_category":{"botnet":1,"malware_c2":3,"scanner":1},)"
                                              R"("by_severity":{"critical":1,"high":2,"low":1,"medium":1},"total":5})");
}

TEST_F(ViewsTest, BaselineOrderedByHitsWithNullOwnerData) {
    exec(R"(
        INSERT INTO connection_baseline (process_name, dst_ip, dst_port, protocol, first_seen, last_seen, hit_count, total_bytes, asn, asn_org, country_code) VALUES
          ('a', '1.1.1.1', 53, 'UDP', 'f', 'l', 3, 30, 13335, 'Cloudflare', 'US'),
          ('b', '2.2.2.2', 443, 'TCP', 'f', 'l', 9, 90, NULL, NULL, NULL);
    )");
    // The row with 9 hits precedes the one with 3 although it was inserted later. The total is 1
    // while the table holds two rows, so it counts the rows returned, not those stored.
    EXPECT_EQ(get("/api/baseline?limit=1").body,
              R"({"baseline":[{"asn":null,"asn_org":null,"country_code":null,"dst_ip":"2.2.2.2","dst_port":443,)"
              R"("first_seen":"f","hit_count":9,"last_seen":"l","process":"b","protocol":"TCP","total_bytes":90}],)"
              R"("limit":1,"total":1})");
    EXPECT_EQ(size_of(at(get_json("/api/baseline"), "baseline")), 2u);
}

TEST_F(ViewsTest, CommandsWindowFiltersAndFlags) {
    const std::string recent = now_minus(std::chrono::minutes(5));
    const std::string older = now_minus(std::chrono::hours(30));
    // The three rows separate the filters: names differing only in case, flags that are a JSON
    // array with a trailing space, flags that are not JSON, and one row outside the default 24
    // hours.
    exec(
        "INSERT INTO process_commands (pid, parent_pid, process_name, exe_path, command_line, suspicious_flags, "
        "captured_at) VALUES "
        "(10, 1, 'CMD.EXE', NULL, 'cmd /c x', '[\"lolbin\",\"temp_dir\"] ', '" +
        recent +
        "'),"
        "(11, NULL, 'cmd.exe', '/bin/cmd', 'cmd', 'not json', '" +
        recent +
        "'),"
        "(12, NULL, 'cmd.exe', '/bin/cmd', 'old', NULL, '" +
        older + "');");
    auto all = get_json("/api/commands");
    EXPECT_EQ(at(all, "count"), json::Value(2));
    // The process filter is case-sensitive, so CMD.EXE is left out, and the third row has the
    // right name but is 30 hours old. Flags that do not parse become an empty array, not null or
    // an error.
    auto exact = get_json("/api/commands?process=cmd.exe");
    ASSERT_EQ(at(exact, "count"), json::Value(1));
    EXPECT_EQ(at(item(at(exact, "commands"), 0), "suspicious_flags"), json::Value(json::Array{}));
    auto upper = get_json("/api/commands?process=CMD.EXE&pid=10");
    ASSERT_EQ(at(upper, "count"), json::Value(1));
    EXPECT_EQ(json::to_text(at(item(at(upper, "commands"), 0), "suspicious_flags")), R"(["lolbin","temp_dir"])");
    EXPECT_EQ(at(at(upper, "filters"), "pid"), json::Value(10));
    // A 48-hour window reaches the row from 30 hours ago. With hours=0 the window starts at the
    // present, so even the five-minute-old rows fall outside it.
    EXPECT_EQ(at(get_json("/api/commands?hours=48"), "count"), json::Value(3));
    EXPECT_EQ(at(get_json("/api/commands?hours=0"), "count"), json::Value(0));
    // Two rows match in the window but count is 1, so it is the number of rows returned after the
    // limit.
    EXPECT_EQ(at(get_json("/api/commands?limit=1"), "count"), json::Value(1));
}

TEST_F(ViewsTest, StatisticsOverTheFixture) {
    const std::string recent = now_minus(std::chrono::seconds(30));
    const std::string old = now_minus(std::chrono::hours(2));
    // The byte counts in app_stats and connections differ on purpose of the checks below: a result
    // shows which table it was computed from.
    exec(
        "INSERT INTO app_stats (process_name, exe_path, bytes_sent, bytes_recv, unique_dests, entropy_avg, first_seen, "
        "last_seen) VALUES ('a', '/a', 10, 20, 1, NULL, 'f', 'l'), ('b', '/b', 1, 2, 3, 7.5, 'f', 'l');"
        "INSERT INTO connections (dst_ip, process_name, bytes_sent, bytes_recv, started_at) VALUES "
        "('1.1.1.1', 'a', 5, 5, '" +
        recent + "'), ('1.1.1.1', 'a', 5, 5, '" + recent +
        "'),"
        "('2.2.2.2', 'b', 1, 1, '" +
        recent + "'), ('3.3.3.3', 'c', 100, 100, '" + old + "');");
    // The total 33 is 10 + 20 + 1 + 2 from app_stats, whereas the connections add up to 222. The
    // process count is likewise 2, although connections name three processes.
    EXPECT_EQ(get("/api/stats/overview").body,
              R"({"known_signatures":0,"pending_alerts":0,"process_count":2,"total_bytes":33})");
    // The default window is 300 seconds, so the two-hour-old row of c is left out. For a, two
    // connections of 5 + 5 bytes make 20, and both go to one address, so unique_dests is 1.
    auto top = get_json("/api/stats/top-apps");
    ASSERT_EQ(size_of(at(top, "top_apps")), 2u);
    const auto& a = item(at(top, "top_apps"), 0);
    EXPECT_EQ(at(a, "process"), json::Value("a"));
    EXPECT_EQ(at(a, "conn_count"), json::Value(2));
    EXPECT_EQ(at(a, "unique_dests"), json::Value(1));
    EXPECT_EQ(at(a, "total_bytes"), json::Value(20));
    EXPECT_EQ(at(a, "last_seen"), json::Value(recent));
    // Two hours are 7200 seconds, well within 86400, so c appears as the third app.
    EXPECT_EQ(size_of(at(get_json("/api/stats/top-apps?window_secs=86400"), "top_apps")), 3u);

    // This view reads app_stats without a time window, and a NULL entropy average is written as
    // 0.0.
    EXPECT_EQ(get("/api/processes").body,
              R"({"processes":[{"bytes_recv":20,"bytes_sent":10,"entropy_avg":0.0,"exe_path":"/a","last_seen":"l",)"
              R"("process":"a","unique_dests":1},{"bytes_recv":2,"bytes_sent":1,"entropy_avg":7.5,"exe_path":"/b",)"
              R"("last_seen":"l","process":"b","unique_dests":3}]})");
}

TEST_F(ViewsTest, WorldMapSourcesDedupAndPlacement) {
    // The first alert repeats an address already in threat_ips with another severity and country,
    // to show which one wins. The last alert has an empty source address and must produce no
    // point.
    exec(R"(
        INSERT INTO threat_ips (ip, country_code, severity, source, category, last_seen) VALUES
          ('81.2.69.0/24', 'GB', 'high', 'feodo', 'botnet', '2026-01-03'),
          ('198.51.100.9', 'DE', 'low', 'feed', 'scanner', '2026-01-02'),
          ('198.51.100.10', 'de', NULL, NULL, NULL, '2026-01-01');
        INSERT INTO threat_alerts (ts, src_ip, dst_ip, category, severity, country_code) VALUES
          ('2026-01-01T00:00:00+00:00', '198.51.100.9', '10.0.0.1', 'port_scan', 'high', 'US'),
          ('2026-01-01T00:00:01+00:00', '203.0.113.5', '10.0.0.1', 'port_scan', 'critical', NULL),
          ('2026-01-01T00:00:02+00:00', '', '10.0.0.1', 'port_scan', 'critical', NULL);
    )");
    const auto now = std::chrono::steady_clock::now();
    // The probe is recorded in the store, not inserted by SQL, and carries only an address, so its
    // country and position have to be derived.
    store->record_probe("89.160.20.5", now);  // 25: medium
    EXPECT_EQ(get("/api/world-attacks").body,
              R"([{"ip":"81.2.69.0","country_code":"GB","latitude":51.5,"longitude":-0.1,"city":"London",)"
              R"("severity":"high","source":"feodo","category":"botnet"},)"
              R"({"ip":"198.51.100.9","country_code":"DE","latitude":51.0,"longitude":10.0,"severity":"low",)"
              R"("source":"feed","category":"scanner"},)"
              R"({"ip":"198.51.100.10","country_code":"de","latitude":0.0,"longitude":0.0,"severity":"",)"
              R"("source":"","category":""},)"
              R"({"ip":"203.0.113.5","country_code":"XX","latitude":0.0,"longitude":0.0,"severity":"critical",)"
              R"("source":"behavioral","category":"port_scan"},)"
              R"({"ip":"89.160.20.5","country_code":"SE","latitude":60.1,"longitude":18.6,"severity":"medium",)"
              R"("source":"dynamic","category":"ClosedPortProbe"}])");
}

TEST_F(ViewsTest, CommunityAlertsNewestFiftyWithNullAppName) {
    std::string sql = "INSERT INTO community_alerts (severity, message, app_name, seen_by_n, received_at) VALUES ";
    for (int i = 0; i < 60; ++i) {
        if (i) sql += ",";
        // Zero-padded seconds make the text order of received_at equal to its time order, and i
        // stays below 60, so each is a valid second. NULL is written without quotes, since quoted
        // it would be stored as a word.
        sql += fmt::format("('high', 'm{}', {}, {}, '2026-01-01T00:00:{:02}+00:00')", i, i == 59 ? "NULL" : "'app'", i,
                           i);
    }
    exec(sql + ";");
    auto v = get_json("/api/sync/community-alerts");
    ASSERT_EQ(size_of(at(v, "alerts")), 50u);
    EXPECT_EQ(json::to_text(item(at(v, "alerts"), 0)),
              R"({"app_name":null,"message":"m59","received_at":"2026-01-01T00:00:59+00:00","seen_by_n":59,)"
              R"("severity":"high"})");
    // The list runs from m59 downwards, so index 49 is 59 - 49 = 10, and the ten oldest, m0 to m9,
    // are cut off.
    EXPECT_EQ(at(item(at(v, "alerts"), 49), "message"), json::Value("m10"));
}

TEST_F(ViewsTest, ReadViewsDegradeWhenTheDatabaseFails) {
    // Dropping the tables makes the queries themselves fail, unlike the empty database above,
    // where they succeed and return no rows.
    exec("DROP TABLE connections; DROP TABLE threat_intel; DROP TABLE app_stats; DROP TABLE threat_alerts;");
    EXPECT_EQ(get("/api/connections").body, R"({"connections":[],"limit":200,"mode":"aggregated"})");
    EXPECT_EQ(get("/api/threats").body, R"({"limit":100,"offset":0,"threats":[]})");
    // Here failure differs from emptiness: an empty table gives zero counts under their keys, a
    // failed query a bare object.
    EXPECT_EQ(get("/api/threats/stats").body, "{}");
    EXPECT_EQ(get("/api/stats/overview").body,
              R"({"known_signatures":0,"pending_alerts":0,"process_count":0,"total_bytes":0})");
    EXPECT_EQ(get("/api/threats/alerts").body, R"({"alerts":[],"limit":200,"offset":0,"total":0})");
    // The export does not degrade as the views do: it answers 500. Only the prefix is checked,
    // because the rest of the text is the error's own detail.
    Response exported = get("/api/export/alerts");
    EXPECT_EQ(exported.status, 500);
    EXPECT_TRUE(exported.body.starts_with("DB error: ")) << exported.body;
}

}  // namespace
}  // namespace corvantide::api::testing
