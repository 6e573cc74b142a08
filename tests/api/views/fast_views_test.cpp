// The views that write their answers straight from the rows, each destination looked up once per
// answer, give byte for byte the answer built object by object from the plain statement, with one
// lookup per row; answers kept between two changes of the store are those of the store as it is;
// pages walked through their indexes keep the order of equal times the plain statements gave; and
// the views that must not queue do not: the overview beside busy read connections, the incident and
// playbook views beside a busy writer.

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "api/views/support.hpp"
#include "core/time_text.hpp"
#include "api/views_fixture.hpp"
#include "db/alert_ops.hpp"
#include "db/pool.hpp"
#include "db/read_memo.hpp"
#include "db/row_read.hpp"
#include "incident/incident_store.hpp"
#include "playbook/playbook_store.hpp"
#include "support/wait.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/org_classifier.hpp"

namespace corvantide::api::testing {
namespace {

namespace asio = boost::asio;

// Destinations of every kind: known to GeoIP as a cloud provider's or a trusted company's, known only
// by country, unknown (private, documentation), IPv6, not an address, empty, NULL, and a number.
constexpr const char* kDestinations[] = {
    "'81.2.69.' || (i % 40)",
    "'89.160.20.' || (i % 9)",
    "'2a00:1450::' || (i % 5)",
    "'10.1.2.' || (i % 30)",
    "'203.0.113.7'",
    "'not-an-ip'",
    "''",
    "NULL",
    "1234",
    "'::1'",
};

// Gives the views a pool of two read connections and a memo of kept answers, and holds the slow
// reference builders they are compared with. The references read through the writer's pool with
// plain statements, so they share neither the memo nor the read connections with the views under
// test.
class FastViews : public ViewsTest {
protected:
    FastViews() {
        auto opened = tdb.run(db::open_read_pool(*tdb.db, 2));
        EXPECT_TRUE(opened) << opened.error().message();
        // A constructor cannot use the ASSERT macros, which return; after a failed open the
        // expectation is recorded and readers is left as it was.
        if (opened) state.readers = *opened;
        state.answers = std::make_shared<db::ReadMemo>(tdb.path.string());
    }

    // The answer built afresh, with no memo.
    std::string fresh(const std::string& target) {
        // Moving the pointer out leaves it null during the request, and putting the same memo back
        // keeps its entries and its counters, so the counts of found answers are not disturbed by
        // a call to fresh().
        auto kept = std::move(state.answers);
        std::string body = get(target).body;
        state.answers = std::move(kept);
        return body;
    }

    // The first column of each row of the statement's result, as texts.
    std::vector<std::string> first_column(const std::string& sql, db::Params params = {}) {
        std::vector<std::string> out;
        for (const auto& r : rows(sql, std::move(params))) {
            const db::Value& v = r[0];
            // Integers come out in decimal, as JSON writes them, so ids can be compared with ids
            // cut from an answer; a value that is neither integer nor text also reads "NULL".
            out.push_back(v.as_int() ? std::to_string(*v.as_int()) : v.as_text() ? *v.as_text() : "NULL");
        }
        return out;
    }

