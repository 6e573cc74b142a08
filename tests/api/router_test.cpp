/*
 * Checks the route table, the matching of paths and methods, and the order of the steps a request
 * goes through in the service. The table tests work on the router alone; the dispatch tests send
 * requests through a service with default state and the dashboard as fallback. A request passes
 * the Host check first, then the cross-origin rules, then the matching, and only then the path
 * parameters and the handler. Paths that match no route end at the dashboard.
 */
#include "api/router.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "service_harness.hpp"

namespace corvantide::api {
namespace {

using testing::make_request;
using testing::run;

// Built anew for each dispatch test, so that no state is carried from one to another.
ApiService full_service() { return ApiService(state::AppState{}, build_router(), testing::dashboard_fallback()); }

TEST(RouteTable, SeventyTwoRegistrationsOnSixtyThreePathsEachWithOneHandler) {
    const auto table = route_table();
    // Adding or removing a route means changing this number, the 63 below if the path is new or
    // gone, and the test name. The two differ by nine because some paths serve several methods.
    EXPECT_EQ(table.size(), 72u);
    std::set<std::string_view> paths;
    std::set<std::pair<std::string_view, Method>> registrations;
    for (const auto& row : table) {
        paths.insert(row.path);
        // The insertion fails when the same path and method are registered twice, which would
        // leave one of the two handlers unreachable.
        EXPECT_TRUE(registrations.insert({row.path, row.method}).second) << row.path;
    }
    EXPECT_EQ(paths.size(), 63u);

    // A multiset keeps repeated names: a handler listed both as built and as pending counts 2, and
    // one listed nowhere counts 0. The size comparison after it is there for names that no row of
    // the table uses.
    std::multiset<std::string_view> names;
    for (const auto& h : built_handlers()) names.insert(h.name);
    for (auto p : pending_handlers()) names.insert(p);
    for (const auto& row : table) EXPECT_EQ(names.count(row.handler), 1u) << row.handler;
    EXPECT_EQ(names.size(), table.size());
    EXPECT_EQ(build_router().size(), table.size());
}

TEST(Router, MatchesLiteralsBeforeParametersAndListsAllowedMethods) {
    const Router router = build_router();
    struct Case {
        Method method;
        const char* path;
        Router::Match::Kind kind;
        // Holds the handler name for a Found row and the Allow text for a MethodNotAllowed row; it
        // is not looked at for NoPath.
        const char* handler_or_allow;
    } cases[] = {
        {Method::Get, "/api/health", Router::Match::Kind::Found, "health"},
        {Method::Head, "/api/health", Router::Match::Kind::Found, "health"},
        {Method::Post, "/api/health", Router::Match::Kind::MethodNotAllowed, "GET,HEAD"},
        {Method::Put, "/api/deception", Router::Match::Kind::MethodNotAllowed, "GET,HEAD,POST"},
        {Method::Other, "/api/whitelist/3", Router::Match::Kind::MethodNotAllowed, "DELETE"},
        {Method::Get, "/api/playbook/rules/7", Router::Match::Kind::MethodNotAllowed, "PUT,DELETE"},
        {Method::Put, "/api/incidents/correlate", Router::Match::Kind::MethodNotAllowed, "POST"},
        {Method::Get, "/api/incidents/12/alerts", Router::Match::Kind::Found, "incident_alerts"},
        {Method::Get, "/api/incidents/correlate/alerts", Router::Match::Kind::Found, "incident_alerts"},
        {Method::Get, "/api/threats/stats", Router::Match::Kind::Found, "threat_stats"},
        {Method::Get, "/api/health/", Router::Match::Kind::NoPath, ""},
        {Method::Delete, "/api/playbook/rules/", Router::Match::Kind::NoPath, ""},
        {Method::Get, "/api/nothing", Router::Match::Kind::NoPath, ""},
        {Method::Get, "/", Router::Match::Kind::NoPath, ""},
        {Method::Get, "/ws", Router::Match::Kind::Found, "ws_handler"},
    };
    for (const auto& c : cases) {
        auto m = router.match(c.method, c.path);
        // Has to stop the test on a mismatch, because the route is dereferenced below and is only
        // meaningful for a Found match.
        ASSERT_EQ(m.kind, c.kind) << c.path;
        if (c.kind == Router::Match::Kind::Found) {
            EXPECT_EQ(m.route->row.handler, c.handler_or_allow) << c.path;
        }
        if (c.kind == Router::Match::Kind::MethodNotAllowed) {
            EXPECT_EQ(m.allow, c.handler_or_allow) << c.path;
        }
    }
}

TEST(Dispatch, PendingRoutesAnswer501NamingTheRoute) {
    // The route is picked at run time, so the test keeps working as handlers are added and skips
    // itself once none is pending.
    const auto row = testing::pending_get_route();
    if (!row) GTEST_SKIP() << "every GET route without parameters has its handler";
    auto service = full_service();
    Response r = run(service, make_request(Method::Get, std::string(row->path)));
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, std::string("Not implemented yet: GET ") + std::string(row->path) + " (" +
                          std::string(row->handler) + ")");
    // Even this answer carries the Vary header, so the cross-origin step wraps the routes that
    // have no handler yet.
    EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
}

TEST(Dispatch, MethodNotAllowedHasEmptyBodyAndAllow) {
    auto service = full_service();
    Response r = run(service, make_request(Method::Post, "/api/health"));
    EXPECT_EQ(r.status, 405);
    EXPECT_TRUE(r.body.empty());
    // The path exists, so the request is refused here and does not go on to the dashboard.
    EXPECT_EQ(r.header("Allow"), "GET,HEAD");
}

TEST(Dispatch, PathParameterRefusals) {
    auto service = full_service();
    // A number parameter must be a whole i64, so 1.5 fails like abc. A text parameter must only
    // decode to valid UTF-8: %FF is refused, while caf%C3%A9 reaches the handler, which answers
    // 200 with its own "not found" text.
    struct Case {
        Method method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {Method::Delete, "/api/whitelist/abc", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
        {Method::Delete, "/api/whitelist/1.5", 400, "Invalid URL: Cannot parse `1.5` to a `i64`"},
        {Method::Get, "/api/incidents/x/alerts", 400, "Invalid URL: Cannot parse `x` to a `i64`"},
        {Method::Get, "/api/signatures/%FF", 400, "Invalid URL: Invalid UTF-8 in `name`"},
        {Method::Get, "/api/signatures/caf%C3%A9", 200, R"({"error":"not found"})"},
        // The parameter is refused before the body is looked at: no content type is needed for this.
        {Method::Put, "/api/playbook/rules/z", 400, "Invalid URL: Cannot parse `z` to a `i64`"},
    };
    for (const auto& c : cases) {
        Response r = run(service, make_request(c.method, c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
    }
}

TEST(Dispatch, UnmatchedPathsOfAnyMethodGoToTheDashboard) {
    auto service = full_service();
    for (auto method : {Method::Get, Method::Post, Method::Put, Method::Delete}) {
        // Two of these look like API paths, but a mistyped name or a trailing slash gets the
        // dashboard page as well, whatever the method. Clients cannot rely on a 404 here.
        for (const char* target : {"/api/unknown", "/api/health/", "/alerts", "/"}) {
            Response r = run(service, make_request(method, target));
            // The index page, or the "not built" text in a build made without the dashboard.
            const bool built = webui::serve_dashboard_asset("index.html").has_value();
            // The expected status and type follow the assets found at run time, so the test passes
            // with either kind of build.
            EXPECT_EQ(r.status, built ? 200 : 404) << target;
            EXPECT_EQ(r.header("Content-Type"), built ? "text/html; charset=utf-8" : "text/plain; charset=utf-8")
                << target;
        }
    }
}

TEST(Dispatch, HostGuardRunsFirstAndPreflightsNeverReachHandlers) {
    auto service = full_service();
    // A preflight from an accepted origin but with a foreign Host. The 403 has no Vary header,
    // which shows that it was given before the cross-origin step that adds it.
    Response refused = run(service, make_request(Method::Options, "/api/config",
                                                 {{"Host", "evil.example"}, {"Origin", "http://localhost:5173"}}));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Host non autorisé (anti DNS-rebinding)");
    EXPECT_FALSE(refused.header("Vary").has_value());
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin").has_value());

    // The same origin with an accepted Host gets its answer from the cross-origin step: 200 and an
    // empty body, although no handler for OPTIONS is involved.
    Response preflight = run(service, make_request(Method::Options, "/api/health",
                                                   {{"Host", "localhost:7878"}, {"Origin", "http://localhost:5173"}}));
    EXPECT_EQ(preflight.status, 200);
    EXPECT_TRUE(preflight.body.empty());
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:5173");

    // The reverse of the first case: the Host is accepted and the origin is not. The POST is
    // refused, and without an Allow-Origin header.
    Response foreign = run(service, make_request(Method::Post, "/api/sync/now",
                                                 {{"Host", "127.0.0.1:7878"}, {"Origin", "http://evil.example"}}));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin").has_value());
}

}  // namespace
}  // namespace corvantide::api
