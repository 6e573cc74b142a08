// Views over the running agent's memory: status, settings, signatures, the threat lookup, the VPN
// check and the AbuseIPDB routes (against a loopback stand-in of the service).

#include <fmt/format.h>

#include "api/views_fixture.hpp"
#include "fakes/http_server.hpp"
#include "threat_intel/abuse_ipdb.hpp"

namespace corvantide::api::testing {
namespace {

TEST_F(ViewsTest, StatusViewsBeforeTheFirstTick) {
    EXPECT_EQ(get("/api/health").body, R"({"status":"ok","uptime_secs":0,"version":"0.1.0"})");
    // Members come in this fixed order and not alphabetically as in most other answers, so a
    // change of serializer would show up here.
    EXPECT_EQ(get("/api/metrics").body,
              R"({"uptime_secs":0,"cpu_pct":0.0,"rss_mb":0.0,"packets_total":0,"packets_per_sec":0.0,)"
              R"("sampling_ratio":0,"process_cache_size":0})");
    // `cpu_pct` is a float. Widened to double, 2.4F would print as 2.4000000953674316, so the 2.4
    // expected below shows that the view writes the short form.
    state.metrics->store({.uptime_secs = 12,
                          .cpu_pct = 2.4F,
                          .rss_mb = 150.0,
                          .packets_total = 99,
                          .packets_per_sec = 19.8,
                          .sampling_ratio = 10,
                          .process_cache_size = 3});
    EXPECT_EQ(get("/api/metrics").body,
              R"({"uptime_secs":12,"cpu_pct":2.4,"rss_mb":150.0,"packets_total":99,"packets_per_sec":19.8,)"
              R"("sampling_ratio":10,"process_cache_size":3})");
    EXPECT_EQ(get("/api/etw/recent").body, R"({"count":0,"processes":[]})");
}

TEST_F(ViewsTest, RecentProcessesAreThoseSeenInTheLastMinute) {
    // Read once, so both ages are measured from the same moment.
    const auto now = std::chrono::steady_clock::now();
    etw::ProcessEvent live;
    live.pid = 1;
    live.name = "init";
    live.exe_path = "/sbin/init";
    live.command_line = "init";
    // 30 seconds old, inside the one-minute window; the other event, at 90 seconds, lies outside
    // it.
    live.seen_at = now - std::chrono::seconds(30);
    etw::ProcessEvent ended;
    ended.pid = 2;
    ended.parent_pid = 1;
    ended.name = "old";
    ended.seen_at = now - std::chrono::seconds(90);
    state.etw->recent.insert(1, live);
    // Still stored in `recent`, so it is the view that has to leave it out.
    state.etw->recent.insert(2, ended);
    // `parent_pid` and `username` were not set on the live event and appear as null instead of
    // being dropped.
    EXPECT_EQ(get("/api/etw/recent").body,
              R"({"count":1,"processes":[{"command_line":"init","exe_path":"/sbin/init","name":"init",)"
              R"("parent_pid":null,"pid":1,"username":null}]})");
}

TEST_F(ViewsTest, SettingsViewsOfTheDefaultAndAStoredKey) {
    // The profile is default-constructed by the fixture, so this pins the defaults of the model as
    // well as the shape of the answer.
    EXPECT_EQ(get("/api/config").body,
              R"({"profile":"Domestic","firewall_enabled":true,"stateful_mode":true,"interactive_alerts":true,)"
              R"("alert_timeout_secs":30,"alert_default_block":true,"sync_enabled":true,"log_payload_entropy":true,)"
              R"("blocked_countries":[],"max_upload_alert_mb":100,"analysis_level":"Medium",)"
              R"("abuse_ipdb_api_key":null,"abuse_ipdb_api_key_set":false})");
    // The raw string needs the delimiter x because the description ends in a parenthesis followed
    // by a quote, which would close a plain raw string early. This route writes the level in lower
    // case, while the configuration route writes "Medium".
    EXPECT_EQ(get("/api/config/analysis-level").body,
              R"x({"description":"1 paquet sur 10 (2-5% CPU)","level":"medium","sampling_ratio":10})x");
    EXPECT_EQ(get("/api/setup/status").body, R"({"configured":true,"profile":"Domestic"})");
    EXPECT_EQ(get("/api/config/storage").body,
              R"({"store_connections":true,"store_app_stats":true,"store_commands":true,"store_traceroutes":true,)"
              R"("store_community_alerts":true,"store_threat_intel":true,"store_threat_alerts":true,)"
              R"("store_baseline":true,"store_firewall_rules":true})");

    // The handle is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, which is a temporary. The write
    // lock ends with the coroutine, so the requests that follow can read the profile.
    tdb.run([](models::ProfileHandle p) -> boost::asio::awaitable<int> {
        auto g = co_await p->write();
        g->abuse_ipdb_api_key = "secret-key-text";
        g->analysis_level = models::AnalysisLevel::High;
        g->profile = models::ProfileKind::Server;
        g->blocked_countries = {"RU", "KP"};
        co_return 0;
    }(state.profile));
    const std::string config = get("/api/config").body;
    // The stored key must not appear anywhere in the answer.
    EXPECT_EQ(config.find("secret-key-text"), std::string::npos);
    EXPECT_NE(config.find(R"("blocked_countries":["RU","KP"])"), std::string::npos);
    // The key member stays null even when a key is stored; the flag beside it is the only sign
    // that there is one.
    EXPECT_NE(config.find(R"("analysis_level":"High","abuse_ipdb_api_key":null,"abuse_ipdb_api_key_set":true})"),
              std::string::npos);
    // High analysis takes each packet, hence a ratio of 1, where the medium level takes one in 10.
    EXPECT_EQ(get("/api/config/analysis-level").body,
              R"x({"description":"tous les paquets (10-20% CPU)","level":"high","sampling_ratio":1})x");
    EXPECT_EQ(get("/api/setup/status").body, R"({"configured":true,"profile":"Server"})");

    tdb.run([](models::ProfileHandle p) -> boost::asio::awaitable<int> {
        auto g = co_await p->write();
        g->abuse_ipdb_api_key = "";
        co_return 0;
    }(state.profile));
    EXPECT_NE(get("/api/config").body.find(R"("abuse_ipdb_api_key_set":false)"), std::string::npos);

    // A writer holding the storage switches: the view answers the defaults rather than wait.
    auto storage = tdb.db->storage_config;
    {
        // Does not wait for the lock; the guard comes wrapped in a result that must be checked,
        // hence the double dereference below.
        auto g = storage->try_write();
        ASSERT_TRUE(g);
        (**g).store_connections = false;
        // The switch is already false in memory, but the view cannot take the lock and answers the
        // defaults, which are all true. No "false" may therefore appear.
        EXPECT_EQ(get("/api/config/storage").body.find("false"), std::string::npos);
    }
    // The guard was released at the end of the block, so the view now reads the real value.
    EXPECT_NE(get("/api/config/storage").body.find(R"("store_connections":false)"), std::string::npos);
}

TEST_F(ViewsTest, SignaturesAndTheSyncRequest) {
    EXPECT_EQ(get("/api/signatures").body, R"({"signatures":[]})");
    // Writes straight into the in-memory map under its write lock. As above, the store is a
    // parameter so that the coroutine's frame keeps it alive.
    tdb.run([](std::shared_ptr<signature::SignatureStore> s) -> boost::asio::awaitable<int> {
        auto g = co_await s->signatures().write();
        models::AppSignature sig;
        sig.app_name = "Firefox";
        (*g)["Firefox"] = sig;
        co_return 0;
    }(state.signatures));
    auto one = get_json("/api/signatures/Firefox");
    EXPECT_EQ(at(at(one, "signature"), "app_name"), json::Value("Firefox"));
    EXPECT_EQ(size_of(at(get_json("/api/signatures"), "signatures")), 1u);
    // The lookup by name is case-sensitive: "firefox" does not find the entry stored as "Firefox".
    EXPECT_EQ(get("/api/signatures/firefox").body, R"({"error":"not found"})");
    // The overview counts the signature inserted above; the other totals stay at zero because
    // nothing has been recorded in this test's new state.
    EXPECT_EQ(get("/api/stats/overview").body,
              R"({"known_signatures":1,"pending_alerts":0,"process_count":0,"total_bytes":0})");

    Response sync = request(Method::Post, "/api/sync/now");
    // 202 says that the request was accepted, and the empty body promises no result.
    EXPECT_EQ(sync.status, 202);
    EXPECT_EQ(sync.body, "");
}

TEST_F(ViewsTest, ThreatLookupAnswers) {
    models::IocEntry entry;
    // A whole range, so the lookup below must match by containment and not by equal text.
    entry.ip_or_cidr = "81.2.69.0/24";
    entry.category = models::ThreatCategory::Botnet;
    entry.severity = models::Severity::High;
    entry.threat_name = "Emotet";
    entry.source = "feodo";
    entry.confidence = 90;
    // The facade holds this same store, so the entry takes effect without rebuilding it.
    store->replace_all({entry});
    // In `threat`, `ip` is the address that was asked for and `matched_entry` the range that
    // caught it. `trusted_match` can be filled while `trusted_vendor` is false: this organisation
    // is classed as a cloud hyperscaler, whose address space is open to its customers. The second
    // IPv4 range of the fixture, checked below, gives true.
    EXPECT_EQ(get("/api/threats/lookup/81.2.69.10").body,
              R"({"geo":{"asn":20712,"asn_org":"Google LLC","city":"London","continent":"Europe","country_code":"GB",)"
              R"("country_name":"United Kingdom","latitude":51.5,"longitude":-0.1},"ip":"81.2.69.10",)"
              R"("threat":{"actor":null,"category":"botnet","confidence":90,"ip":"81.2.69.10",)"
              R"("matched_entry":"81.2.69.0/24","severity":"high","source":"feodo","threat_name":"Emotet"},)"
              R"("trusted_match":"google llc","trusted_vendor":false,"vendor_class":"cloud_hyperscaler",)"
              R"("vendor_match":"google llc"})");
    // Lies outside the one stored range, so there is no threat, yet the country is still answered
    // from the GeoIP files.
    auto v6 = get_json("/api/threats/lookup/2a00:1450::1");
    EXPECT_TRUE(at(v6, "threat").is_null());
    EXPECT_EQ(at(at(v6, "geo"), "country_code"), json::Value("DE"));
    EXPECT_EQ(at(get_json("/api/threats/lookup/89.160.20.1"), "trusted_vendor"), json::Value(true));
    // `get_json` also requires status 200, so a refused address is reported in the body and not by
    // the status. The leading space (%20) is not trimmed here, unlike in the AbuseIPDB check.
    for (const char* bad : {"1.2.3.4:80", "example.com", "%201.2.3.4", "fe80::1%25lo", "1.2.3"}) {
        auto v = get_json(std::string("/api/threats/lookup/") + bad);
        EXPECT_EQ(at(v, "error"), json::Value("invalid IP")) << bad;
    }
    EXPECT_EQ(get("/api/threats/lookup/x").body, R"({"error":"invalid IP","ip":"x"})");
    // An address unknown to each source still gets the full set of `geo` members, all null, so a
    // client can rely on their presence.
    EXPECT_EQ(get("/api/threats/lookup/10.0.0.1").body,
              R"({"geo":{"asn":null,"asn_org":null,"city":null,"continent":null,"country_code":null,)"
              R"("country_name":null,"latitude":null,"longitude":null},"ip":"10.0.0.1","threat":null,)"
              R"("trusted_match":null,"trusted_vendor":false,"vendor_class":"unknown","vendor_match":null})");
}

TEST_F(ViewsTest, VpnViews) {
    // `status` stays "active" whether or not a list is loaded; only `is_loaded` changes.
    EXPECT_EQ(get("/api/vpn/stats").body, R"({"is_loaded":false,"status":"active"})");
    // The last argument is the time of loading, which lets a test set the age of the list.
    vpn->install({{threat_intel::parse_ipv4_network("198.51.100.0/24").value(),
                   threat_intel::VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "198.51.100.0/24", 80}}},
                 {}, threat_intel::VpnIntel::Clock::now());
    EXPECT_EQ(get("/api/vpn/stats").body, R"({"is_loaded":true,"status":"active"})");
    // Replaces the list with an empty one stamped a week ago, which no longer counts as loaded.
    vpn->install({}, {}, threat_intel::VpnIntel::Clock::now() - std::chrono::hours(24 * 7));
    EXPECT_EQ(get("/api/vpn/stats").body, R"({"is_loaded":false,"status":"active"})");
    // Installed again because the previous call removed the range that the checks below need.
    vpn->install({{threat_intel::parse_ipv4_network("198.51.100.0/24").value(),
                   threat_intel::VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "198.51.100.0/24", 80}}},
                 {}, threat_intel::VpnIntel::Clock::now());
    // The address lies inside the installed /24 network.
    EXPECT_EQ(get("/api/vpn/check?ip=198.51.100.7").body, R"({"ip":"198.51.100.7","is_vpn":true})");
    EXPECT_EQ(get("/api/vpn/check?ip=").body, R"({"ip":"","is_vpn":false})");
    EXPECT_EQ(get("/api/vpn/check?ip=::1").body, R"({"ip":"::1","is_vpn":false})");
    // %FF decodes to a byte that is not valid UTF-8, so the echoed text holds the replacement
    // character U+FFFD, written here as its three bytes EF BF BD. Raw strings do not process such
    // escapes, hence the ordinary literal.
    EXPECT_EQ(get("/api/vpn/check?ip=%FF").body, "{\"ip\":\"\xEF\xBF\xBD\",\"is_vpn\":false}");
    // Leaving the parameter out is an error, while an empty or unreadable value is simply answered
    // with false.
    EXPECT_EQ(get("/api/vpn/check").status, 400);
}