    // `n` connections over groups that repeat, with NULL and mistyped columns among them; the times
    // are spread so that many groups share their newest time.
    void add_connections(int n) {
        std::string dst = "CASE i % 10";
        for (int k = 0; k < 10; ++k) dst += fmt::format(" WHEN {} THEN {}", k, kDestinations[k]);
        dst += " END";
        // Start times are (i * 7919) % (n / 4) seconds after a fixed midnight. With n = 6000 that
        // is 1500 different seconds, and as 7919 shares no factor with 1500 each is used by
        // exactly four rows. Every fifth connection is still open, the others end 30 seconds after
        // their start. The moduli 11, 13, 17, 19 and 23 scatter NULLs, a text port and a
        // fractional byte count over the rows independently of each other.
        exec(fmt::format(R"(
            WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
            INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv,
                                     started_at, ended_at)
            SELECT CASE i % 13 WHEN 0 THEN NULL ELSE '10.0.0.2' END, {dst},
                   CASE i % 17 WHEN 0 THEN 'x' ELSE 40000 + i END, CASE i % 3 WHEN 0 THEN 53 ELSE 443 END,
                   CASE i % 3 WHEN 0 THEN 'UDP' ELSE 'TCP' END,
                   CASE i % 11 WHEN 0 THEN NULL ELSE 'proc "' || (i % 6) || '"' END,
                   CASE i % 19 WHEN 0 THEN NULL ELSE i * 3 END, CASE i % 23 WHEN 0 THEN 2.5 ELSE i * 7 END,
                   strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || ((i * 7919) % ({n} / 4)) || ' seconds'),
                   CASE i % 5 WHEN 0 THEN NULL
                        ELSE strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || ((i * 7919) % ({n} / 4) + 30) || ' seconds') END
            FROM k;)",
                         fmt::arg("n", n), fmt::arg("dst", dst)));
    }

    void add_alerts(int n) {
        // The column is NOT NULL there: a text that is nearly an address in the place of NULL.
        std::string dst = "CASE i % 10";
        // The comparison goes through string_view because comparing two const char pointers would
        // compare addresses, not texts.
        for (int k = 0; k < 10; ++k) {
            dst += fmt::format(" WHEN {} THEN {}", k,
                               std::string_view(kDestinations[k]) == "NULL" ? "'1.2.3'" : kDestinations[k]);
        }
        dst += " END";
        // With n = 3000 the times fall on 1000 seconds with three alerts each: i, i + 1000 and i +
        // 2000 share one. Those three have the same i % 4, so the same severity, but different i %
        // 3, so one is a port_scan and two are beacon_c2. The tie checks of the paging test rest
        // on this. Scores include NULL and -3, and the threat name holds a line break and a letter
        // outside ASCII, to exercise the JSON escaping.
        exec(fmt::format(R"(
            WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
            INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category,
                                       severity, threat_name, source, confidence, actor, matched_cidr, country_code,
                                       asn, is_vpn, vpn_provider, abuseipdb_score, bytes, anomaly_score, baseline_known)
            SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || ((i * 7919) % ({n} / 3)) || ' seconds'),
                   CASE i % 7 WHEN 0 THEN NULL ELSE '198.51.100.' || (i % 200) END, {dst}, 443, 'TCP',
                   'proc, "' || (i % 7) || '"', CASE i % 29 WHEN 0 THEN 'pid' ELSE i END,
                   CASE i % 3 WHEN 0 THEN 'port_scan' ELSE 'beacon_c2' END, CASE i % 4 WHEN 0 THEN 'high' ELSE 'low' END,
                   CASE i % 5 WHEN 0 THEN NULL ELSE 'scan ' || i || char(10) || 'é' END, 'behavioral', i % 101,
                   CASE i % 2 WHEN 0 THEN NULL ELSE 'actor' END, NULL, CASE i % 6 WHEN 0 THEN NULL ELSE 'US' END,
                   CASE i % 8 WHEN 0 THEN NULL WHEN 1 THEN 'AS1' ELSE 15169 END, i % 2,
                   CASE i % 2 WHEN 0 THEN NULL ELSE 'vpn' END, CASE i % 9 WHEN 0 THEN 300 ELSE NULL END, i * 11,
                   CASE i % 10 WHEN 0 THEN NULL WHEN 1 THEN -3 ELSE i % 100 END, i % 3 = 0
            FROM k;)",
                         fmt::arg("n", n), fmt::arg("dst", dst)));
    }

    // The enrichment of one object as the Parts give it: a GeoIP lookup and a classification per row.
    static std::optional<threat_intel::GeoInfo> geo_of(const json::Object& o) {
        auto it = o.find("dst_ip");
        const std::string* dst = it == o.end() ? nullptr : it->second.as_string();
        // A missing or null destination is never looked up; an empty text is, because the
        // connections builder turns NULL into "" before it calls this.
        if (dst == nullptr) return std::nullopt;
        return views::geo_for_text(geoip_.get(), *dst);
    }
    static void add_class(json::Object& o, const std::optional<std::string>& org, bool with_match) {
        auto cls = threat_intel::classify_org(org ? std::optional<std::string_view>(*org) : std::nullopt);
        // Called only when the lookup gave a result, so "unknown" means a located address whose
        // organisation is missing or not classified; an address without a result gets no vendor
        // keys.
        o["vendor_class"] = json::Value(cls ? threat_intel::to_text(cls->first) : std::string_view("unknown"));
        o["trusted_vendor"] = json::Value(cls && cls->first == threat_intel::OrgClass::TrustedCorp);
        // Only the alerts page carries vendor_match, and there the key is present even without a
        // class, as null.
        if (with_match) o["vendor_match"] = cls ? json::Value(cls->second) : json::Value();
    }

    // Reads on the writer's pool. A failed statement records a test failure and yields no rows, so
    // callers that index the result rely on the statement having worked.
    std::vector<db::Row> rows(const std::string& sql, db::Params params) {
        auto fetched = tdb.run(tdb.db->pool->fetch_all(sql, std::move(params)));
        EXPECT_TRUE(fetched) << fetched.error().message();
        return fetched ? std::move(*fetched) : std::vector<db::Row>{};
    }

    // The connections answer built object by object from the plain statement.
    std::string slow_connections(bool raw, std::int64_t limit) {
        // Columns that do not yield the wanted type become "" or 0, which is how the NULL and
        // mistyped columns from add_connections() must look in the answer.
        auto text = [](const db::Row& r, const char* c) { return json::Value(db::column_text(r, c).value_or("")); };
        auto integer = [](const db::Row& r, const char* c) { return json::Value(db::column_int(r, c).value_or(0)); };
        // last_seen falls back to started_at for connections still open. Many groups share their
        // last_seen and the statement names no second sort key, so the view must also give the
        // order of ties this statement gives, as whole texts are compared.
        const std::string sql =
            raw ? "SELECT * FROM connections ORDER BY id DESC LIMIT ?"
                : "SELECT process_name, dst_ip, dst_port, protocol, COUNT(*) AS conn_count, SUM(bytes_sent) AS total_sent, "
                  "SUM(bytes_recv) AS total_recv, MIN(started_at) AS first_seen, "
                  "MAX(COALESCE(ended_at, started_at)) AS last_seen FROM connections "
                  "GROUP BY process_name, dst_ip, dst_port, protocol ORDER BY last_seen DESC LIMIT ?";
        json::Array list;
        for (const auto& r : rows(sql, db::Params{db::Value(limit)})) {
            json::Object o;
            if (raw) {
                o["src_ip"] = text(r, "src_ip");
                o["dst_ip"] = text(r, "dst_ip");
                o["src_port"] = integer(r, "src_port");
                o["dst_port"] = integer(r, "dst_port");
                o["protocol"] = text(r, "protocol");
                o["process"] = text(r, "process_name");
                o["bytes_sent"] = integer(r, "bytes_sent");
                o["bytes_recv"] = integer(r, "bytes_recv");
                o["started_at"] = text(r, "started_at");
                o["ended_at"] = text(r, "ended_at");
            } else {
                o["process"] = text(r, "process_name");
                o["dst_ip"] = text(r, "dst_ip");
                o["dst_port"] = integer(r, "dst_port");
                o["protocol"] = text(r, "protocol");
                o["conn_count"] = integer(r, "conn_count");
                o["bytes_sent"] = integer(r, "total_sent");
                o["bytes_recv"] = integer(r, "total_recv");
                o["first_seen"] = text(r, "first_seen");
                o["last_seen"] = text(r, "last_seen");
            }
            // The location and vendor keys appear together or not at all, depending on the lookup.
            if (auto geo = geo_of(o)) {
                o["country"] = json::value_or_null(geo->country_code);
                o["asn"] = json::value_or_null(geo->asn);
                o["asn_org"] = json::value_or_null(geo->asn_org);
                add_class(o, geo->asn_org, false);
            }
            list.emplace_back(std::move(o));
        }
        json::Object answer;
        answer["connections"] = json::Value(std::move(list));
        // The limit is echoed as passed in, so callers give the value after clamping, not the one
        // in the target.
        answer["limit"] = json::Value(limit);
        answer["mode"] = json::Value(raw ? "raw" : "aggregated");
        return json::to_text(json::Value(std::move(answer)));
    }

    // The alerts page built object by object: the database layer's alert objects, the count, and one
    // lookup per alert.
    std::string slow_alerts(const db::AlertQuery& q) {
        auto listed = tdb.run(db::query_threat_alerts(*tdb.db, q));
        EXPECT_TRUE(listed);
        json::Array alerts;
        for (auto& alert : *listed) {
            // The object is changed in place inside the listed alert, which is moved into the
            // answer only after its enrichment.
            json::Object& o = *alert.as_object();
            if (auto geo = geo_of(o)) {
                o["asn_org"] = json::value_or_null(geo->asn_org);
                add_class(o, geo->asn_org, true);
            }
            alerts.push_back(std::move(alert));
        }
        std::string where;
        db::Params params;
        // The count takes the page's filters but neither its limit nor its offset: with 3000
        // alerts, limit=50&offset=2990 lists 10 and still reports 3000. "WHERE 1=1" lets the
        // filters be appended whether there are some or none.
        db::append_alert_filters(where, params, q);
        const auto counted = rows("SELECT COUNT(*) as cnt FROM threat_alerts WHERE 1=1" + where, std::move(params));
        json::Object answer;
        answer["alerts"] = json::Value(std::move(alerts));
        answer["limit"] = json::Value(q.limit);
        answer["offset"] = json::Value(q.offset);
        answer["total"] = json::Value(db::column_int(counted.at(0), "cnt").value_or(0));
        return json::to_text(json::Value(std::move(answer)));
    }

    // Occupies every connection of `pool` until the returned promise is set (or 10 s have passed, so
    // that a view that waits for one fails instead of hanging).
    struct Held {
        std::promise<void> release;
        std::vector<std::thread> threads;
        // Releases before joining, or each join would last until the job's 10 seconds are over. A
        // test's Held must go before the pool it occupies, which local variables give, as the
        // pools belong to the fixture.
        ~Held() {
            release.set_value();
            for (auto& t : threads) t.join();
        }
    };
    // Pass the full size of the pool: with a smaller number a connection stays free and the test
    // would show nothing. The function returns only when each job has reported that it runs, so
    // from then on the connections are really taken.
    std::unique_ptr<Held> hold(db::ConnectionPool& pool, std::size_t connections) {
        auto held = std::make_unique<Held>();
        // One shared_future, copied into each thread, lets a single set_value() wake them all; a
        // plain future can be waited on by one owner only.
        std::shared_future<void> released = held->release.get_future().share();
        std::vector<std::future<void>> entered;
        for (std::size_t i = 0; i < connections; ++i) {
            auto in = std::make_shared<std::promise<void>>();
            entered.push_back(in->get_future());
            // Each thread drives an io_context of its own, because await_on blocks it until the
            // job has returned.
            held->threads.emplace_back([&pool, in, released] {
                asio::io_context io;
                auto job = [in, released](db::Connection&) -> core::Status {
                    in->set_value();
                    // The 10 seconds are twice the 5 the tests allow, so a view that queued behind
                    // a held connection finishes late and fails the time check, where an endless
                    // wait would hang the run.
                    released.wait_for(std::chrono::seconds(10));
                    return {};
                };
                (void)db::testing::await_on(io, pool.run(std::move(job)));
            });
        }
        for (auto& e : entered) e.wait();
        return held;
    }

    // How long a GET takes.
    std::chrono::milliseconds timed(const std::string& target, int* status = nullptr) {
        const auto t0 = std::chrono::steady_clock::now();
        Response r = get(target);
        if (status) *status = r.status;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
};

