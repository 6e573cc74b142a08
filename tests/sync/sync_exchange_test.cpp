/*
 * Runs the sync exchange against a local fake server and a test database, then checks the request
 * sent and what the reply leaves in memory and in the tables. The fixture ties the signature store
 * to the database; tests seed signatures, set the server's answer, call exchange() and then read
 * the store and count rows. Two tests put a TLS proxy in front of the same server, one with its
 * certificate trusted and one without. The last test needs none of this and checks which base URLs
 * are accepted.
 */
#include "sync/sync_exchange.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "db/db_test_util.hpp"
#include "db/signature_ops.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls_proxy.hpp"
#include "models/app_signature.hpp"
#include "signature/signature_store.hpp"
#include "support/paths.hpp"
#include "sync/sync_client.hpp"

namespace corvantide::sync {
namespace {

using namespace std::chrono;
using db::testing::TestDb;

// The fractions are exact in binary (0.5, 0.25, 0.75, 1500.5), so the JSON text compared below has
// no rounding digits. The sample count is a parameter because it decides whether a signature is
// sent, or folded into memory when it comes from the server.
models::AppSignature signature(std::string name, std::uint32_t samples) {
    models::AppSignature s;
    s.app_name = std::move(name);
    s.app_hash = "1f";
    s.app_version = "unknown";
    s.os = "windows";
    s.sample_count = samples;
    s.confidence = 0.5F;
    s.risk_score = 0.25F;
    s.behavior.typical_ports = {{443, 1.0F}, {8443, 0.5F}};
    s.behavior.payload_entropy_avg = 0.75F;
    s.behavior.upload_download_ratio = 0.5F;
    s.behavior.avg_bytes_per_session = 1500.5;
    s.behavior.dominant_data_type = "compressed";
    s.behavior.burst_pattern = models::BurstPattern::Regular;
    s.created_at = sys_days{year{2026} / 1 / 1};
    s.updated_at = s.created_at;
    return s;
}

// Uses the real serializer for the signatures, but pastes `alerts` in as raw JSON, so a caller
// must pass a complete array.
std::string reply(const std::vector<models::AppSignature>& signatures, const std::string& alerts) {
    std::string out = R"({"updated_signatures":[)";
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        if (i > 0) out += ",";
        out += models::serialize(signatures[i]);
    }
    return out + R"(],"community_alerts":)" + alerts + "}";
}

// `ca` is the path of a certificate file to trust. Left out, the client does not accept the
// proxy's certificate, which UntrustedCertificateFails relies on. A short `timeout` lets a test
// with a delayed answer end soon.
std::shared_ptr<SyncClient> client_for(std::string base, milliseconds timeout = seconds(30), std::string ca = {}) {
    auto http = HttpClient::build(timeout);
    EXPECT_TRUE(http);
    return std::make_shared<SyncClient>(std::move(base), "client-1", std::move(*http), std::move(ca));
}

class SyncExchange : public ::testing::Test {
protected:
    // The schema comes first, since seed() and the exchange both write to its tables.
    void SetUp() override {
        ASSERT_TRUE(t.run(t.db->init_schema()));
        store = std::make_shared<signature::SignatureStore>(t.db);
    }
    core::Result<std::size_t> exchange(const SyncClient& client) {
        return t.run(sync_with_server(client, *store, *t.db, pool));
    }
    // COUNT(*) gives one row even for an empty table, so the first row is read without a check.
    std::int64_t rows(const std::string& table) {
        auto r = t.run(t.db->pool->fetch_all("SELECT COUNT(*) AS n FROM " + table));
        return *(*r)[0].get("n")->as_int();
    }
    // Writes the row first and then loads the store from the database, so both hold the signature
    // before the exchange starts.
    void seed(const models::AppSignature& s) {
        ASSERT_TRUE(t.run(db::upsert_signature(*t.db, s)));
        ASSERT_TRUE(t.run(store->load()));
    }

