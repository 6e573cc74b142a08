// The views on read connections of their own: they answer while the writer holds a write open, and
// the export, read page by page while it is sent, is byte for byte the file of a single read.

#include <future>
#include <thread>

#include <fmt/format.h>

#include "api/views/support.hpp"
#include "api/test_server.hpp"
#include "api/views_fixture.hpp"
#include "db/alert_ops.hpp"
#include "db/pool.hpp"

namespace corvantide::api::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* kCsvHeader =
    "id,timestamp,src_ip,dst_ip,dst_port,protocol,category,severity,threat_name,process_name,process_pid,"
    "country_code,asn,is_vpn,vpn_provider,anomaly_score,baseline_known\n";

class ReadConnections : public ViewsTest {
protected:
    ReadConnections() {
        auto opened = tdb.run(db::open_read_pool(*tdb.db, 2));
        EXPECT_TRUE(opened) << opened.error().message();
        if (opened) state.readers = *opened;
    }

    // `n` alerts, one second apart, the newest stored first half of the time, so that neither the ids
    // nor the insert order give the time order.
    void add_alerts(int n) {
        exec(fmt::format(R"(
            WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {})
            INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category,
                                       severity, threat_name, country_code, asn, is_vpn, anomaly_score)
            SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || ((i * 7919) % {}) || ' seconds'),
                   '198.51.100.' || (i % 200), '81.2.69.' || (i % 250), 443, 'TCP', 'proc, "' || (i % 7) || '"', i,
                   CASE i % 3 WHEN 0 THEN 'port_scan' ELSE 'beacon_c2' END,
                   CASE i % 4 WHEN 0 THEN 'high' ELSE 'low' END, 'scan ' || i, 'US', 15169, i % 2, i % 100
            FROM k;)",
                         n, n));
    }

    std::string old_json(db::AlertQuery q) {
        q.limit = 100'000;
        auto listed = tdb.run(db::query_threat_alerts(*tdb.db, q));
        EXPECT_TRUE(listed);
        return json::to_pretty_text(json::Value(std::move(*listed)));
    }
    std::string old_csv(db::AlertQuery q) {
        q.limit = 100'000;
        auto listed = tdb.run(db::query_threat_alerts(*tdb.db, q));
        EXPECT_TRUE(listed);
        std::string out = kCsvHeader;
        for (const auto& alert : *listed) views::append_csv_line(out, alert);
        return out;
    }
};

TEST_F(ReadConnections, ViewsAnswerWhileTheWriterHoldsAWriteOpen) {
    exec(
        "INSERT INTO app_stats (process_name, exe_path, bytes_sent, bytes_recv, first_seen, last_seen) "
        "VALUES ('curl', '/usr/bin/curl', 10, 5, 'a', 'b')");
    add_alerts(10);
    const std::string expected_csv = old_csv({});
    std::promise<void> entered;
    std::promise<void> release;
    std::thread writer([&] {
        asio::io_context io;
        auto job = [&](db::Connection& c) -> core::Status {
            (void)c.execute("BEGIN IMMEDIATE");
            (void)c.execute("UPDATE app_stats SET bytes_sent = 1000");
            entered.set_value();
            release.get_future().wait();
            (void)c.execute("ROLLBACK");
            return {};
        };
        (void)db::testing::await_on(io, tdb.db->pool->run(std::move(job)));
    });
    entered.get_future().wait();
    // The writer's only connection is inside its transaction; every read view still answers at once,
    // from the last commit.
    auto overview = get_json("/api/stats/overview");
    EXPECT_EQ(at(overview, "total_bytes"), json::Value(15));
    EXPECT_EQ(at(overview, "process_count"), json::Value(1));
    EXPECT_EQ(size_of(at(get_json("/api/threats/alerts"), "alerts")), 10u);
    EXPECT_EQ(get("/api/export/alerts?format=csv").body, expected_csv);
    EXPECT_EQ(get("/api/world-attacks").status, 200);
    release.set_value();
    writer.join();
}

TEST_F(ReadConnections, ExportOfManyPagesIsTheFileOfOneRead) {
    add_alerts(4'500);  // more than two pages
    db::AlertQuery high;
    high.severity = "high";
    db::AlertQuery since;
    since.since = "2026-03-01T00:30:00+00:00";
    since.min_anomaly_score = 40;
    struct Case {
        const char* target;
        std::string expected;
    } cases[] = {
        {"/api/export/alerts", old_json({})},
        {"/api/export/alerts?format=csv", old_csv({})},
        {"/api/export/alerts?severity=high", old_json(high)},
        {"/api/export/alerts?format=csv&since=2026-03-01T00:30:00%2B00:00&min_score=40", old_csv(since)},
        {"/api/export/alerts?category=none", "[]"},
    };
    for (const auto& c : cases) {
        Response r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_TRUE(r.body == c.expected)
            << c.target << ": " << r.body.size() << " bytes, expected " << c.expected.size();
    }
}

TEST_F(ReadConnections, AlertsStoredDuringAnExportAreLeftOut) {
    add_alerts(4'500);
    const std::string before = old_csv({});
    ApiService service(state, build_router(), dashboard_fallback());
    Request request = make_request(Method::Get, "/api/export/alerts?format=csv");
    FakeBody body("");
    asio::io_context io;
    auto future = asio::co_spawn(io, service.handle(request, body, nullptr), asio::use_future);
    io.run();
    Response r = future.get();
    ASSERT_TRUE(r.stream);
    // Stored after the first page was read, and older than every alert in it: a later page would meet
    // them if the export did not keep to what was stored when it began.
    exec(
        "INSERT INTO threat_alerts (ts, dst_ip, category, severity) VALUES "
        "('2000-01-01T00:00:00+00:00', '10.0.0.1', 'port_scan', 'low'), "
        "('2000-01-01T00:00:01+00:00', '10.0.0.1', 'port_scan', 'low')");
    drain_stream(r);
    EXPECT_TRUE(r.body == before) << r.body.size() << " bytes, expected " << before.size();
}

TEST_F(ReadConnections, ServerSendsTheExportInChunksAndKeepsTheConnection) {
    add_alerts(4'500);
    const std::string expected = old_json({});
    TestServer server(std::make_shared<const ApiService>(state, build_router(), dashboard_fallback()));
    Client client(server.port);
    Reply head = client.request(http::verb::head, "/api/export/alerts");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.body, "");
    Reply r = client.request(http::verb::get, "/api/export/alerts");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.count("Content-Length"), 0);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=corvantide_alerts.json");
    EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes, expected " << expected.size();
    // The same connection serves the next request.
    EXPECT_EQ(client.request(http::verb::get, "/api/stats/overview").status, 200);
}

}  // namespace
}  // namespace corvantide::api::testing