// Each target is paired with the mode and limit the view should read from it, and the two bodies
// must agree in each byte: key order, number format, escapes, and the order of groups with equal
// times.
TEST_F(FastViews, ConnectionsAreTheAnswerBuiltRowByRow) {
    add_connections(6'000);
    struct Case {
        const char* target;
        bool raw;
        std::int64_t limit;
    } cases[] = {
        {"/api/connections", false, 200},
        {"/api/connections?limit=2000", false, 2000},
        {"/api/connections?limit=1", false, 1},
        {"/api/connections?raw=true", true, 200},
        {"/api/connections?raw=true&limit=2000", true, 2000},
    };
    for (const auto& c : cases) {
        const std::string expected = slow_connections(c.raw, c.limit);
        Response r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
        // Compares inside EXPECT_TRUE so that a failure prints the first 600 characters of both
        // bodies; EXPECT_EQ would print them whole, up to 2000 entries each.
        EXPECT_TRUE(r.body == expected) << c.target << "\n got: " << r.body.substr(0, 600)
                                        << "\nwant: " << expected.substr(0, 600);
    }
}

TEST_F(FastViews, EmptyConnectionsTableAndNoDatabase) {
    EXPECT_EQ(get("/api/connections").body, R"({"connections":[],"limit":200,"mode":"aggregated"})");
    // The connections view raises a limit of 0 to 1, unlike the alerts page, where the smallest
    // limit is 0.
    EXPECT_EQ(get("/api/connections?raw=true&limit=0").body, R"({"connections":[],"limit":1,"mode":"raw"})");
    // Without a database the views still answer with an empty list and echo the limit they parsed,
    // so a caller sees the same shape as for an empty table.
    state.db.reset();
    state.readers.reset();
    EXPECT_EQ(get("/api/connections?limit=7").body, R"({"connections":[],"limit":7,"mode":"aggregated"})");
    EXPECT_EQ(get("/api/threats/alerts").body, R"({"alerts":[],"limit":200,"offset":0,"total":0})");
}

TEST_F(FastViews, AlertsPageIsTheAnswerBuiltAlertByAlert) {
    add_alerts(3'000);
    // Builds the query a target should be parsed into, with limits after clamping: limit=5000 is
    // expected as 1000, and a target without a limit as 200.
    auto query = [](std::int64_t limit, std::int64_t offset = 0) {
        db::AlertQuery q;
        q.limit = limit;
        q.offset = offset;
        return q;
    };
    // Filters are set by hand on both queries, so a parameter the view drops or misreads shows up
    // as a different list or total.
    db::AlertQuery high = query(1000);
    high.severity = "high";
    db::AlertQuery since = query(200);
    since.since = "2026-03-01T00:05:00+00:00";
    since.min_anomaly_score = 40;
    since.category = "port_scan";
    struct Case {
        const char* target;
        db::AlertQuery q;
    } cases[] = {
        {"/api/threats/alerts", query(200)},
        {"/api/threats/alerts?limit=5000", query(1000)},
        {"/api/threats/alerts?limit=50&offset=2990", query(50, 2990)},
        {"/api/threats/alerts?severity=high&limit=1000", high},
        {"/api/threats/alerts?since=2026-03-01T00:05:00%2B00:00&min_score=40&category=port_scan", since},
    };
    for (const auto& c : cases) {
        const std::string expected = slow_alerts(c.q);
        Response r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_TRUE(r.body == expected) << c.target << "\n got: " << r.body.substr(0, 900)
                                        << "\nwant: " << expected.substr(0, 900);
    }
}

// The overview has a pool of its own, short_readers. With both readers and the writer held, that
// single connection is the only one left free, so a prompt answer shows that the view uses it.
TEST_F(FastViews, OverviewAnswersWhileEveryReadConnectionIsBusy) {
    exec(
        "INSERT INTO app_stats (process_name, exe_path, bytes_sent, bytes_recv, first_seen, last_seen) "
        "VALUES ('curl', '/usr/bin/curl', 10, 5, 'a', 'b'), ('dig', '/usr/bin/dig', 1, 2, 'a', 'b')");
    auto short_readers = tdb.run(db::open_read_pool(*tdb.db, 1));
    ASSERT_TRUE(short_readers);
    state.short_readers = *short_readers;
    // Both read connections and the writer's are taken by long reads of other requests.
    auto readers = hold(*state.readers, 2);
    auto writer = hold(*tdb.db->pool, 1);
    int status = 0;
    const auto took = timed("/api/stats/overview", &status);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the overview waited for a busy connection";
    // Asked again with the connections still held, as both Held objects live to the end of the
    // test. The total is 10 + 5 + 1 + 2 = 18 bytes over two processes.
    auto overview = get_json("/api/stats/overview");
    EXPECT_EQ(at(overview, "total_bytes"), json::Value(18));
    EXPECT_EQ(at(overview, "process_count"), json::Value(2));
}

// The reference bodies are taken while the writer is free and compared with those given while it
// is held, so a view must neither wait nor answer differently.
TEST_F(FastViews, IncidentAndPlaybookViewsReadBesideABusyWriter) {
    state.incidents = std::make_shared<incident::IncidentStore>(tdb.db, state.readers);
    state.playbooks = std::make_shared<playbook::PlaybookStore>(tdb.db, state.readers);
    // Both init() calls and the inserts go before the hold, because they need the writer; the
    // playbook rule looked for below is not inserted by this test.
    ASSERT_TRUE(tdb.run(state.incidents->init()));
    ASSERT_TRUE(tdb.run(state.playbooks->init()));
    add_alerts(300);
    exec(
        "INSERT INTO incidents (src_ip, first_seen, last_seen, alert_count, categories, max_severity, status) "
        "VALUES ('198.51.100.1', 'a', 'b', 2, 'port_scan', 'high', 'open')");
    const std::string incidents = get("/api/incidents").body;
    const std::string alerts = get("/api/incidents/1/alerts").body;
    const std::string rules = get("/api/playbook/rules").body;
    // These two checks make sure the references hold real content; two empty answers would also be
    // equal.
    ASSERT_NE(alerts.find("198.51.100.1"), std::string::npos);
    ASSERT_NE(rules.find("Port Scan Auto-Block"), std::string::npos);

    auto writer = hold(*tdb.db->pool, 1);
    struct Case {
        const char* target;
        const std::string& expected;
    } cases[] = {{"/api/incidents", incidents}, {"/api/incidents/1/alerts", alerts}, {"/api/playbook/rules", rules}};
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        Response r = get(c.target);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
            << c.target << " waited for the writer";
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.expected) << c.target;
    }
}