TEST_F(ViewsTest, AbuseIpDbWithoutAKey) {
    EXPECT_EQ(get("/api/abuseipdb/status").body, R"({"configured":false,"status":"disabled"})");
    // The tuples deduce `const char*` for their strings, so all three have the same type and fit
    // in one list, though the literals differ in length. The bodies are readable on purpose: an
    // unreadable one would be refused before the missing key is noticed.
    for (auto [method, target, body] : {std::tuple{Method::Post, "/api/abuseipdb/check", R"({"ip":"8.8.8.8"})"},
                                        std::tuple{Method::Post, "/api/abuseipdb/report", R"({"ip":"8.8.8.8"})"},
                                        std::tuple{Method::Get, "/api/abuseipdb/blacklist", ""}}) {
        Response r = request(method, target, body);
        EXPECT_EQ(r.status, 503) << target;
        EXPECT_EQ(r.body, "AbuseIPDB not configured") << target;
    }
}

// Bodies and queries the extractors refuse, and their answers: the same with a key or without one.
struct RefusedRequest {
    Method method;
    const char* target;
    const char* body;
    int status;
    std::string text;
};

std::vector<RefusedRequest> refused_abuse_requests() {
    // Two kinds of refusal: valid JSON of the wrong shape gives 422, and text that is not JSON
    // gives 400.
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    const std::string syntax = "Failed to parse the request body as JSON: ";
    std::vector<RefusedRequest> out;
    for (const char* target : {"/api/abuseipdb/check", "/api/abuseipdb/report"}) {
        // The type name is part of the message sent to clients, so renaming the type there would
        // change the answer.
        const std::string record = std::string(target).ends_with("check") ? "AbuseIpDbCheckBody"
                                                                          : "AbuseIpDbReportBody";
        // The number of members the type has, one for a check and three for a report, as quoted
        // when an array arrives in place of an object.
        const std::string length = record == "AbuseIpDbCheckBody" ? "1 element" : "3 elements";
        // The missing member is noticed at the closing brace, the second character.
        out.push_back({Method::Post, target, "{}", 422, shape + "missing field `ip` at line 1 column 2"});
        // Column 2 is the "b", where a quoted key should begin.
        out.push_back({Method::Post, target, "{bad", 400, syntax + "key must be a string at line 1 column 2"});
        // The 5 is the seventh character of the body, and the message names the member before the
        // reason.
        out.push_back({Method::Post, target, R"({"ip":5})", 422,
                       shape + "ip: invalid type: integer `5`, expected a string at line 1 column 7"});
        // An array is read as the list of the members' values; an empty one ends at column 2
        // without the first of them.
        out.push_back(
            {Method::Post, target, "[]", 422,
             shape + "invalid length 0, expected struct " + record + " with " + length + " at line 1 column 2"});
    }
    // Null is not the same as leaving the member out. In this body `null` takes up columns 27 to
    // 30, and the message gives the last one. Only the report has a `comment`; a check with the
    // same body is readable.
    out.push_back({Method::Post, "/api/abuseipdb/report", R"({"ip":"1.2.3.4","comment":null})", 422,
                   shape + "comment: invalid type: null, expected a string at line 1 column 30"});
    return out;
}

