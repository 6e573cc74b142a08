/*
 * Calls the Host, Origin and CORS checks directly, with no server or socket in between. Each test
 * builds a Request in memory, mostly through with_headers, hands it to one function and inspects
 * the returned bool or Response. The tests share no state, so they can run in any order.
 */
#include "api/guards.hpp"

#include <gtest/gtest.h>

namespace corvantide::api {
namespace {

Request with_headers(std::vector<Header> headers, Method method = Method::Get) {
    Request r;
    r.method = method;
    r.target = "/api/health";
    r.headers = std::move(headers);
    return r;
}

struct HostCase {
    const char* host;  // nullptr: no Host header
    bool allowed;
};

// The port is ignored but the name must match exactly: upper case, a trailing dot, a leading space
// or a stray byte is enough for a refusal. An IPv6 loopback needs its bracket, so "[::1]:7878"
// passes while a bare "::1" does not.
TEST(HostGuard, AcceptsOnlyLoopbackNamesWhateverThePort) {
    const HostCase cases[] = {
        {"127.0.0.1:7878", true},
        {"localhost:7878", true},
        {"localhost", true},
        {"[::1]:7878", true},
        {"127.0.0.1:5173", true},
        {"localhost:1", true},
        {"[::1", true},
        {"[127.0.0.1]:80", true},
        {"LOCALHOST:7878", false},
        {"localhost.:7878", false},
        {" localhost", false},
        {"127.0.0.2:7878", false},
        {"0.0.0.0:7878", false},
        {"::1", false},
        {"evil.example", false},
        {"", false},
        {"localhost\x7f", false},
        {"local\xc3\xa9host", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        // A null host sends no Host header at all, while "" sends one with an empty value; both
        // must be refused. The message needs its own null check because streaming a null char
        // pointer is undefined.
        Request r = c.host ? with_headers({{"Host", c.host}}) : with_headers({});
        EXPECT_EQ(host_allowed(r), c.allowed) << (c.host ? c.host : "(none)");
    }
}

TEST(HostGuard, TwoHostHeadersAreRefusedWhateverTheirOrder) {
    // Header names match without regard to case, so "Host" and "host" count as two. Equal values
    // are still a duplicate, but X-Host is another header.
    EXPECT_TRUE(duplicate_host(with_headers({{"Host", "localhost"}, {"host", "evil.com"}})));
    EXPECT_TRUE(duplicate_host(with_headers({{"Host", "evil.com"}, {"HOST", "localhost"}})));
    EXPECT_TRUE(duplicate_host(with_headers({{"Host", "localhost"}, {"Host", "localhost"}})));
    EXPECT_FALSE(duplicate_host(with_headers({{"Host", "localhost"}, {"X-Host", "evil.com"}})));
    Response r = duplicate_host_refusal();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "En-tête Host en double");
}

TEST(HostGuard, RefusalIsPlainText403) {
    Response r = host_refusal();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Host non autorisé (anti DNS-rebinding)");
}

TEST(Cors, PreflightEchoesOnlyAllowedOriginsExactly) {
    struct Case {
        const char* origin;
        bool echoed;
    } cases[] = {
        {"http://localhost:5173", true},   {"http://127.0.0.1:7878", true},   {"http://localhost:7878", true},
        {"http://127.0.0.1:5173", true},   {"http://localhost:3000", false},  {"http://LOCALHOST:5173", false},
        {"http://localhost:5173/", false}, {"https://localhost:5173", false},
    };
    for (const auto& c : cases) {
        Response r = cors_preflight(with_headers({{"Host", "localhost:7878"}, {"Origin", c.origin}}, Method::Options));
        // A preflight from a foreign origin still gets 200 and an empty body. The refusal lies
        // only in the missing Access-Control-Allow-Origin, which makes the browser block the call.
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), c.echoed) << c.origin;
        if (c.echoed) {
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
        }
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "*");
        EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_FALSE(r.header("Access-Control-Allow-Credentials").has_value());
        EXPECT_FALSE(r.header("Access-Control-Max-Age").has_value());
    }
}

TEST(Cors, InnerAnswerKeepsItsVaryAndGainsThePolicyOne) {
    Response r = Response::text(200, "x");
    r.add_header("Vary", "accept-encoding");
    add_cors_headers(r, with_headers({{"Origin", "http://127.0.0.1:7878"}}));
    int vary = 0;
    // Counted by hand, since a lookup by name yields one value and could not show that both Vary
    // headers are present.
    for (const auto& h : r.headers) vary += header_name_equals(h.name, "Vary") ? 1 : 0;
    EXPECT_EQ(vary, 2);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://127.0.0.1:7878");
    EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value());
}

TEST(OriginCheck, RefusesForeignOriginsExceptOnPreflights) {
    EXPECT_TRUE(origin_refused(with_headers({{"Origin", "http://evil.example"}}, Method::Post)));
    // Browsers send the literal text "null" for opaque origins, and it is refused even on a GET. A
    // request without any Origin passes, as the last case shows.
    EXPECT_TRUE(origin_refused(with_headers({{"Origin", "null"}}, Method::Get)));
    EXPECT_FALSE(origin_refused(with_headers({{"Origin", "http://evil.example"}}, Method::Options)));
    EXPECT_FALSE(origin_refused(with_headers({{"Origin", "http://localhost:7878"}}, Method::Post)));
    EXPECT_FALSE(origin_refused(with_headers({}, Method::Post)));
}

}  // namespace
}  // namespace corvantide::api
