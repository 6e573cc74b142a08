/*
 * Builds an application state on which the API views can be called directly, with no listening
 * server. The GeoIP readers are created once per suite and shared, while the database, stores,
 * pool and state are new for each test. A test first changes the stores, the state or the
 * database, then sends a request and checks the answer. Each request builds its own service over
 * the same `state`, so what was changed between two requests is there for the second one. The free
 * helpers at the end read parsed answers and turn an absent member or element into a null value
 * instead of a crash.
 */
#pragma once

// The real router over a state with a real database file, real GeoIP files, the real stores, the
// machine's socket tables and a blocking pool; requests go through ApiService as the server would hand them over.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "api/service.hpp"
#include "api/service_harness.hpp"
#include "core/async_rwlock.hpp"
#include "core/blocking_pool.hpp"
#include "db/db_test_util.hpp"
#include "db/threat_intel_ops.hpp"
#include "etw/etw_monitor.hpp"
#include "fakes/fake_platform.hpp"
#include "json/value.hpp"
#include "models/settings.hpp"
#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "signature/signature_store.hpp"
#include "metrics/agent_metrics.hpp"
#include "state/app_state.hpp"
#include "support/mmdb_writer.hpp"
#include "support/paths.hpp"
#include "threat_intel/indicator_table.hpp"
#include "threat_intel/threat_intel.hpp"
#include "webui/dashboard_assets.hpp"

namespace corvantide::api::testing {

// 81.2.69.0/24: GB, London, AS20712 "Google LLC" (a cloud provider by its name);
// 89.160.20.0/24: SE, no position, AS64512 "Cloudflare, Inc." (a trusted company); 2a00:1450::/32: DE.
inline constexpr const char* kCountryInserts = R"(
$tr->insert_network("81.2.69.0/24", {country=>{iso_code=>"GB",names=>{en=>"United Kingdom"}},continent=>{names=>{en=>"Europe"}}});
$tr->insert_network("89.160.20.0/24", {country=>{iso_code=>"SE",names=>{en=>"Sweden"}}});
$tr->insert_network("2a00:1450::/32", {country=>{iso_code=>"DE",names=>{en=>"Germany"}}});
)";
inline constexpr const char* kCityInserts = R"(
$tr->insert_network("81.2.69.0/24", {city=>{names=>{en=>"London"}},location=>{latitude=>51.5,longitude=>-0.1},country=>{iso_code=>"GB",names=>{en=>"United Kingdom"}}});
)";
// The IPv6 network has no record here, so an address in it can get a country but no organisation.
inline constexpr const char* kAsnInserts = R"(
$tr->insert_network("81.2.69.0/24", {autonomous_system_number=>20712,autonomous_system_organization=>"Google LLC"});
$tr->insert_network("89.160.20.0/24", {autonomous_system_number=>64512,autonomous_system_organization=>"Cloudflare, Inc."});
)";

class ViewsTest : public ::testing::Test {
protected:
    // A derived fixture counts as a suite of its own in GoogleTest, so this runs again for each
    // one that inherits it; the matching teardown leaves both static pointers empty for the next
    // run.
    static void SetUpTestSuite() {
        geo_dir_ = new test::TempDir();
        auto make = [](const char* name, const char* type, const char* inserts) {
            const auto path = (geo_dir_->path() / name).string();
            std::string error;
            // An ASSERT would not compile here: it expands to a plain return, and this lambda
            // returns a path.
            EXPECT_TRUE(test::write_mmdb(path, type, inserts, &error)) << error;
            return path;
        };
        geoip_ = std::make_shared<threat_intel::GeoIp>(
            threat_intel::geoip_open(make("c.mmdb", "GeoLite2-Country", kCountryInserts)),
            threat_intel::geoip_open(make("a.mmdb", "GeoLite2-ASN", kAsnInserts)),
            threat_intel::geoip_open(make("city.mmdb", "GeoLite2-City", kCityInserts)), std::nullopt);
    }
    static void TearDownTestSuite() {
        // The readers are released before the directory that holds their files is deleted.
        geoip_.reset();
        delete geo_dir_;
        geo_dir_ = nullptr;
    }