// Without a key the handlers answered 503 before reading the body; the extractor runs first.
TEST_F(ViewsTest, AbuseIpDbWithoutAKeyStillRefusesUnreadableBodiesFirst) {
    for (const auto& r : refused_abuse_requests()) {
        Response got = request(r.method, r.target, r.body);
        EXPECT_EQ(got.status, r.status) << r.target << " " << r.body;
        EXPECT_EQ(got.body, r.text) << r.target << " " << r.body;
    }
    // A readable body, or query, meets the missing key.
    EXPECT_EQ(request(Method::Post, "/api/abuseipdb/check", R"({"ip":"1.2.3.4","comment":null})").status, 503);
    // The query is also read before the key is looked for, so this gives 400 and not 503.
    Response query = get("/api/abuseipdb/blacklist?limit=abc");
    EXPECT_EQ(query.status, 400);
    EXPECT_TRUE(query.body.starts_with("Failed to deserialize query string: ")) << query.body;
}

class AbuseViewsTest : public ViewsTest {
protected:
    // The base constructor has already built a facade without a client, and this one replaces it.
    // `server` can be used here because members are initialised before the constructor's body
    // runs.
    AbuseViewsTest() {
        use_abuse_client(std::make_shared<threat_intel::AbuseIpDbClient>(pool, "k", server.base_url()));
    }
    test::FakeHttpServer server;
};

