/*
 * Exercises the API server over real loopback sockets: request guards, routing, refusal texts,
 * framing, connection limits and time-outs. A test starts its own TestServer, connects to its port
 * with Client and compares the answer's status, headers and body, so no server state is carried
 * from one test to the next. Well-formed requests mostly go through Client::request, while broken,
 * partial or byte-exact ones go through send_raw. Expectations depend on whether the build embeds
 * the dashboard: page_status() picks 200 or 404, and tests that need one of the two cases skip
 * themselves otherwise. The last test runs serve_api directly, on an io_context of its own.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/use_future.hpp>

#include "service_harness.hpp"
#include "test_server.hpp"
#include "webui/dashboard_assets.hpp"

namespace corvantide::api {
namespace {

// The stored path of the dashboard's script or style sheet, or "" when the build holds none.
std::string stored_asset(std::string_view extension) {
    // The first match in table order wins. Table paths have no leading slash, so one is added to
    // make the result usable as a request target.
    for (const auto& a : webui::dashboard_assets()) {
        if (a.path.starts_with("assets/") && a.path.ends_with(extension)) return "/" + std::string(a.path);
    }
    return "";
}

// The index page stands for the whole dashboard: when it can be served, the tests expect the other
// dashboard paths to answer as well.
bool dashboard_built() { return webui::serve_dashboard_asset("index.html").has_value(); }

// Every dashboard path answers 200 with a built dashboard and the 404 build text without one.
int page_status() { return dashboard_built() ? 200 : 404; }

using boost::beast::http::verb;
using testing::Client;
using testing::TestServer;

// Compared as one exact string, so a change in the order or the letter case of the names fails the
// tests that use it.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

TEST(ApiServer, HostGuardOverTheWire) {
    TestServer server;
    struct Case {
        const char* host;
        int status;
    } cases[] = {{"127.0.0.1:7878", page_status()},
                 {"localhost:7878", page_status()},
                 {"[::1]:7878", page_status()},
                 {"evil.example:7878", 403},
                 {"LOCALHOST", 403},
                 {"127.0.0.2", 403}};
    Client client(server.port);
    for (const auto& c : cases) {
        auto reply = client.request(verb::get, "/", {{"Host", c.host}}, std::nullopt, false);
        EXPECT_EQ(reply.status, c.status) << c.host;
        // A host refusal must carry no Vary header, unlike the answers checked in the CORS test:
        // the guard replies without the headers that the CORS handling adds.
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "Host non autorisé (anti DNS-rebinding)");
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply.count("Vary"), 0);
        }
    }
    // A request with no Host header at all is sent as raw bytes. It must get the same 403 as a
    // wrong host, not pass as a local one.
    Client bare(server.port);
    bare.send_raw("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bare.read_reply().status, 403);
}

TEST(ApiServer, CorsPreflightVaryAndOriginRefusal) {
    TestServer server;
    Client client(server.port);
    // A preflight from an allowed origin on another port is answered with an empty 200. The origin
    // is echoed by name, while methods and headers are answered with a wildcard.
    auto pre = client.request(verb::options, "/api/config",
                              {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PUT"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(pre.header("Vary"), kVary);

    // A preflight from an unlisted origin still gets 200. The refusal lies in the missing
    // Access-Control-Allow-Origin, without which a browser does not go on to send the real
    // request.
    auto other = client.request(verb::options, "/api/config", {{"Origin", "http://localhost:3000"}});
    EXPECT_EQ(other.status, 200);
    EXPECT_FALSE(other.header("Access-Control-Allow-Origin"));

    // An ordinary request from the server's own origin gets the origin echoed and the Vary header,
    // but not Access-Control-Allow-Methods, which belongs to preflight answers.
    auto same = client.request(verb::get, "/", {{"Origin", "http://127.0.0.1:7878"}});
    EXPECT_EQ(same.status, page_status());
    EXPECT_EQ(same.header("Access-Control-Allow-Origin"), "http://127.0.0.1:7878");
    EXPECT_EQ(same.header("Vary"), kVary);
    EXPECT_FALSE(same.header("Access-Control-Allow-Methods"));

    // Real requests from a foreign origin are stopped with 403, whereas the preflight above was
    // merely left without permission. Both methods are tried because the refusal must not depend
    // on the verb.
    for (verb method : {verb::get, verb::post}) {
        auto foreign = client.request(method, "/api/sync/now", {{"Origin", "http://evil.example"}});
        EXPECT_EQ(foreign.status, 403);
        EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));
    }
}

TEST(ApiServer, MethodNotAllowedPendingRoutesAndHead) {
    TestServer server;
    Client client(server.port);
    // A known path with the wrong method gives 405 rather than the dashboard page that unknown
    // paths fall back to. HEAD is listed next to GET in Allow.
    auto post = client.request(verb::post, "/api/health");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET,HEAD");
    EXPECT_EQ(post.body, "");
    EXPECT_EQ(client.request(verb::put, "/api/deception").header("Allow"), "GET,HEAD,POST");

    // A route that answers 501 while its module has not landed, else one that answers 200.
    const auto pending_row = testing::pending_get_route();
    const std::string path = pending_row ? std::string(pending_row->path) : std::string("/api/health");
    const int status = pending_row ? 501 : 200;
    auto pending = client.request(verb::get, path);
    EXPECT_EQ(pending.status, status);
    // The 501 text names the route and its handler, so it can be built only from a pending row.
    if (pending_row) {
        EXPECT_EQ(pending.body, "Not implemented yet: GET " + path + " (" + std::string(pending_row->handler) + ")");
    }

    // HEAD must give the status and Content-Length of the matching GET but no body. The length is
    // compared with the GET made just before on the same path, so both have to produce a body of
    // the same size.
    auto head = client.request(verb::head, path);
    EXPECT_EQ(head.status, status);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(pending.body.size()));
    EXPECT_EQ(head.body, "");
    // The connection is still usable after a HEAD answer without a body.
    EXPECT_EQ(client.request(verb::get, "/favicon.svg").status, page_status());
}

TEST(ApiServer, QueryAndBodyRefusalsOnRealRoutes) {
    TestServer server;
    Client client(server.port);
    // A null body means that only the status is checked. The accepted rows mark the edges: "ip="
    // is present but empty, so it is not a missing field; "%2B5" decodes to "+5", which parses as
    // a number; and /api/commands does not refuse a limit that is both malformed and repeated.
    struct QueryCase {
        const char* target;
        int status;
        const char* body;
    } queries[] = {
        {"/api/connections?limit=abc", 400, "Failed to deserialize query string: invalid digit found in string"},
        {"/api/connections?raw=yes", 400,
         "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"/api/threats?offset=1&offset=2", 400, "Failed to deserialize query string: duplicate field `offset`"},
        {"/api/vpn/check", 400, "Failed to deserialize query string: missing field `ip`"},
        {"/api/abuseipdb/blacklist?limit=70000", 400,
         "Failed to deserialize query string: number too large to fit in target type"},
        {"/api/vpn/check?ip=", 200, nullptr},
        {"/api/commands?limit=x&limit=y", 200, nullptr},
        {"/api/connections?limit=%2B5", 200, nullptr},
    };
    for (const auto& q : queries) {
        auto reply = client.request(verb::get, q.target);
        EXPECT_EQ(reply.status, q.status) << q.target;
        if (q.body) {
            EXPECT_EQ(reply.body, q.body) << q.target;
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }

    // A JSON body without a Content-Type is refused with 415 on the header alone, although "{}" is
    // valid JSON.
    auto no_type = client.request(verb::post, "/api/deception", {}, std::string("{}"));
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(no_type.header("Content-Type"), "text/plain; charset=utf-8");

    // A refused body is left unread, so that connection is closed after the answer.
    Client second(server.port);
    auto accepted = second.request(verb::post, "/api/deception", {{"Content-Type", "application/json; charset=utf-8"}},
                                   std::string("{}"));
    // The content type passes; the body then reaches the reader, which finds it incomplete.
    EXPECT_EQ(accepted.status, 422);

    // 3 * 1024 * 1024 is 3145728 bytes, over the body limit. The body is all spaces, which is not
    // a JSON document, so the 413 also shows that the size is judged before the content is parsed.
    Client big(server.port);
    auto too_large = big.request(verb::post, "/api/whitelist", {{"Content-Type", "application/json"}},
                                 std::string(3 * 1024 * 1024, ' '));
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");

    // "zz" is not a hexadecimal chunk size, so the body cannot be framed. Raw bytes are needed to
    // send such a request. Only the prefix of the answer is compared, because the rest describes
    // the particular framing error.
    Client chunked(server.port);
    chunked.send_raw(
        "POST /api/whitelist HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
    auto bad_chunk = chunked.read_reply();
    EXPECT_EQ(bad_chunk.status, 400);
    EXPECT_TRUE(bad_chunk.body.starts_with("Failed to buffer the request body: ")) << bad_chunk.body;
}

TEST(ApiServer, TwoHostHeadersOverTheWireAreRefused) {
    TestServer server;
    // The second value is once foreign and once identical to the first. Both are refused, so a
    // repeated Host header is an error in itself, whatever the values say. The status is 400, not
    // the 403 of the host guard.
    for (const char* second : {"evil.com", "localhost"}) {
        Client client(server.port);
        client.send_raw(std::string("GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: ") + second + "\r\n\r\n");
        auto reply = client.read_reply();
        EXPECT_EQ(reply.status, 400) << second;
        EXPECT_EQ(reply.body, "En-tête Host en double");
    }
}

TEST(ApiServer, DashboardFallback) {
    if (!dashboard_built()) GTEST_SKIP() << "dashboard not built (no node/npm): the 404 path is tested in webui";
    TestServer server;
    Client client(server.port);
    const std::string script = stored_asset(".js");
    const std::string style = stored_asset(".css");
    // Both paths must exist before going on: with an empty script, the find below would return
    // npos and replace would throw.
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    std::string escaped = script;
    // The search starts at index 1 to skip the leading slash, so "/assets/x.js" becomes
    // "/assets%2Fx.js". The table below expects the index page for it, which means an escaped
    // slash does not match the stored asset.
    escaped.replace(escaped.find('/', 1), 1, "%2F");
    // Anything that is not a stored asset answers the index page with 200, whatever the method,
    // which lets addresses such as /alerts load the page. This covers unknown /api/ paths too.
    // Asset names are case-sensitive: /favicon.svg is the icon, /FAVICON.svg is the page. A query
    // string does not affect the lookup.
    struct Case {
        verb method;
        std::string target;
        const char* type;
    } cases[] = {
        {verb::get, "/", "text/html; charset=utf-8"},
        {verb::get, "//", "text/html; charset=utf-8"},
        {verb::get, "/alerts", "text/html; charset=utf-8"},
        {verb::get, "/index.html?x=1", "text/html; charset=utf-8"},
        {verb::get, "/FAVICON.svg", "text/html; charset=utf-8"},
        {verb::get, "/favicon.svg", "image/svg+xml"},
        {verb::get, script, "application/javascript"},
        {verb::get, style, "text/css; charset=utf-8"},
        {verb::get, escaped, "text/html; charset=utf-8"},
        {verb::post, "/anything", "text/html; charset=utf-8"},
        {verb::delete_, "/api/not-a-route", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto reply = client.request(c.method, c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
    }
    auto index = client.request(verb::get, "/");
    EXPECT_NE(index.body.find("<title>Corvantide — Network Intelligence</title>"), std::string::npos);
    EXPECT_NE(index.body.find("<div id=\"root\"></div>"), std::string::npos);
    // The page must refer to the script found in the asset table, so a page and assets from
    // different builds would fail here.
    EXPECT_NE(index.body.find(script), std::string::npos);
}

TEST(ApiServer, DashboardMissingAnswersTheBuildText) {
    if (dashboard_built()) GTEST_SKIP() << "dashboard built: the 404 path is tested on a table without it in webui";
    TestServer server;
    // An ordinary page path is used, not an asset, to show that the fallback itself gives the
    // explanation when there is no index page to serve.
    auto reply = Client(server.port).request(verb::get, "/dashboard");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, std::string(webui::kNoFrontendText));
}

TEST(ApiServer, MalformedHttpNeverStopsTheServer) {
    TestServer server;
    // The value alone is 200 * 1024 = 204800 bytes. The request is otherwise valid, so its size is
    // the only reason to refuse it.
    const std::string huge_header = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(200 * 1024, 'a') +
                                    "\r\n\r\n";
    // The entry with NUL bytes passes its length of 7 explicitly: built from a plain C string it
    // would end at the first NUL and nothing would be sent.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost: local",              // truncated header, then the client leaves
        huge_header,                                  // one header line far over the limit
        "BLAH\r\n\r\n",                               // not a request line
        "GET / HTTP/9.9\r\nHost: localhost\r\n\r\n",  // unknown version
        "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
        "POST /api/whitelist HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n{}",  // body cut off mid-chunk
        std::string("\0\0\0\0GET", 7),
    };
    for (const auto& bytes : cases) {
        Client client(server.port);
        client.send_raw(bytes);
        // Closing only the sending side tells the server that no more bytes will come, while its
        // answer can still be read. Without this, a server waiting for the rest of a truncated
        // request would keep read_to_end waiting as well.
        client.socket().shutdown(testing::tcp::socket::shutdown_send);
        const std::string answer = client.read_to_end();
        // Closing without an answer is acceptable for these inputs. If there is an answer, it must
        // be HTTP, and the failure message is cut to 80 characters.
        if (!answer.empty()) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 80);
        }
    }
    // The oversized header is sent again, this time without closing the sending side, to pin down
    // the exact status that the loop leaves open.
    Client huge(server.port);
    huge.send_raw(huge_header);
    EXPECT_EQ(huge.read_reply().status, 431);

    // A new connection with a normal request shows that the server still accepts and answers after
    // all the malformed input.
    Client after(server.port);
    EXPECT_EQ(after.request(verb::get, "/").status, page_status());
}

TEST(ApiServer, AnswerFramingOnTheWire) {
    if (!dashboard_built()) GTEST_SKIP() << "frames the stored icon; dashboard not built";
    TestServer server;
    // The expected body is taken from the server itself, so the test depends on the framing around
    // the icon and not on its contents.
    const std::string icon = Client(server.port).request(verb::get, "/favicon.svg").body;
    ASSERT_FALSE(icon.empty());
    const std::string length = std::to_string(icon.size());
    const std::string fields = "Content-Type: image/svg+xml\r\nVary: " + std::string(kVary) + "\r\n";
    // The heads are compared byte for byte, including header order: a GET has Connection before
    // Content-Length, a HEAD has them the other way round. The HEAD still announces the icon's
    // full length, and the HTTP/1.0 answer has no Connection header because closing is the default
    // there.
    struct Case {
        std::string request;
        std::string head;  // status line and headers, up to the empty line
        bool body;
    } cases[] = {
        {"GET /favicon.svg HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: " + length + "\r\n", true},
        {"HEAD /favicon.svg HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + length + "\r\nConnection: close\r\n", false},
        {"GET /favicon.svg HTTP/1.0\r\nHost: localhost\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: " + length + "\r\n", true},
        {"POST /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nVary: " + std::string(kVary) +
             "\r\nConnection: close\r\nContent-Length: 0\r\n",
         false},
    };
    for (const auto& c : cases) {
        Client client(server.port);
        client.send_raw(c.request);
        const std::string answer = client.read_to_end();  // each of these closes after its answer
        // The head ends with the line break of its last header, so one more makes the empty line
        // that separates it from the body.
        EXPECT_EQ(answer, c.head + "\r\n" + (c.body ? icon : std::string())) << c.request;
    }

    // HTTP/1.0 asking for keep-alive gets it, announced, and the connection serves a second request.
    Client old(server.port);
    old.send_raw("GET /favicon.svg HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    auto first = old.read_reply();
    EXPECT_EQ(first.header("Connection"), "keep-alive");
    EXPECT_EQ(first.body, icon);
    // The second request leaves out keep-alive. Its answer can arrive only if the connection
    // stayed open after the first one.
    old.send_raw("GET /favicon.svg HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(old.read_reply().body, icon);
}

TEST(ApiServer, ThousandIdleConnectionsDoNotStopAnswers) {
    TestServer server;
    constexpr int kIdle = 1000;
    // Each connection uses two descriptors here, so 1000 of them need 2000, and 64 more are kept
    // for everything else: 2064 in total. Below that the test would fail for lack of descriptors,
    // not because of the server.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both ends of every idle connection live in this process.
    if (limit.rlim_cur < 2 * kIdle + 64) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low";

    // This context is never run. It is only needed to construct the sockets, whose connect and
    // write calls are blocking.
    boost::asio::io_context io;
    const testing::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port);
    std::vector<testing::tcp::socket> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
        idle.emplace_back(io).connect(endpoint);
        // Some stop in the middle of a request's header, the others never send a byte.
        if (i % 2 == 0)
            boost::asio::write(idle.back(), boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: loc")));
    }
    // With 500 half-sent heads and 500 silent connections still open, a new client must get its
    // answers.
    Client client(server.port);
    EXPECT_EQ(client.request(verb::get, "/").status, page_status());
    EXPECT_EQ(client.request(verb::get, "/favicon.svg").status, page_status());
}

// Waits until the server closes the connection (true) or `limit` passes (false), discarding what it
// sends; `took` gets the time until the close.
bool closed_by_server(Client& client, std::chrono::milliseconds limit, std::chrono::steady_clock::duration* took) {
    // The clock starts at this call, not when the client last sent or received something, so the
    // measured time can be a little shorter than the server's own wait.
    const auto start = std::chrono::steady_clock::now();
    timeval tv{};
    // The limit is split into whole seconds and the remaining microseconds: 1500 ms becomes 1 s
    // and 500000 µs.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, 4096> sink;
    boost::system::error_code ec;
    while (!ec) client.socket().read_some(boost::asio::buffer(sink), ec);
    if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
    // A reset counts as a close too: TCP may send one instead of an orderly end when the server
    // closes with received bytes still unread. Other errors give false.
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

// Slowloris: clients that open connections and never finish a head held every descriptor until a
// normal request could not be accepted. Past the cap, the longest waits are closed to make room.
TEST(ApiServer, SlowlorisPastTheCapThenANormalRequestIsAnswered) {
    constexpr std::size_t kCap = 16;
    ServerOptions options;
    options.max_connections = kCap;
    TestServer server(nullptr, options);
    // The clients are kept in the vector so that their sockets stay open. A client destroyed
    // inside the loop would free its place by itself and the cap would not be tested.
    std::vector<std::unique_ptr<Client>> slow;
    // 4 * 16 = 64 connections are opened against a cap of 16. Half of them send a partial head and
    // half send nothing, so both kinds of waiting must give way.
    for (std::size_t i = 0; i < 4 * kCap; ++i) {
        slow.push_back(std::make_unique<Client>(server.port));
        if (i % 2 == 0) slow.back()->send_raw("GET / HTTP/1.1\r\nHost: loc");
    }
    Client client(server.port);
    EXPECT_EQ(client.request(verb::get, "/").status, page_status());
    EXPECT_EQ(client.request(verb::get, "/favicon.svg").status, page_status());
    // The first to arrive waited longest and is gone; the server, not the head time-out, closed it.
    EXPECT_TRUE(closed_by_server(*slow.front(), std::chrono::milliseconds(10000), nullptr));
}

// Each stall is closed by its own time-out: the others are set long, so that only the one under test
// can end the connection.
TEST(ApiServer, StalledConnectionsCloseAtTheirTimeout) {
    using namespace std::chrono_literals;
    // The close must take at least 300 - 50 = 250 ms as measured, which rules out a server that
    // simply drops the connection at once.
    constexpr auto kShort = 300ms;
    constexpr auto kLong = 60000ms;
    const std::string head = "GET /favicon.svg HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The head time-out also covers a new connection that has sent nothing; the idle one applies
    // only after an answer. Once bytes of a next request arrive, the head time-out takes over
    // again. The slow body promises 20 bytes and sends 5, so the server is left waiting for 15.
    struct Case {
        std::string name;
        ConnectionTimeouts timeouts;
        std::string sent;
        bool answer_first;  // a complete request is answered before the stall
    } cases[] = {
        {"head never completes", {.head = kShort, .body = kLong, .idle = kLong}, "GET / HTTP/1.1\r\nHost: loc", false},
        {"nothing sent", {.head = kShort, .body = kLong, .idle = kLong}, "", false},
        {"idle keep-alive", {.head = kLong, .body = kLong, .idle = kShort}, head, true},
        {"next head never completes",
         {.head = kShort, .body = kLong, .idle = kLong},
         head + "GET / HTTP/1.1\r\n",
         true},
        {"slow body",
         {.head = kLong, .body = kShort, .idle = kLong},
         "POST /api/whitelist HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: 20\r\n\r\n{\"ip\"",
         false},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.timeouts = c.timeouts;
        // The time-outs are given when the server starts, so each case needs a server of its own.
        TestServer server(nullptr, options);
        Client client(server.port);
        if (!c.sent.empty()) client.send_raw(c.sent);
        // The answer is read first so that the stall measured below is the one after it, and to
        // prove that the connection was working until then.
        if (c.answer_first) {
            EXPECT_EQ(client.read_reply().status, page_status()) << c.name;
        }
        std::chrono::steady_clock::duration took{};
        EXPECT_TRUE(closed_by_server(client, 10000ms, &took)) << c.name;
        EXPECT_GE(took, kShort - 50ms) << c.name;  // not before its time-out (less the reply's own wait)
    }
}

TEST(ApiServer, BindFailureIsTheResult) {
    // The first server holds the port for the whole test, so the second attempt to bind it must
    // fail.
    TestServer first;
    boost::asio::io_context io;
    ServerOptions options;
    options.port = first.port;
    auto future = boost::asio::co_spawn(io, serve_api(state::AppState{}, testing::dashboard_fallback(), options),
                                        boost::asio::use_future);
    // Runs the coroutine on this thread until it ends, so the future is ready afterwards. An
    // exception would be rethrown by get(); the checks below expect a returned error instead,
    // whose message names the port.
    io.run();
    auto status = future.get();
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().message().find(std::to_string(first.port)), std::string::npos);
}

}  // namespace
}  // namespace corvantide::api
