#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include "api/websocket.hpp"
#include "service_harness.hpp"
#include "test_server.hpp"

namespace corvantide::api {
namespace {

namespace bws = boost::beast::websocket;
using testing::Client;
using testing::TestServer;
using boost::beast::http::verb;

models::WsEvent history(std::uint64_t up) {
    return models::WsEvent(models::HistoryPointEvent{up, 0, models::EventTime{}});
}

struct WsClient {
    WsClient(TestServer& server, std::optional<int> receive_buffer = std::nullopt) : ws(io) {
        const std::size_t before = server.events.receiver_count();
        auto& socket = ws.next_layer();
        socket.open(testing::tcp::v4());
        if (receive_buffer) socket.set_option(boost::asio::socket_base::receive_buffer_size(*receive_buffer));
        socket.connect(testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port));
        ws.read_message_max(0);
        ws.handshake("127.0.0.1:7878", "/ws");
        // The session subscribes right after the switch; events published before that are not its.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.events.receiver_count() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(server.events.receiver_count(), before);
    }
    ~WsClient() {
        boost::beast::error_code ec;
        ws.close(bws::close_code::normal, ec);
    }
    std::string read() {
        boost::beast::flat_buffer b;
        ws.read(b);
        EXPECT_TRUE(ws.got_text());
        return boost::beast::buffers_to_string(b.data());
    }
    boost::asio::io_context io;
    bws::stream<testing::tcp::socket> ws;
};

TEST(LiveFeed, UpgradeRefusalsInOrder) {
    TestServer server;
    const std::vector<std::pair<std::string, std::string>> full{
        {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"},
        {"Sec-WebSocket-Version", "13"},       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto without = [&](std::string_view name) {
        auto h = full;
        std::erase_if(h, [&](const auto& p) { return p.first == name; });
        return h;
    };
    struct Case {
        verb method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    } cases[] = {
        {verb::get, {}, 400, "Connection header did not include 'upgrade'"},
        {verb::post, full, 405, ""},  // 405 comes from the router: /ws is registered for GET only
        {verb::get, without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
        {verb::get, without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
    };
    for (auto& c : cases) {
        Client client(server.port);
        auto reply = client.request(c.method, "/ws", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.body);
    }
    auto old_version = full;
    old_version[2].second = "8";
    Client client(server.port);
    auto reply = client.request(verb::get, "/ws", old_version);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "`Sec-WebSocket-Version` header did not include '13'");

    Client head(server.port);
    EXPECT_EQ(head.request(verb::head, "/ws", full).status, 405);

    auto foreign = full;
    foreign.emplace_back("Origin", "http://evil.example");
    Client refused(server.port);
    EXPECT_EQ(refused.request(verb::get, "/ws", foreign).status, 403);
}

TEST(LiveFeed, UpgradeWithoutAConnectionToHandOverIs426) {
    ApiService service(state::AppState{}, build_router(), [](const Request&) { return Response::empty(404); });
    Request r = testing::make_request(Method::Get, "/ws",
                                      {{"Host", "localhost"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "x"}});
    EXPECT_FALSE(api::websocket::check_upgrade(r).has_value());
    testing::FakeBody body("");
    Response answer = testing::run(service, r, body, nullptr);
    EXPECT_EQ(answer.status, 426);
    EXPECT_EQ(answer.body, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST(LiveFeed, ClientsReceiveEventsPublishedAfterTheyJoined) {
    TestServer server;
    server.events.send(history(1));  // nobody listens: lost
    WsClient a(server);
    WsClient b(server);
    EXPECT_EQ(server.events.receiver_count(), 2u);
    server.events.send(history(2));
    server.events.send(history(3));
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(c->read(), R"({"type":"history_point","data":{"up":2,"down":0,"ts":"1970-01-01T00:00:00Z"}})");
        EXPECT_TRUE(c->read().starts_with(R"({"type":"history_point","data":{"up":3,)"));
    }
}

TEST(LiveFeed, SlowClientSkipsLostEventsAndGoesOn) {
    TestServer server;
    WsClient slow(server, 4096);
    // One event far larger than the socket buffers holds the send task in its write while the rest
    // is published, so the receiver falls more than the channel's 1024 events behind.
    models::NewConnectionEvent big{};
    big.process = std::string(24 * 1024 * 1024, 'p');
    server.events.send(models::WsEvent(big));
    constexpr std::uint64_t kPublished = 3000;
    for (std::uint64_t i = 1; i <= kPublished; ++i) server.events.send(history(i));

    std::vector<std::uint64_t> seen;
    while (seen.empty() || seen.back() != kPublished) {
        const std::string text = slow.read();
        if (text.starts_with(R"({"type":"NewConnection")")) continue;
        const auto at = text.find("\"up\":") + 5;
        seen.push_back(std::stoull(text.substr(at)));
    }
    // At least one lag: either the big event was taken and blocked the task past the channel's size,
    // or the task came late and lost it. Under load the task may lag more than once; what it delivers
    // is always in publishing order, each event once.
    EXPECT_LT(seen.size(), kPublished);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

    server.events.send(history(kPublished + 1));
    EXPECT_TRUE(slow.read().starts_with(R"({"type":"history_point","data":{"up":3001,)"));
}

}  // namespace
}  // namespace corvantide::api