// Many alerts of one source share their time, so ORDER BY ts alone does not settle the order; the
// answer must follow the order a walk of the time index gives.
TEST_F(FastViews, AlertsOfAnIncidentOnTheReadConnectionsComeInTheTimeIndexsOrder) {
    state.incidents = std::make_shared<incident::IncidentStore>(tdb.db, state.readers);
    ASSERT_TRUE(tdb.run(state.incidents->init()));
    // 198.51.100.1 holds 3000 / 200 = 15 alerts, too few; one busy source with ties in its times.
    add_alerts(3'000);
    // The 400 alerts fall on 150 seconds, two or three on each. The newest 100 take two from each
    // of the seconds 149 to 101, which makes 98, and then two of the three at second 100. The
    // limit thus cuts through a tie, and a different tie order would change which alerts are
    // listed, not just their places.
    exec(R"(WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 400)
            INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, category, severity, process_pid)
            SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || (i % 150) || ' seconds'), '203.0.113.9',
                   '81.2.69.1', i, 'TCP', 'port_scan', 'low', i FROM k;
            INSERT INTO incidents (src_ip, first_seen, last_seen, alert_count, categories, max_severity, status)
            VALUES ('203.0.113.9', 'a', 'b', 400, 'port_scan', 'low', 'open');)");
    // INDEXED BY makes SQLite use the named index or refuse the statement. Entries with equal
    // times lie in rowid order, and the descending walk reads them backwards, so at second 149 the
    // alert with i = 299 comes before the one with i = 149.
    const auto reference = rows(
        "SELECT id FROM threat_alerts INDEXED BY idx_threat_alerts_ts WHERE src_ip = '203.0.113.9' "
        "ORDER BY ts DESC LIMIT 100",
        {});
    auto answer = get_json("/api/incidents/1/alerts");
    // Must be an ASSERT, since the loop below indexes the answer by the reference's length.
    ASSERT_EQ(size_of(at(answer, "alerts")), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        EXPECT_EQ(at(item(at(answer, "alerts"), i), "id"), json::Value(*reference[i][0].as_int())) << i;
    }
}