TEST_F(AbuseViewsTest, CheckTrimsRefusesNonAddressesAndCaches) {
    EXPECT_EQ(get("/api/abuseipdb/status").body, R"({"configured":true,"status":"active"})");
    server.set("/check",
               test::FakeResponse::ok(R"({"data":{"ipAddress":"8.8.8.8","abuseConfidenceScore":25,"countryCode":"US",)"
                                      R"("usageType":null,"isp":"Google","domain":"google.com","isTor":false,)"
                                      R"("totalReports":4,"numDistinctUsers":2,"lastReportedAt":null}})"));
    // The JSON escapes put a space and a no-break space before the address and a newline after it,
    // so trimming has to cover more than ASCII blanks.
    Response r = request(Method::Post, "/api/abuseipdb/check", "{\"ip\":\" \\u00a08.8.8.8\\n\"}");
    EXPECT_EQ(r.status, 200);
    // The service's camel-case members are renamed, and its nulls are kept. `is_suspicious` is not
    // in the reply: the agent adds it, and a score of 25 is enough to make it true.
    EXPECT_EQ(r.body,
              R"({"abuse_confidence_score":25,"country_code":"US","domain":"google.com","ip":"8.8.8.8",)"
              R"("is_suspicious":true,"is_tor":false,"isp":"Google","last_reported_at":null,"num_distinct_users":2,)"
              R"("total_reports":4,"usage_type":null})");
    ASSERT_EQ(server.count("/check"), 1u);
    // The address goes out trimmed.
    EXPECT_NE(server.requests_for("/check")[0].query.find("ipAddress=8.8.8.8"), std::string::npos);
    // The same address without the blanks finds the cached answer, so the count of upstream calls
    // stays at 1. The cache must therefore work on the trimmed form.
    request(Method::Post, "/api/abuseipdb/check", R"({"ip":"8.8.8.8"})");
    EXPECT_EQ(server.count("/check"), 1u);

    // Each body has the right shape but a value that is no address, which gives 400; the body
    // without the member, below, gives 422. The first value would add a second parameter if it
    // were copied into the upstream query.
    for (const char* body : {R"({"ip":"8.8.8.8&maxAgeInDays=1"})", R"({"ip":""})", R"({"ip":"../x"})"}) {
        Response refused = request(Method::Post, "/api/abuseipdb/check", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.body, "invalid IP");
    }
    EXPECT_EQ(request(Method::Post, "/api/abuseipdb/check", "{}").status, 422);

    // Needs an address not asked for before, since a cached one would not reach the server. The
    // upstream failure is answered as "no_data" and not as an error.
    server.set("/check", test::FakeResponse::with_status(500, "boom"));
    EXPECT_EQ(request(Method::Post, "/api/abuseipdb/check", R"({"ip":"1.1.1.1"})").body,
              R"({"ip":"1.1.1.1","status":"no_data"})");
}

