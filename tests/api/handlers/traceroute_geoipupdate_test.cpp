/*
 * Sends GET requests for /api/traceroute/ through a whole ApiService, with the real router, a test
 * database and a runner that starts the system's traceroute. The tests seed traceroute_cache by
 * hand or let a trace fill it, then tell from the answer's "cached" flag and first hop which of
 * the two replied. Tests that need the tool skip themselves when it is not on the PATH.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "api/service.hpp"
#include "core/blocking_pool.hpp"
#include "core/time_text.hpp"
#include "db/db_test_util.hpp"
#include "db/traceroute_ops.hpp"
#include "json/value.hpp"
#include "platform/child_process.hpp"
#include "platform/linux/traceroute_command.hpp"
#include "api/service_harness.hpp"
#include "threat_intel/geoip.hpp"
#include "traceroute/traceroute_runner.hpp"

namespace corvantide::api {
namespace {

using namespace std::chrono_literals;

// The route over a real database. Only the loopback address is ever traced here, so the system's tool
// sends nothing out of the machine.
class TracerouteRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // The schema has to exist before a request or a seeded row touches the tables. A fatal
        // failure here also keeps the test body from running.
        ASSERT_TRUE(t.run(t.db->init_schema()));
        state::AppState state;
        state.db = t.db;
        state.geoip = std::make_shared<threat_intel::GeoIp>(nullptr, nullptr, nullptr, std::nullopt);
        state.traceroute = std::make_shared<traceroute::TracerouteRunner>(
            std::make_shared<platform::linux_impl::TracerouteCommand>(), pool);
        service.emplace(std::move(state), build_router(), [](const Request&) { return Response::empty(404); });
    }

    json::Value get(const std::string& ip) {
        auto r = testing::run(*service, testing::make_request(Method::Get, "/api/traceroute/" + ip));
        // EXPECT is used because the ASSERT macros return void and cannot stand in a function with
        // a result. When the body does not parse, the caller gets a default Value.
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? *v : json::Value();
    }

    // A route cached `age` ago, with one hop named `hop`.
    void cache(const std::string& target, std::chrono::hours age, const std::string& hop) {
        // The age is subtracted from the system clock, so 167h gives a row that will turn 168
        // hours old one hour from now. The target and hop are pasted into the SQL unescaped and
        // must not contain quotes.
        const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - age);
        t.exec("INSERT INTO traceroute_cache (target_ip, hop_index, hop_ip, cached_at) VALUES ('" + target + "', 1, '" +
               hop + "', '" + core::sqlite_datetime(at) + "');");
    }

    // Returns a marker text instead of dereferencing null, so a malformed answer shows up as a
    // readable mismatch.
    static std::string first_hop(const json::Value& answer) {
        const json::Value* hops = answer.find("hops");
        if (hops == nullptr || hops->as_array() == nullptr || hops->as_array()->empty()) return "<no hop>";
        const json::Value* ip = hops->as_array()->front().find("hop_ip");
        return ip != nullptr && ip->as_string() != nullptr ? *ip->as_string() : "<null>";
    }
    // A missing or non-boolean field counts as false, so EXPECT_FALSE on this does not prove that
    // the field was there.
    static bool cached(const json::Value& answer) {
        const json::Value* c = answer.find("cached");
        return c != nullptr && c->as_bool() != nullptr && *c->as_bool();
    }

    // Members are destroyed in reverse order, so the service goes first, while the pool and the
    // database still exist. Keep it last.
    db::testing::TestDb t;
    core::BlockingPool pool{3};
    std::optional<ApiService> service;
};

TEST_F(TracerouteRoute, ACachedRouteIsFreshForOneHundredAndSixtyEightHours) {
    if (!platform::find_on_path("traceroute")) GTEST_SKIP() << "needs traceroute";
    // The ages lie one hour to either side of the limit, so the time the test takes cannot tip the
    // result. No trace can produce a hop called "old" or "stale", so these names prove that the
    // cache answered.
    cache("127.0.0.1", 167h, "old");
    const json::Value fresh = get("127.0.0.1");
    EXPECT_TRUE(cached(fresh));
    EXPECT_EQ(first_hop(fresh), "old");

    t.exec("DELETE FROM traceroute_cache;");
    cache("127.0.0.1", 169h, "stale");
    const json::Value traced = get("127.0.0.1");
    EXPECT_FALSE(cached(traced));
    // Loopback is reached at the first hop, so a real trace names the target itself there.
    EXPECT_EQ(first_hop(traced), "127.0.0.1");
    EXPECT_TRUE(traced.find("cached_at")->as_string()->ends_with("+00:00"));
    // The new route replaced the stale one and is now what the cache answers.
    const json::Value again = get("127.0.0.1");
    EXPECT_TRUE(cached(again));
    EXPECT_EQ(*again.find("hops"), *traced.find("hops"));
}

TEST_F(TracerouteRoute, WithTheSwitchOffNothingIsCachedButFreshRowsStillAnswer) {
    if (!platform::find_on_path("traceroute")) GTEST_SKIP() << "needs traceroute";
    (*t.db->storage_config->try_write())->store_traceroutes = false;
    EXPECT_FALSE(cached(get("127.0.0.1")));
    // Asked twice because the first answer is uncached anyway; only the second would reveal that
    // the route had been stored.
    EXPECT_FALSE(cached(get("127.0.0.1")));
    EXPECT_TRUE(t.rows("SELECT * FROM traceroute_cache").empty());

    // The switch stops writing, not reading: a row put in by hand still answers while it is fresh.
    cache("::1", 1h, "kept");
    const json::Value fresh = get("::1");
    EXPECT_TRUE(cached(fresh));
    EXPECT_EQ(first_hop(fresh), "kept");
}

TEST_F(TracerouteRoute, APathValueThatIsNoAddressRunsNoTrace) {
    // The values include option lookalikes ("%2D%2Dhelp" decodes to "--help"), a bare number, and
    // a valid address followed by a space and an option. Each gets status 200 with the error in
    // the body. No tool is needed, so this test never skips.
    for (const std::string bad : {"localhost", "-n", "%2D%2Dhelp", "1", "127.0.0.1%20-x"}) {
        auto r = testing::run(*service, testing::make_request(Method::Get, "/api/traceroute/" + bad));
        EXPECT_EQ(r.status, 200);
        const auto v = json::parse(r.body);
        ASSERT_TRUE(v) << r.body;
        EXPECT_FALSE(cached(*v));
        EXPECT_EQ(*v->find("error")->as_string(), "Traceroute target is not an IP address") << bad;
        EXPECT_EQ(*v->find("hops"), json::Value(json::Array{}));
    }
    EXPECT_TRUE(t.rows("SELECT * FROM traceroute_cache").empty());
}

}  // namespace
}  // namespace corvantide::api