    // Failures are reported with EXPECT because GoogleTest's ASSERT macros cannot be used in a
    // constructor.
    ViewsTest() {
        auto st = tdb.run(tdb.db->init_schema());
        EXPECT_TRUE(st) << st.error().message();
        store = std::make_shared<threat_intel::IocStore>();
        vpn = std::make_shared<threat_intel::VpnIntel>(pool);
        state.db = tdb.db;
        state.geoip = geoip_;
        state.profile = std::make_shared<core::AsyncRwLock<models::ProfileConfig>>();
        state.signatures = std::make_shared<signature::SignatureStore>(tdb.db);
        state.metrics = std::make_shared<metrics::AgentMetrics>();
        state.etw = std::make_shared<etw::EtwMonitor>(std::make_shared<test::FakeProcessTable>());
        // A raw pointer, so the pool must outlive `state`; the order of the members below provides
        // for that.
        state.blocking = &pool;
        // A factory and not a shared object: each call opens a new table over the machine itself.
        state.open_socket_table = [] { return std::make_unique<platform::linux_impl::ProcSocketTable>(); };
        state.open_process_list = [] { return std::make_unique<platform::linux_impl::ProcProcessList>(); };
        // Must come after `store` and `vpn` are set, since the facade is built from them.
        use_abuse_client(nullptr);
    }

    // Rebuilds the threat-intelligence facade, with an AbuseIPDB client when `abuse` is given.
    void use_abuse_client(std::shared_ptr<threat_intel::AbuseIpDbClient> abuse) {
        // Only the facade and its indicator table are new; `store` and `vpn` stay the same
        // objects, so entries already put in them survive the exchange.
        state.threat_intel = std::make_shared<threat_intel::ThreatIntel>(
            store, geoip_, vpn, std::make_shared<threat_intel::IndicatorTable>(tdb.db), nullptr, std::move(abuse), pool,
            threat_intel::FeedUrls{});
    }

    Response get(std::string target) { return request(Method::Get, std::move(target)); }

    Response request(Method method, std::string target, std::string body = {}) {
        ApiService service(state, build_router(), [](const Request& r) { return webui::serve_webui(r); });
        std::vector<Header> headers{{"Host", "127.0.0.1:7878"}};
        // A request without a body carries no Content-Type, as with the POST to the sync route.
        if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
        return run(service, make_request(method, std::move(target), std::move(headers)), std::move(body));
    }

    // The body of a 200 JSON answer, parsed.
    json::Value get_json(std::string target) {
        // Passes a copy, because `target` is still needed for the failure messages below.
        Response r = get(target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
        auto v = json::parse(r.body);
        EXPECT_TRUE(v) << target << ": " << r.body;
        // After a parse failure the test is already marked as failed; the null value lets it run
        // on without dereferencing nothing.
        return v ? std::move(*v) : json::Value();
    }

    void exec(const std::string& sql) { tdb.exec(sql); }

    // Members are destroyed in reverse order: `state` goes first, then the stores, then the pool
    // they use, and the database last.
    db::testing::TestDb tdb;
    core::BlockingPool pool{8};
    std::shared_ptr<threat_intel::IocStore> store;
    std::shared_ptr<threat_intel::VpnIntel> vpn;
    state::AppState state;

    static inline test::TempDir* geo_dir_ = nullptr;
    static inline std::shared_ptr<threat_intel::GeoIp> geoip_;
};

// The member of an object (null when absent), for short assertions.
inline const json::Value& at(const json::Value& v, std::string_view key) {
    // Static, so that the returned reference stays valid after the call.
    static const json::Value null;
    const json::Value* m = v.find(key);
    return m ? *m : null;
}
// Gives 0 for anything that is not an array, so a missing list and an empty one look alike.
inline std::size_t size_of(const json::Value& v) { return v.as_array() ? v.as_array()->size() : 0; }
inline const json::Value& item(const json::Value& v, std::size_t i) {
    static const json::Value null;
    return v.as_array() && i < v.as_array()->size() ? (*v.as_array())[i] : null;
}

}  // namespace corvantide::api::testing