TEST_F(AbuseViewsTest, UnreadableBodiesGetTheExtractorsAnswers) {
    // The same list as in the test without a key: having a client must not change these answers.
    for (const auto& r : refused_abuse_requests()) {
        Response got = request(r.method, r.target, r.body);
        EXPECT_EQ(got.status, r.status) << r.target << " " << r.body;
        EXPECT_EQ(got.body, r.text) << r.target << " " << r.body;
    }
    // The refusal comes before any call to the service.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AbuseViewsTest, ReportDefaultsAndFailures) {
    server.set("/report", test::FakeResponse::ok(R"({"data":{"ipAddress":"9.9.9.9","abuseConfidenceScore":52}})"));
    // An empty category list is treated like a missing one.
    Response r = request(Method::Post, "/api/abuseipdb/report", R"({"ip":"9.9.9.9","categories":[]})");
    EXPECT_EQ(r.body, R"({"ip":"9.9.9.9","new_abuse_confidence_score":52,"status":"reported"})");
    ASSERT_EQ(server.count("/report"), 1u);
    const std::string sent = server.requests_for("/report")[0].body;
    // Category 14 is filled in when none is given, and the report gets a default comment,
    // recognised by the word "Detected".
    EXPECT_NE(sent.find("categories=14"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Detected"), std::string::npos) << sent;

    server.set("/report", test::FakeResponse::with_status(429));
    Response limited = request(Method::Post, "/api/abuseipdb/report", R"({"ip":"9.9.9.10"})");
    // An upstream refusal is passed on as 502, with the reason in the body, unlike the check,
    // which hides a failed call behind "no_data".
    EXPECT_EQ(limited.status, 502);
    EXPECT_TRUE(limited.body.starts_with("AbuseIPDB report failed: ")) << limited.body;
    // A report does not trim its address: the leading space alone makes it invalid, where a check
    // would accept it.
    EXPECT_EQ(request(Method::Post, "/api/abuseipdb/report", R"({"ip":" 9.9.9.9"})").status, 400);
}

TEST_F(AbuseViewsTest, BlacklistMapsEntriesAndReportsFailures) {
    // Three entries, two of them incomplete or odd: the second has no address and is dropped, and
    // the third has a score of -1, which is raised to 0, and no country, which becomes null.
    // `count` is therefore 2, the number of entries kept.
    server.set("/blacklist", test::FakeResponse::ok(
                                 R"({"data":[{"ipAddress":"1.2.3.4","abuseConfidenceScore":100,"countryCode":"CN"},)"
                                 R"({"abuseConfidenceScore":90},{"ipAddress":"5.6.7.8","abuseConfidenceScore":-1}]})"));
    EXPECT_EQ(get("/api/abuseipdb/blacklist").body,
              R"({"confidence_minimum":75,"count":2,"entries":[{"abuse_confidence_score":100,"country_code":"CN",)"
              R"("ip_address":"1.2.3.4"},{"abuse_confidence_score":0,"country_code":null,"ip_address":"5.6.7.8"}]})");
    // Without parameters the agent asks for a minimum confidence of 75 and at most 10000 entries.
    EXPECT_EQ(server.requests_for("/blacklist")[0].query, "confidenceMinimum=75&limit=10000");
    get("/api/abuseipdb/blacklist?confidence_minimum=90&limit=5");
    // Index 1 is the second call to reach the server, and it carries the caller's own values.
    EXPECT_EQ(server.requests_for("/blacklist")[1].query, "confidenceMinimum=90&limit=5");

    // Rate limiting has a message of its own; another HTTP error repeats the body of the reply,
    // here "down".
    struct Case {
        test::FakeResponse reply;
        const char* body;
    } failures[] = {
        {test::FakeResponse::with_status(429), "AbuseIPDB blacklist failed: AbuseIPDB rate-limited (429) on blacklist"},
        {test::FakeResponse::with_status(500, "down"),
         "AbuseIPDB blacklist failed: AbuseIPDB blacklist HTTP error: down"},
    };
    for (auto& c : failures) {
        // The default query was already answered once above, yet each round sees the new reply, so
        // the blacklist is not served from a cache.
        server.set("/blacklist", c.reply);
        Response r = get("/api/abuseipdb/blacklist");
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, c.body);
    }
    // A reply with status 200 that is not JSON counts as an upstream failure.
    server.set("/blacklist", test::FakeResponse::ok("not json"));
    EXPECT_EQ(get("/api/abuseipdb/blacklist").status, 502);
    // Valid JSON whose `data` is an object instead of an array is no failure: it gives an empty
    // list.
    server.set("/blacklist", test::FakeResponse::ok(R"({"data":{}})"));
    EXPECT_EQ(get("/api/abuseipdb/blacklist").body, R"({"confidence_minimum":75,"count":0,"entries":[]})");
}

}  // namespace
}  // namespace corvantide::api::testing