// Two promises are checked for each target: an unchanged store gives the kept answer without
// building it again, and a commit, whoever made it, is seen by the next request.
TEST_F(FastViews, KeptAnswersLastUntilTheStoreChanges) {
    add_connections(6'000);
    add_alerts(3'000);
    auto stamp = [](std::chrono::seconds ago) {
        return core::rfc3339_db(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - ago));
    };
    // A connection and an alert newer than every other, of a new process, group and source.
    int added = 0;
    // The counter makes each batch differ from the last: the third adds process new3 with 3000000
    // bytes and source 192.0.2.3. The alert is 'high' and both times are one second old, so the
    // severity filter and the one-day window of top-apps take the new rows in as well. Without a
    // visible change in each target, the check that the answer differs would fail.
    auto new_rows = [&] {
        ++added;
        return fmt::format(
            "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, "
            "bytes_recv, started_at, ended_at) VALUES ('10.0.0.2', '81.2.69.200', 5, 443, 'TCP', 'new{0}', "
            "{1}000000, 1, '{2}', NULL);"
            "INSERT INTO threat_alerts (ts, src_ip, dst_ip, category, severity) VALUES ('{2}', '192.0.2.{0}', "
            "'81.2.69.200', 'port_scan', 'high');",
            added, added, stamp(std::chrono::seconds(1)));
    };
    const std::string targets[] = {
        "/api/connections",
        "/api/connections?limit=2000",
        "/api/connections?raw=true&limit=2000",
        "/api/threats/alerts?limit=1000",
        "/api/threats/alerts?severity=high&limit=1000",
        "/api/stats/top-apps?window_secs=86400&limit=50",
    };
    // The second writer opens its own connection to the same file, past the agent's pool. The memo
    // cannot learn of such a commit from the pool's own writes, only from the database itself.
    struct Write {
        const char* by;
        std::function<void(const std::string&)> run;
    } writes[] = {
        {"the agent's writer", [&](const std::string& sql) { exec(sql); }},
        {"another process",
         [&](const std::string& sql) {
             auto other = db::Connection::open(db::Connection::Options{.path = tdb.path.string()});
             // Inside the lambda an ASSERT leaves only the lambda; the test goes on, and the
             // comparison below then fails too, as nothing was written.
             ASSERT_TRUE(other) << other.error().message();
             auto st = (*other)->execute_batch(sql);
             ASSERT_TRUE(st) << st.error().message();
         }},
    };
    // Comes before the first requests so that the top-apps window has a connection in it; the
    // generated ones carry fixed times.
    exec(new_rows());
    std::map<std::string, std::string> before;
    for (const auto& t : targets) {
        before[t] = get(t).body;
        ASSERT_EQ(before[t], fresh(t)) << t;
        // Read after fresh(), right before the repeated request, so the count must rise by exactly
        // one for that request.
        const auto found = state.answers->stats().found;
        EXPECT_EQ(get(t).body, before[t]) << t;
        EXPECT_EQ(state.answers->stats().found, found + 1) << t << " was built again";
    }
    for (const auto& w : writes) {
        w.run(new_rows());
        for (const auto& t : targets) {
            const std::string after = get(t).body;
            // Unequal to the previous body shows that the commit was noticed, equal to fresh()
            // that the new body is right. Storing it in before[t] makes the second writer's round
            // compare with the first's, not with the start.
            EXPECT_NE(after, before[t]) << t << " after a commit by " << w.by;
            EXPECT_EQ(after, fresh(t)) << t << " after a commit by " << w.by;
            before[t] = after;
        }
    }

    // And when the views read on the writer's own connection (no read connections).
    state.readers.reset();
    for (const auto& t : targets) {
        get(t);
        // The request just before, whose result is dropped, gives the memo an answer from the old
        // state; this commit must make it unusable even with no read pool.
        exec(new_rows());
        EXPECT_EQ(get(t).body, fresh(t)) << t << " on the writer's connection";
    }
}

// Nothing is written between the requests, so a memo that watches only for commits would go on
// serving the first answer. The kept answer must also end when time moves a connection out of the
// window.
TEST_F(FastViews, AKeptTopAppsAnswerLeavesWithTheConnectionsThatLeaveItsWindow) {
    // One connection that stays in the 10 s window, one that leaves it 4 s from now (the first answers
    // must come before that, also on a loaded machine).
    const auto now = std::chrono::system_clock::now();
    auto stamp = [](std::chrono::system_clock::time_point t) {
        return core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
    };
    // 'leaves' started 6 seconds ago, so it reaches the 10 second edge 4 seconds from now. 'stays'
    // starts 60 seconds in the future and remains inside for 70 seconds, longer than the 30 the
    // wait below may take.
    exec(fmt::format(
        "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, "
        "started_at) VALUES ('10.0.0.2', '81.2.69.1', 5, 443, 'TCP', 'stays', 1, 1, '{}'), "
        "('10.0.0.2', '81.2.69.2', 6, 443, 'TCP', 'leaves', 2, 2, '{}')",
        stamp(now + std::chrono::seconds(60)), stamp(now - std::chrono::seconds(6))));
    const std::string target = "/api/stats/top-apps?window_secs=10&limit=50";
    const std::string first = get(target).body;
    ASSERT_NE(first.find("\"leaves\""), std::string::npos) << "too slow to see the connection in its window";
    EXPECT_EQ(get(target).body, first);
    // Asked again until the connection has left the window: a kept answer that outlives it never
    // drops the name, and the wait ends at its limit.
    std::string later;
    EXPECT_TRUE(test::wait_until(
        [&] {
            later = get(target).body;
            return later.find("\"leaves\"") == std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << later;
    // The opposite error: the name must not vanish before the connection is 10 seconds old, which
    // is 4 seconds after now.
    EXPECT_GE(std::chrono::system_clock::now(), now + std::chrono::seconds(4)) << "left the window early";
    EXPECT_NE(later.find("\"stays\""), std::string::npos) << later;
    EXPECT_EQ(later, fresh(target));
}

// Compares each page with a statement forced onto the index that set the order of ties before,
// first for the listed ids and then, below, for the plan SQLite chooses.
TEST_F(FastViews, PagesThroughTheirIndexesKeepTheOrderOfEqualTimes) {
    add_alerts(3'000);
    // Without their indexes: a page of one severity came from the severity index sorted by time; any
    // other walked the time index.
    struct Case {
        // The target, the index its reference is forced onto, and the same filter, limit and
        // offset written as SQL. These must be kept in step by hand: a default limit of 200 stands
        // as 200 in the third case. The low page with offset 300 skips 100 full seconds of three
        // alerts and ends one alert into a tie, as 40 = 13 * 3 + 1.
        const char* target;
        const char* old_index;
        const char* where;
        std::int64_t limit, offset;
    } cases[] = {
        {"/api/threats/alerts?severity=high&limit=1000", "idx_threat_alerts_severity", "severity = 'high'", 1000, 0},
        {"/api/threats/alerts?severity=low&limit=40&offset=300", "idx_threat_alerts_severity", "severity = 'low'", 40,
         300},
        {"/api/threats/alerts?severity=low&category=beacon_c2&since=2026-03-01T00:03:00%2B00:00&min_score=20",
         "idx_threat_alerts_severity",
         "severity = 'low' AND category = 'beacon_c2' AND ts >= '2026-03-01T00:03:00+00:00' AND anomaly_score >= 20",
         200, 0},
        {"/api/threats/alerts?limit=1000", "idx_threat_alerts_ts", "1=1", 1000, 0},
        {"/api/threats/alerts?category=beacon_c2&limit=300", "idx_threat_alerts_ts", "category = 'beacon_c2'", 300, 0},
    };
    for (const auto& c : cases) {
        const auto ids = first_column(
            fmt::format("SELECT id FROM threat_alerts INDEXED BY {} WHERE {} "
                        "ORDER BY ts DESC LIMIT {} OFFSET {}",
                        c.old_index, c.where, c.limit, c.offset));
        // Counts the times shared by several matching alerts; for severity 'high' these are 250
        // seconds of three alerts each. With hardly any ties the two lists would agree under any
        // tie order and the test would prove nothing.
        const auto tied = first_column(
            fmt::format("SELECT COUNT(*) FROM (SELECT ts FROM threat_alerts WHERE {} "
                        "GROUP BY ts HAVING COUNT(*) > 1)",
                        c.where));
        ASSERT_GT(std::stoi(tied.at(0)), 5) << c.target << ": too few equal times to show an order";
        auto answer = get_json(c.target);
        std::vector<std::string> listed;
        for (std::size_t i = 0; i < size_of(at(answer, "alerts")); ++i) {
            // Writes the id as JSON text, which for an integer is the decimal form first_column()
            // gives, so the two lists compare directly.
            listed.push_back(json::to_text(at(item(at(answer, "alerts"), i), "id")));
        }
        EXPECT_EQ(listed, ids) << c.target;
    }

    // And the planner takes the indexes, with no sort of its own.
    db::AlertQuery high;
    high.severity = "high";
    high.since = "2026";
    // Puts the statement together from the database layer's own filter and order functions, so
    // that the plan checked follows changes made there. Parameters bind by position: those of the
    // filters first, then the limit 1000 and the offset 0.
    std::string page = "SELECT * FROM threat_alerts WHERE 1=1";
    db::Params params;
    db::append_alert_filters(page, params, high);
    page += db::alert_page_order(high);
    params.emplace_back(1000);
    params.emplace_back(0);
    struct Plan {
        std::string sql;
        db::Params params;
        const char* holds;
    } plans[] = {
        {page, params, "USING INDEX idx_threat_alerts_severity_time (severity=? AND ts>?)"},
        {std::string(incident::kAlertsForIpSql),
         {db::Value("198.51.100.1")},
         "USING INDEX idx_threat_alerts_source_time (src_ip=?)"},
    };
    // Taken by non-const reference because the parameters are moved out of the plan.
    for (auto& p : plans) {
        std::string plan;
        for (const auto& r : rows("EXPLAIN QUERY PLAN " + p.sql, std::move(p.params))) {
            plan += db::column_text(r, "detail").value_or("") + "; ";
        }
        EXPECT_NE(plan.find(p.holds), std::string::npos) << p.sql << "\n" << plan;
        // SQLite reports a sort of its own as a temporary B-tree. Its absence means the rows leave
        // the index already in order, so a page can stop at its limit without reading and sorting
        // the rest.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << p.sql << "\n" << plan;
    }
}

}  // namespace
}  // namespace corvantide::api::testing