    TestDb t;
    core::BlockingPool pool{4};
    std::shared_ptr<signature::SignatureStore> store;
    test::FakeHttpServer server;
};

TEST_F(SyncExchange, RequestBodyIsCompactInFieldOrder) {
    const auto profile = models::to_sync_profile(signature("app.exe", 3));
    // Compared as one string, so field order and the absence of spaces count. The ports lose their
    // weights (443 and 8443 without 1.0 and 0.5), and the signature's version and timestamps are
    // not sent.
    EXPECT_EQ(sync_request_body("id-1", std::span(&profile, 1)),
              R"({"client_id":"id-1","agent_version":"0.1.0","signatures":[{"app_name":"app.exe","app_hash":"1f",)"
              R"("os":"windows","sample_count":3,"confidence":0.5,"risk_score":0.25,"payload_entropy_avg":0.75,)"
              R"("upload_download_ratio":0.5,"avg_bytes_per_session":1500.5,"dominant_data_type":"compressed",)"
              R"("burst_pattern":"Regular","typical_ports":[443,8443]}]})");
    EXPECT_EQ(sync_request_body("id-1", {}), R"({"client_id":"id-1","agent_version":"0.1.0","signatures":[]})");
}

TEST_F(SyncExchange, OverTlsStoresSignaturesAndCommunityAlerts) {
    test::TempDir dir;
    // Used on both sides: the proxy presents this certificate and the client below is told to
    // trust it.
    const auto cert = test::make_test_certificate(dir.path());
    test::TlsProxy tls(server.port(), cert);

    // Counts of 2, 3 and 1 lie around the sending threshold: the body checked below holds just the
    // signature with 3 samples.
    seed(signature("seen-twice.exe", 2));
    seed(signature("seen-thrice.exe", 3));
    seed(signature("flagged.exe", 1));
    // The counts 100 and 101 sit on either side of the limit for folding into memory. The first
    // alert has a capital C, the second names no application, and the third meets both conditions
    // for marking.
    server.set("/api/v1/sync",
               test::FakeResponse::ok(
                   reply({signature("stored-only.exe", 100), signature("folded.exe", 101)},
                         R"([{"severity":"Critical","message":"m1","app_name":"seen-twice.exe","seen_by_n_clients":4},
                                                {"severity":"critical","message":"m2","seen_by_n_clients":2},
                                                {"severity":"critical","message":"m3","app_name":"flagged.exe","seen_by_n_clients":9}])")));

    auto count = exchange(*client_for(tls.base_url(), seconds(30), cert.cert.string()));
    ASSERT_TRUE(count) << count.error().message();
    // Both signatures of the reply are counted, whether folded into memory or not.
    EXPECT_EQ(*count, 2U);

    const auto requests = server.requests_for("/api/v1/sync");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("User-Agent"));
    // The expected body is rebuilt from the store after the exchange. This works because the reply
    // does not mention this signature, so its profile is still the one that was sent.
    const auto sent = models::to_sync_profile(*t.run(store->get("seen-thrice.exe")));
    EXPECT_EQ(requests[0].body, sync_request_body("client-1", std::span(&sent, 1)));

    // Only the well-sampled server signature is folded into memory; both go to the table.
    EXPECT_FALSE(t.run(store->get("stored-only.exe")));
    auto folded = t.run(store->get("folded.exe"));
    ASSERT_TRUE(folded);
    // The new entry in memory starts with one sample and the hash "0" instead of taking over the
    // server's 101 and "1f"; the table row checked below keeps the 101.
    EXPECT_EQ(folded->sample_count, 1U);
    EXPECT_EQ(folded->app_hash, "0");
    // Three seeded rows plus two from the server.
    EXPECT_EQ(rows("signatures"), 5);
    auto stored = t.run(t.db->pool->fetch_all("SELECT data FROM signatures WHERE app_name = 'folded.exe'"));
    ASSERT_EQ(stored->size(), 1U);
    EXPECT_EQ(models::read_app_signature(*(*stored)[0].get("data")->as_text())->sample_count, 101U);

    EXPECT_EQ(rows("community_alerts"), 3);
    auto alerts = t.run(t.db->pool->fetch_all(
        "SELECT severity, message, app_name, seen_by_n, received_at FROM community_alerts ORDER BY id"));
    // Ordering by id gives the alerts in reply order, so index 1 is the one without an
    // application. Its absent name is stored as NULL, not as text.
    EXPECT_TRUE((*alerts)[1].get("app_name")->is_null());
    EXPECT_EQ(*(*alerts)[2].get("seen_by_n")->as_int(), 9);
    EXPECT_TRUE(alerts->at(0).get("received_at")->as_text()->ends_with("+00:00"));
    // Only an exact "critical" with an application marks it.
    EXPECT_EQ(t.run(store->get("flagged.exe"))->classification, models::AppClassification::Suspicious);
    EXPECT_NE(t.run(store->get("seen-twice.exe"))->classification, models::AppClassification::Suspicious);
}

TEST_F(SyncExchange, CommunityAlertsSwitchOffStillMarks) {
    seed(signature("flagged.exe", 1));
    // The handle is a parameter and not a capture: parameters are kept in the coroutine frame,
    // while captures live in the closure object and would dangle if that went first. The guard `g`
    // is released when the coroutine ends, before the exchange starts.
    t.run([](db::StorageConfigHandle h) -> boost::asio::awaitable<bool> {
        auto g = co_await h->write();
        g->store_community_alerts = false;
        co_return true;
    }(t.db->storage_config));
    server.set("/api/v1/sync",
               test::FakeResponse::ok(reply(
                   {}, R"([{"severity":"critical","message":"m","app_name":"flagged.exe","seen_by_n_clients":1}])")));
    auto count = exchange(*client_for(server.base_url()));
    ASSERT_TRUE(count) << count.error().message();
    // A reply without signatures is a success that counts 0. The switch stops the alert's row, not
    // its effect on the signature in memory.
    EXPECT_EQ(*count, 0U);
    EXPECT_EQ(rows("community_alerts"), 0);
    EXPECT_EQ(t.run(store->get("flagged.exe"))->classification, models::AppClassification::Suspicious);
}

TEST_F(SyncExchange, BadRepliesFailAndStoreNothing) {
    struct Case {
        std::string name;
        test::FakeResponse response;
        // Looked for anywhere in the message, so a case can fix the part that matters, such as the
        // name of the absent field, without the whole wording.
        std::string error_part;
    };
    // Its one signature has 101 samples, enough to be stored and folded, so a reply wrongly
    // accepted would leave a row behind.
    const std::string good = reply({signature("x.exe", 101)}, "[]");
    // The 404 carries a good body, which shows that the status alone is enough to refuse it. The
    // padding is 9 << 20 = 9,437,184 bytes of valid JSON text, so that case is about size and not
    // syntax. The redirect must be reported as a 302, not followed.
    std::vector<Case> cases{
        {"not json", test::FakeResponse::ok("<html>"), ""},
        {"missing alerts", test::FakeResponse::ok(R"({"updated_signatures":[]})"), "community_alerts"},
        {"wrong type", test::FakeResponse::ok(R"({"updated_signatures":{},"community_alerts":[]})"), ""},
        {"trailing text", test::FakeResponse::ok(good + " x"), ""},
        {"key twice",
         test::FakeResponse::ok(R"({"updated_signatures":[],"updated_signatures":[],"community_alerts":[]})"), ""},
        {"404", test::FakeResponse::with_status(404, good), "VPS a répondu 404 Not Found"},
        {"503", test::FakeResponse::with_status(503), "VPS a répondu 503 Service Unavailable"},
        {"9 MiB",
         test::FakeResponse::ok(R"({"updated_signatures":[],"community_alerts":[],"pad":")" +
                                std::string(9U << 20, 'a') + "\"}"),
         ""},
        {"truncated", test::FakeResponse{.body = good, .mode = test::FakeResponse::Mode::Truncated, .truncate_at = 40},
         ""},
        {"never ends", test::FakeResponse{.body = good, .delay = seconds(5)}, ""},
        {"redirect", test::FakeResponse{.status = 302, .headers = {{"Location", "http://198.18.0.1/api/v1/sync"}}},
         "VPS a répondu 302 Found"},
    };
    for (auto& c : cases) {
        server.set("/api/v1/sync", c.response);
        // A new client for each case, so a connection left half-read by one answer is not used for
        // the next. The 5 s delay of "never ends" is well past the 1.5 s allowed here.
        auto count = exchange(*client_for(server.base_url(), milliseconds(1500)));
        // Must stop the test on failure, since error() below needs a failed result.
        ASSERT_FALSE(count) << c.name;
        EXPECT_NE(count.error().message().find(c.error_part), std::string::npos)
            << c.name << ": " << count.error().message();
        EXPECT_EQ(rows("signatures"), 0) << c.name;
        EXPECT_EQ(rows("community_alerts"), 0) << c.name;
    }
}

