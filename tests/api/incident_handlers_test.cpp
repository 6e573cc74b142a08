/*
 * Drives the incident routes from end to end. Alerts are written straight into threat_alerts, a
 * POST to /api/incidents/correlate groups them by source into rows of incidents, and the GET and
 * PUT routes then list and change those rows. Results are checked both in the answers and with
 * plain SQL. Several tests name ids such as 1 or 105, which depend on the order of insertion, so
 * adding an alert or a correlation in the middle can shift them.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "action_fixture.hpp"
#include "core/time_text.hpp"

namespace corvantide::api::testing {
namespace {

using namespace std::chrono_literals;

class IncidentHandlers : public ActionFixture {
protected:
    // An alert `ago` before now, its time written with the given offset text ("+00:00" by default).
    void alert(const std::string& src, std::chrono::seconds ago, const std::string& severity,
               const std::string& category = "port_scan", const char* country = nullptr, int vpn = 0,
               std::string ts = {}) {
        // A given ts replaces the computed time, and `ago` is then ignored.
        if (ts.empty()) {
            ts = core::rfc3339_db(
                std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - ago));
        }
        // An empty src and a null country are stored as SQL NULL, not as empty text.
        auto done = test::run_async(database->pool->execute(
            "INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, category, severity, country_code, is_vpn) "
            "VALUES (?, ?, '198.18.0.9', 443, ?, ?, ?, ?)",
            {db::Value(ts), src.empty() ? db::Value() : db::Value(src), db::Value(category), db::Value(severity),
             country ? db::Value(country) : db::Value(), db::Value(vpn)}));
        // A failed ASSERT leaves only this helper; the calling test goes on with the alert
        // missing.
        ASSERT_TRUE(done) << done.error().message();
    }
};

TEST_F(IncidentHandlers, CorrelationGroupsBySourceWorstSeverityFirst) {
    alert("198.18.0.1", 3600s, "medium", "port_scan", "DE");
    alert("198.18.0.1", 1800s, "critical", "port_scan", "AT", 1);
    alert("198.18.0.1", 60s, "low", "flood");
    // Three alerts of middling severity must rank below the source with a single critical one: the
    // worst severity decides the order, not the count.
    for (int i = 0; i < 3; ++i) alert("198.18.0.2", 100s, "medium");
    alert("198.18.0.3", 10s, "critical");  // alone: no incident
    alert("198.18.0.4", 48h, "critical");  // outside the window
    // Both alerts of this source are older than the default 24 hours. Being critical, they would
    // show up near the top if the window were not applied.
    alert("198.18.0.4", 47h, "critical");
    // An unknown severity does not drop the alert. It ranks as the lowest, and the incident
    // reports "low".
    alert("198.18.0.5", 60s, "weird");
    alert("198.18.0.5", 60s, "weird");

    auto r = call(Method::Post, "/api/incidents/correlate");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json_of(r);
    EXPECT_EQ(*v.find("hours")->as_i64(), 24);
    EXPECT_EQ(*v.find("ok")->as_bool(), true);
    const auto& list = *v.find("incidents")->as_array();
    ASSERT_EQ(list.size(), 3u) << r.body;
    EXPECT_EQ(*list[0].find("src_ip")->as_string(), "198.18.0.1");
    EXPECT_EQ(*list[0].find("max_severity")->as_string(), "critical");
    // Each category is named once, although port_scan occurs in two of the three alerts. In the
    // same way, one alert with the VPN flag is enough to set it for the whole incident.
    EXPECT_EQ(*list[0].find("categories")->as_string(), "port_scan,flood");
    EXPECT_EQ(*list[0].find("country_code")->as_string(), "DE");
    EXPECT_EQ(*list[0].find("is_vpn")->as_bool(), true);
    // The correlation answer leaves id null even though the incidents are stored, as the row count
    // below shows. A client has to fetch the list to learn the ids.
    EXPECT_TRUE(list[0].find("id")->is_null());
    EXPECT_TRUE(list[0].find("notes")->is_null());
    EXPECT_EQ(*list[0].find("status")->as_string(), "open");
    EXPECT_EQ(*list[1].find("src_ip")->as_string(), "198.18.0.2");
    EXPECT_EQ(*list[1].find("alert_count")->as_i64(), 3);
    EXPECT_EQ(*list[2].find("src_ip")->as_string(), "198.18.0.5");
    EXPECT_EQ(*list[2].find("max_severity")->as_string(), "low");
    EXPECT_EQ(rows("SELECT * FROM incidents").size(), 3u);

    // The stored list is newest last_seen first, each listed once.
    auto listed = json_of(call(Method::Get, "/api/incidents"));
    EXPECT_EQ(listed.find("incidents")->as_array()->size(), 3u);
    // An empty status is a filter for the empty text and matches nothing here; it does not mean
    // "no filter".
    EXPECT_EQ(call(Method::Get, "/api/incidents?status=").body, R"({"incidents":[]})");
    EXPECT_EQ(json_of(call(Method::Get, "/api/incidents?status=open")).find("incidents")->as_array()->size(), 3u);
}

TEST_F(IncidentHandlers, WindowComparesInstantsAndTakesHoursAsTheyParse) {
    // 90 minutes ago written with a +05:00 offset: as text it sorts after now, as an instant it is inside
    // a 2 h window and outside a 1 h one.
    const auto t = std::chrono::system_clock::now() - 90min + 5h;
    const std::string shifted = core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
    // Swaps the six characters of the offset. If now is 12:00 UTC, the alert happened at 10:30
    // UTC, and adding five hours and writing "+05:00" gives 15:30+05:00, which is the same
    // instant.
    const std::string plus5 = shifted.substr(0, shifted.size() - 6) + "+05:00";
    // Two alerts are needed, because a source with just one forms no incident.
    alert("198.18.0.7", 0s, "high", "port_scan", nullptr, 0, plus5);
    alert("198.18.0.7", 0s, "high", "port_scan", nullptr, 0, plus5);
    // Whatever parses as a 64-bit integer is used as it stands, negative values and both extremes
    // included; the rest falls back to 24. "%2B2" decodes to "+2" and parses, while a bare "+" in
    // a query means a space, so "+2" does not. When the key is repeated, the last value wins.
    struct Case {
        const char* query;
        std::int64_t hours;
        std::size_t incidents;
    } cases[] = {
        {"?hours=1", 1, 0},
        {"?hours=%2B2", 2, 1},
        {"?hours=+2", 24, 1},
        {"?hours=", 24, 1},
        {"?hours=abc", 24, 1},
        {"?hours=-", 24, 1},
        {"?hours=99999999999999999999", 24, 1},
        {"?hours=-5", -5, 0},
        {"?hours=9223372036854775807", 9223372036854775807, 0},
        {"?hours=-9223372036854775808", std::numeric_limits<std::int64_t>::min(), 0},
        {"?hours=1&hours=3", 3, 1},
    };
    for (const auto& c : cases) {
        auto v = json_of(call(Method::Post, std::string("/api/incidents/correlate") + c.query));
        EXPECT_EQ(*v.find("hours")->as_i64(), c.hours) << c.query;
        // Counts what this run found, not what is stored: the cases with 0 that follow a match
        // still get an empty list, although an incident row already exists by then.
        EXPECT_EQ(v.find("incidents")->as_array()->size(), c.incidents) << c.query;
    }
}

TEST_F(IncidentHandlers, SecondCorrelationUpdatesTheOpenRow) {
    for (int i = 0; i < 3; ++i) alert("198.18.0.1", 60s, "high");
    call(Method::Post, "/api/incidents/correlate");
    // The note marks the row, so that the second run can be seen to update it in place: same id,
    // note kept.
    exec("UPDATE incidents SET notes = 'kept'");
    exec("DELETE FROM threat_alerts WHERE id = 1");
    call(Method::Post, "/api/incidents/correlate");
    auto r = rows("SELECT id, alert_count, notes FROM incidents");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(*r[0][0].as_int(), 1);
    // The count is taken afresh from the alerts that remain. Three minus the deleted one gives 2;
    // adding to the old count would have given 5.
    EXPECT_EQ(*r[0][1].as_int(), 2);
    EXPECT_EQ(*r[0][2].as_text(), "kept");

    // Given another status, the source gets a new open incident next time.
    EXPECT_EQ(call(Method::Put, "/api/incidents/1", R"({"status":"resolved"})").body, R"({"ok":true,"updated":true})");
    // The only row is now resolved, so correlation finds no open one to update and inserts a
    // second.
    call(Method::Post, "/api/incidents/correlate");
    EXPECT_EQ(rows("SELECT * FROM incidents").size(), 2u);
    // Setting the open one to resolved collides with the other and changes nothing.
    const auto open = rows("SELECT id FROM incidents WHERE status = 'open'");
    ASSERT_EQ(open.size(), 1u);
    const std::string open_id = std::to_string(*open[0][0].as_int());
    auto clash = call(Method::Put, "/api/incidents/" + open_id, R"({"status":"resolved","notes":"x"})");
    EXPECT_EQ(clash.status, 500);
    EXPECT_TRUE(clash.body.starts_with("DB error: ")) << clash.body;
    // The notes must still be NULL: the failed update may not leave its "x" behind while only the
    // status is refused.
    EXPECT_EQ(rows("SELECT * FROM incidents WHERE status = 'open' AND notes IS NULL").size(), 1u);
}

// An update replaces both fields instead of merging them. A status that is missing or not a string
// becomes "open", and notes left out become NULL, so a client that wants to keep a note must send
// it again. Bodies that are not objects count as having neither field. Keys are case-sensitive,
// which is why "Notes" is ignored, and an empty status is stored as given.
TEST_F(IncidentHandlers, UpdateReadsStatusAndNotesLeniently) {
    exec("INSERT INTO incidents (id, src_ip, first_seen, last_seen, notes) VALUES (7, '198.18.0.1', 'a', 'b', 'old')");
    struct Case {
        const char* body;
        const char* status;
        const char* notes;  // null: NULL
    } cases[] = {
        {R"({"status":"resolved"})", "resolved", nullptr},
        {R"({})", "open", nullptr},
        {R"({"status":5,"notes":"seen"})", "open", "seen"},
        {R"([1,2])", "open", nullptr},
        {R"("text")", "open", nullptr},
        {R"(null)", "open", nullptr},
        {R"({"status":"","Notes":"n"})", "", nullptr},
    };
    // The cases share row 7, so each starts from what the one before left: the first clears the
    // note "old", and the second turns "resolved" back into "open".
    for (const auto& c : cases) {
        EXPECT_EQ(call(Method::Put, "/api/incidents/7", c.body).body, R"({"ok":true,"updated":true})") << c.body;
        auto r = rows("SELECT status, notes FROM incidents WHERE id = 7");
        EXPECT_EQ(*r[0][0].as_text(), c.status) << c.body;
        if (c.notes) {
            EXPECT_EQ(r[0][1].as_text() ? *r[0][1].as_text() : "NULL", c.notes) << c.body;
        } else {
            EXPECT_TRUE(r[0][1].is_null()) << c.body;
        }
    }
    EXPECT_EQ(call(Method::Put, "/api/incidents/999999", "{}").body, R"({"ok":true,"updated":false})");
    // A negative id is still a valid integer, so it is looked up and simply not found, whereas
    // "abc" fails before any lookup.
    EXPECT_EQ(call(Method::Put, "/api/incidents/-3", "{}").body, R"({"ok":true,"updated":false})");
    EXPECT_EQ(call(Method::Put, "/api/incidents/abc", "{}").body, "Invalid URL: Cannot parse `abc` to a `i64`");
    EXPECT_EQ(call(Method::Put, "/api/incidents/7", "{}", "").status, 415);
    EXPECT_EQ(call(Method::Put, "/api/incidents/7", "{").status, 400);
    // Pins the nesting limit of the parser: 128 nested arrays are refused and 127 are accepted.
    // The accepted body is an array, so it updates the row with the defaults.
    EXPECT_EQ(call(Method::Put, "/api/incidents/7", std::string(128, '[') + std::string(128, ']')).status, 400);
    EXPECT_EQ(call(Method::Put, "/api/incidents/7", std::string(127, '[') + std::string(127, ']')).status, 200);
}

TEST_F(IncidentHandlers, AlertsOfAnIncident) {
    EXPECT_EQ(call(Method::Get, "/api/incidents/1/alerts").status, 404);
    EXPECT_EQ(call(Method::Get, "/api/incidents/1/alerts").body, "Incident not found");
    // The ages run from 200 seconds for the first alert down to 96 for the last, so the highest id
    // is also the newest.
    for (int i = 0; i < 105; ++i) alert("198.18.0.1", std::chrono::seconds(200 - i), "high");
    // This alert is newer than the others, so it would head the list if the source were not
    // filtered. Being alone, it forms no incident, which leaves id 1 to the first source.
    alert("198.18.0.2", 1s, "high");
    call(Method::Post, "/api/incidents/correlate");
    auto r = call(Method::Get, "/api/incidents/1/alerts");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json_of(r);
    EXPECT_EQ(*v.find("src_ip")->as_string(), "198.18.0.1");
    const auto& alerts = *v.find("alerts")->as_array();
    ASSERT_EQ(alerts.size(), 100u);
    // Of the 105 alerts the newest 100 are returned, newest first, so the list starts with id 105.
    EXPECT_EQ(*alerts[0].find("id")->as_i64(), 105);
    const std::string first = json::to_text(alerts[0]);
    // Pins the key order and how columns left out of the insert appear: null, 0 or empty text,
    // depending on the field. The comparison stops at the timestamp, whose value changes with each
    // run.
    EXPECT_TRUE(first.starts_with(R"({"anomaly_score":0,"asn":null,"category":"port_scan","country_code":null,)"
                                  R"("dst_ip":"198.18.0.9","dst_port":443,"id":105,"is_vpn":false,"process_name":"",)"
                                  R"("process_pid":0,"protocol":"","src_ip":"198.18.0.1","timestamp":")"))
        << first;
    // An incident whose source has no alert left lists none.
    exec("DELETE FROM threat_alerts");
    // The source address comes from the incident's own row, so the answer stays complete without
    // any alert.
    EXPECT_EQ(call(Method::Get, "/api/incidents/1/alerts").body, R"({"alerts":[],"src_ip":"198.18.0.1"})");
}

TEST_F(IncidentHandlers, DatabaseFailures) {
    exec("DROP TABLE incidents");
    for (auto r : {call(Method::Get, "/api/incidents"), call(Method::Get, "/api/incidents/1/alerts"),
                   call(Method::Put, "/api/incidents/1", "{}")}) {
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(r.body.starts_with("DB error: ")) << r.body;
    }
    // threat_alerts still exists, and two alerts of one source form a group, so correlation has an
    // incident to store in the dropped table.
    alert("198.18.0.1", 1s, "high");
    alert("198.18.0.1", 1s, "high");
    EXPECT_EQ(call(Method::Post, "/api/incidents/correlate").status, 500);
}

}  // namespace
}  // namespace corvantide::api::testing