TEST_F(SyncExchange, UntrustedCertificateFails) {
    test::TempDir dir;
    test::TlsProxy tls(server.port(), test::make_test_certificate(dir.path()));
    server.set("/api/v1/sync", test::FakeResponse::ok(reply({signature("x.exe", 3)}, "[]")));
    // No certificate is passed here, so the TLS handshake fails before the request is sent; the
    // server behind the proxy therefore counts 0.
    EXPECT_FALSE(exchange(*client_for(tls.base_url())));
    EXPECT_EQ(server.count("/api/v1/sync"), 0U);
    EXPECT_EQ(rows("signatures"), 0);
}

TEST(SyncBaseUrl, HttpsOrThisMachine) {
    // Plain HTTP is accepted for loopback alone, by number or as localhost. The host name that
    // merely begins with a loopback address shows that a prefix match would not do, and ftp is
    // refused even on loopback.
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://sync.example.org", true},
        {"https://203.0.113.7:8443/base", true},
        {"http://127.0.0.1:9000", true},
        {"http://127.1.2.3", true},
        {"http://[::1]:9000", true},
        {"http://localhost:9000", true},
        {"http://sync.example.org", false},
        {"http://198.18.0.1", false},
        {"http://127.0.0.1.example.org", false},
        {"ftp://127.0.0.1", false},
        {"", false},
        {" padded ", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(static_cast<bool>(check_sync_base_url(url)), ok) << url;
}

}  // namespace
}  // namespace corvantide::sync
