#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/beast/websocket.hpp>

#include "api/websocket.hpp"
#include "service_harness.hpp"
#include "support/heap.hpp"
#include "support/wait.hpp"
#include "test_server.hpp"

namespace corvantide::api {
namespace {

namespace bws = boost::beast::websocket;
using boost::beast::http::verb;
using testing::Client;
using testing::TestServer;

models::WsEvent history(std::uint64_t up) {
    return models::WsEvent(models::HistoryPointEvent{up, 0, core::SysNanos{}});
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
        EXPECT_TRUE(
            test::wait_until([&] { return server.events.receiver_count() > before; }, std::chrono::seconds(10)));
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

// Reads what the server had written until the stream ends: it must end without a close handshake.
void expect_ended_without_close(WsClient& client) {
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    while (!ec) client.ws.read(b, ec), b.clear();
    EXPECT_NE(ec, bws::error::closed) << "no close handshake: the connection is just ended";
}

TEST(LiveFeed, UpgradeRefusalsInOrder) {
    TestServer server;
    const std::vector<std::pair<std::string, std::string>> full{{"Connection", "keep-alive, Upgrade"},
                                                                {"Upgrade", "WebSocket"},
                                                                {"Sec-WebSocket-Version", "13"},
                                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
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
                                      {{"Host", "localhost"},
                                       {"Connection", "Upgrade"},
                                       {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Version", "13"},
                                       {"Sec-WebSocket-Key", "x"}});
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

// A lag the once-a-second gate held back was logged only when a later event or lag came: after the
// last burst of a busy moment it was never logged. Two bursts, then silence: every missed event is
// told of, in at most two lines when the bursts come inside one second, and one more for each second
// they take on a loaded machine (where one burst can lag more than once).
TEST(LiveFeed, LagHeldBackByTheGateIsLoggedWhenTheGateOpens) {
    TestServer server;
    WsClient slow(server, 4096);
    ::testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    constexpr std::uint64_t kRound = 2000;
    std::uint64_t published = 0, taken = 0;
    for (int round = 0; round < 2; ++round) {
        // The big event holds the send task in its write while the round is published past the channel.
        models::NewConnectionEvent big{};
        big.process = std::string(4 * 1024 * 1024, 'p');
        server.events.send(models::WsEvent(big));
        ++published;
        for (std::uint64_t i = 1; i <= kRound; ++i) server.events.send(history(++published));
        for (std::uint64_t up = 0; up != published;) {
            const std::string text = slow.read();
            ++taken;
            if (text.starts_with(R"({"type":"history_point")")) up = std::stoull(text.substr(text.find("\"up\":") + 5));
        }
    }
    const auto bursts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    std::uint64_t reported = 0;
    std::size_t lines = 0;
    std::string out;
    const bool told = test::wait_until(
        [&] {
            out += ::testing::internal::GetCapturedStdout();
            ::testing::internal::CaptureStdout();
            reported = 0;
            lines = 0;
            for (std::size_t at = out.find("WS lagged "); at != std::string::npos;
                 at = out.find("WS lagged ", at + 1)) {
                reported += std::stoull(out.substr(at + 10));
                ++lines;
            }
            return reported >= published - taken;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    out += ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(told) << "missed " << published - taken << ", logged " << reported << "\n" << out.substr(0, 2000);
    EXPECT_EQ(reported, published - taken);
    // The gate lets one line through a second while the bursts run, and the held-back rest once after.
    EXPECT_LE(lines, 2u + static_cast<std::size_t>(bursts.count())) << out.substr(0, 2000);
}

// A client that stops reading once held its session's send task in a write that never ended: the
// session, its connection and its place among the API's connections stayed as long as the client did.
TEST(LiveFeed, ClientThatStopsReadingIsClosedAndOthersKeepReceiving) {
    ServerOptions options;
    options.timeouts.feed_write = std::chrono::milliseconds(300);
    TestServer server(nullptr, options);
    WsClient reader(server);
    WsClient stalled(server, 4096);  // upgraded, then never read
    ASSERT_EQ(server.events.receiver_count(), 2u);

    // Large events fill the stalled client's buffers within a few; the reader takes each one.
    models::NewConnectionEvent big{};
    big.process = std::string(256 * 1024, 'p');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::uint64_t sent = 0;
    while (server.events.receiver_count() == 2 && std::chrono::steady_clock::now() < deadline) {
        server.events.send(models::WsEvent(big));
        ++sent;
        EXPECT_TRUE(reader.read().starts_with(R"({"type":"NewConnection")"));
    }
    ASSERT_EQ(server.events.receiver_count(), 1u) << "the stalled client is still served after " << sent << " events";

    // Its connection is closed: what the server had written is followed by the end of the stream.
    expect_ended_without_close(stalled);

    server.events.send(history(1));
    EXPECT_TRUE(reader.read().starts_with(R"({"type":"history_point","data":{"up":1,)"));
}

// Seconds since midnight of a log line's leading time ("2026-01-02T03:04:05.678Z ...").
double line_seconds(std::string_view line) {
    const auto t = line.find('T');
    if (t == std::string_view::npos || line.size() < t + 9) return -1;
    const std::string clock(line.substr(t + 1, line.find('Z') - t - 1));
    return std::stoi(clock.substr(0, 2)) * 3600.0 + std::stoi(clock.substr(3, 2)) * 60.0 + std::stod(clock.substr(6));
}

// A burst far past the channel's size with three clients: one that reads everything, one that reads
// a little at a time through a small receive buffer, one that never reads. The slow one falls behind
// again and again, so its lag is logged, but at most once a second; the one that never reads is
// closed once its write has stalled; what the server holds for them stays within the channel.
TEST(LiveFeed, BurstPastTheChannelWithSlowAndStalledClients) {
    ServerOptions options;
    options.timeouts.feed_write = std::chrono::milliseconds(1500);
    TestServer server(nullptr, options);
    WsClient normal(server);
    WsClient stalled(server, 4096);  // upgraded, then never read
    WsClient slow(server, 16384);
    ASSERT_EQ(server.events.receiver_count(), 3u);
    auto& slow_socket = slow.ws.next_layer();
    slow_socket.non_blocking(true);

    // Each round stays under the channel's 1024 events, and the normal client takes all of a round
    // before the next is published: it must never lag. The slow client's 16 KiB every 100 ms is far
    // less than a round's 300 KiB, so its buffers are full within a round.
    constexpr std::uint64_t kRound = 256;
    const std::string padding(1024, 'c');
    const auto burst = std::chrono::milliseconds(4000);
    constexpr std::uint64_t kLeastBytes = 16u << 20;  // the channel holds about 1.3 MB of these
    const std::size_t heap_before = test::heap_in_use();
    std::size_t heap_most = heap_before;
    std::uint64_t published = 0, published_bytes = 0;
    bool normal_in_order = true;
    // The slow client reads at a pace of its own, 16 KiB every 100 ms on its own thread, however long
    // the rounds below take on a loaded machine or under a sanitizer: its writes keep moving, only
    // the stalled client's stop.
    std::array<char, 16384> slow_buffer;
    std::atomic<std::size_t> slow_taken = 0;
    // Stopped after the burst; its destructor stops it however the test leaves this scope.
    std::jthread slow_reader([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any pace;
        std::unique_lock lock(m);
        while (!pace.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; }) &&
               !stop.stop_requested()) {
            boost::beast::error_code ec;
            slow_taken += slow_socket.read_some(boost::asio::buffer(slow_buffer), ec);
        }
    });

    ::testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    while ((std::chrono::steady_clock::now() - started < burst || published_bytes < kLeastBytes) &&
           published < 200'000) {
        for (std::uint64_t i = 0; i < kRound; ++i) {
            models::NewConnectionEvent event{};
            event.command_line = padding;
            event.bytes_sent = ++published;
            published_bytes += padding.size();
            server.events.send(models::WsEvent(std::move(event)));
        }
        for (std::uint64_t expected = published - kRound + 1; expected <= published && normal_in_order; ++expected) {
            const std::string text = normal.read();
            const auto at = text.find("\"bytes_sent\":");
            normal_in_order = at != std::string::npos && std::stoull(text.substr(at + 13)) == expected;
        }
        if (!normal_in_order) break;
        heap_most = std::max(heap_most, test::heap_in_use());
    }
    const double burst_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string out = ::testing::internal::GetCapturedStdout();
    slow_reader.request_stop();
    slow_reader.join();

    EXPECT_TRUE(normal_in_order) << "the normal client missed or reordered an event before " << published;
    // The stalled client's write took no byte for the time-out: its session ended, the others go on.
    EXPECT_EQ(server.events.receiver_count(), 2u);
    EXPECT_GT(slow_taken.load(), 0u);

    std::vector<double> lag_times;
    std::uint64_t lag_reported = 0;
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + at, end - at);
        const auto message = line.find("corvantide_agent::api::websocket: WS lagged ");
        if (message == std::string_view::npos) continue;
        EXPECT_NE(line.find(" WARN "), std::string_view::npos) << line;
        lag_times.push_back(line_seconds(line));
        lag_reported += std::stoull(std::string(line.substr(message + 44)));
    }
    // The slow client lagged through the whole burst: a line at the start and about one a second
    // after, each with the count missed since the one before.
    EXPECT_GE(lag_times.size(), 2u) << out.substr(0, 4000);
    EXPECT_LE(lag_times.size(), static_cast<std::size_t>(burst_seconds) + 1) << out.substr(0, 4000);
    for (std::size_t i = 1; i < lag_times.size(); ++i) {
        // The line's time is read just after the gate lets it through; a little slack for that.
        EXPECT_GE(lag_times[i] - lag_times[i - 1], 0.95) << "lines " << i - 1 << " and " << i;
    }
    EXPECT_GT(lag_reported, 1024u);
    EXPECT_LT(lag_reported, published);

    // The server keeps no queue per client: the slow and the stalled client cost it the channel's
    // 1024 events at most, not the burst.
    EXPECT_GE(published_bytes, kLeastBytes) << "the burst is too small to tell";
    EXPECT_LT(heap_most - heap_before, 8u << 20) << "the heap grew by " << ((heap_most - heap_before) >> 20)
                                                 << " MB during a burst of " << (published_bytes >> 20) << " MB";

    // The stalled client's connection is closed: what the server had written, then the end of the stream.
    expect_ended_without_close(stalled);
    slow_socket.non_blocking(false);
}

// A WebSocket client at the byte level, to see exactly what the server puts on the wire.
class RawWs {
public:
    struct Frame {
        std::uint8_t opcode = 0;
        std::string payload;
    };

    explicit RawWs(TestServer& server) : events_(server.events), client_(server.port) {
        // Every wait below ends well inside the test's own time-out even if the server went silent.
        timeval tv{.tv_sec = 20, .tv_usec = 0};
        setsockopt(client_.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Sends the upgrade and returns the answer's head, up to and including its blank line.
    std::string upgrade(const std::vector<std::string>& headers) {
        const std::size_t before = events_.receiver_count();
        std::string req = "GET /ws HTTP/1.1\r\nHost: localhost:7878\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        client_.send_raw(req + "\r\n");
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && read_exact(&c, 1)) head += c;
        if (head.starts_with("HTTP/1.1 101")) {
            EXPECT_TRUE(test::wait_until([&] { return events_.receiver_count() > before; }, std::chrono::seconds(10)))
                << "the session never subscribed";
            subscribed_ = events_.receiver_count();
        }
        return head;
    }
    std::string upgrade() {
        return upgrade({"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
    }

    // One client frame; `length` announces a size other than the payload's (its bytes may follow later).
    static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                             std::optional<std::uint64_t> length = std::nullopt) {
        const std::uint64_t n = length.value_or(payload.size());
        std::string out;
        out += static_cast<char>((fin ? 0x80 : 0) | opcode);
        const char mask_bit = masked ? static_cast<char>(0x80) : 0;
        if (n < 126) {
            out += static_cast<char>(mask_bit | static_cast<char>(n));
        } else if (n <= 0xFFFF) {
            out += static_cast<char>(mask_bit | 126);
            for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
        } else {
            out += static_cast<char>(mask_bit | 127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
        }
        if (masked) out.append(4, '\0');  // a zero key leaves the payload as it stands
        out += payload;
        return out;
    }

    void send(std::string_view bytes) { client_.send_raw(bytes); }

    // The next server frame, or nothing once the server has closed the connection.
    std::optional<Frame> read_frame() {
        std::uint8_t head[2];
        if (!read_exact(head, 2)) return std::nullopt;
        std::uint64_t n = head[1] & 0x7F;
        const int extended = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (extended > 0) {
            std::uint8_t ext[8];
            if (!read_exact(ext, extended)) return std::nullopt;
            n = 0;
            for (int i = 0; i < extended; ++i) n = (n << 8) | ext[i];
        }
        Frame f{static_cast<std::uint8_t>(head[0] & 0x0F), std::string(n, '\0')};
        if (n > 0 && !read_exact(f.payload.data(), n)) return std::nullopt;
        return f;
    }

    // Publishes events until the server closes the connection or sends something other than an
    // event; the frames other than events, in order. A session whose receive side ended stays
    // subscribed until its next send, which is then refused.
    std::vector<Frame> until_closed() {
        std::vector<Frame> others;
        for (std::uint64_t i = 0; i < 10000; ++i) {
            events_.send(history(i));
            auto f = read_frame();
            if (!f) {
                // The next client's upgrade counts the sessions subscribed before it, so this one must
                // be gone by then. A session that failed the connection waits for the client to close
                // its side before it ends.
                boost::system::error_code ignored;
                client_.socket().close(ignored);
                EXPECT_TRUE(test::wait_until(
                    [&] {
                        if (events_.receiver_count() < subscribed_) return true;
                        events_.send(models::WsEvent(models::HeartbeatEvent{}));
                        return false;
                    },
                    std::chrono::seconds(10)))
                    << "the closed session stayed subscribed";
                return others;
            }
            if (f->opcode != 0x1) {
                others.push_back(std::move(*f));
                return others;
            }
        }
        ADD_FAILURE() << "the connection stayed open";
        return others;
    }

private:
    bool read_exact(void* into, std::size_t n) {
        boost::system::error_code ec;
        boost::asio::read(client_.socket(), boost::asio::buffer(into, n), ec);
        return !ec;
    }

    models::EventSender& events_;
    Client client_;
    std::size_t subscribed_ = 0;  // sessions subscribed once this one was
};

bool has_header(const std::string& head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = std::string_view(head).substr(at + 2);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            boost::beast::iequals(line.substr(0, name.size()), name)) {
            return true;
        }
    }
    return false;
}

// The switch is answered by the feed itself: the layer below used to add a header naming the library,
// and refused a Connection value or a key that the upgrade checks let through.
TEST(LiveFeed, SwitchAnswerOnTheWire) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string accept;
    } cases[] = {
        {"the RFC's sample key",
         {"Connection: keep-alive, Upgrade", "Upgrade: WebSocket", "Sec-WebSocket-Version: 13",
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol: chat, superchat"},
         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"upgrade inside a longer word",
         {"Connection: upgraded", "Upgrade: websocket", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: x"},
         "JVxkmtKFjDcI/Pm/AGPEKSN6wT8="},
        {"a key longer than a nonce",
         {"Connection: upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
          "Sec-WebSocket-Key: " + std::string(40, 'k')},
         "GVvUU5IihR2eT0KQ2Ib+uuN3v3c="},
    };
    for (const auto& c : cases) {
        // A server per case: the previous client's session stays subscribed until its next send.
        TestServer server;
        RawWs ws(server);
        const std::string head = ws.upgrade(c.headers);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << c.name << "\n" << head;
        EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: " + c.accept + "\r\n"), std::string::npos) << c.name << head;
        EXPECT_NE(head.find("\r\nConnection: upgrade\r\n"), std::string::npos) << c.name;
        EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << c.name;
        for (const char* absent : {"Server", "Sec-WebSocket-Protocol", "Content-Length"}) {
            EXPECT_FALSE(has_header(head, absent)) << c.name << ": " << absent << "\n" << head;
        }
        // The switch is real: the session delivers and answers pings.
        server.events.send(history(7));
        auto event = ws.read_frame();
        ASSERT_TRUE(event) << c.name;
        EXPECT_EQ(event->opcode, 0x1);
        EXPECT_TRUE(event->payload.starts_with(R"({"type":"history_point","data":{"up":7,)")) << c.name;
    }
}

// A faulty client used to get a close frame with an error code from the WebSocket layer; its receive
// side now ends without a word, and the connection closes at the session's next send. A frame over
// 16 MiB was not refused at all while its message stayed under 64 MiB.
TEST(LiveFeed, ReadFaultsEndTheClientSilently) {
    TestServer server;
    constexpr std::uint64_t kFrameLimit = 16u * 1024 * 1024;
    const std::string full_frame(kFrameLimit, 'a');
    std::string over_message;
    for (int i = 0; i < 4; ++i) over_message += RawWs::frame(i == 0 ? 0x2 : 0x0, full_frame, false);
    over_message += RawWs::frame(0x0, "b");
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {
        {"a frame one byte over 16 MiB, announced", RawWs::frame(0x2, "", true, true, kFrameLimit + 1)},
        {"a frame claiming 2^63 bytes", RawWs::frame(0x2, "", true, true, std::uint64_t{1} << 63)},
        {"a message over 64 MiB in frames of 16 MiB", over_message},
        {"an unmasked frame", RawWs::frame(0x1, "hi", true, false)},
        {"text that is not UTF-8", RawWs::frame(0x1, "\xff\xfe")},
        {"a reserved opcode", RawWs::frame(0x3, "x")},
    };
    for (const auto& c : cases) {
        RawWs ws(server);
        ASSERT_TRUE(ws.upgrade().starts_with("HTTP/1.1 101")) << c.name;
        ws.send(c.sent);
        const auto others = ws.until_closed();
        EXPECT_TRUE(others.empty()) << c.name << ": opcode " << int(others.empty() ? 0 : others.front().opcode);
    }
}

TEST(LiveFeed, FramesUpToTheLimitAndTheCloseHandshakeAreServed) {
    TestServer server;
    {
        RawWs ws(server);
        ASSERT_TRUE(ws.upgrade().starts_with("HTTP/1.1 101"));
        ws.send(RawWs::frame(0x2, std::string(16u * 1024 * 1024, 'a')));
        ws.send(RawWs::frame(0x9, "still here"));
        auto pong = ws.read_frame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 0xA);
        EXPECT_EQ(pong->payload, "still here");
    }
    {
        // A client's own close is answered with its code, as the protocol has it.
        RawWs ws(server);
        ASSERT_TRUE(ws.upgrade().starts_with("HTTP/1.1 101"));
        ws.send(RawWs::frame(0x8, std::string("\x03\xea", 2)));
        auto answer = ws.read_frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, 0x8);
        EXPECT_EQ(answer->payload, std::string("\x03\xea", 2));
        EXPECT_FALSE(ws.read_frame());
    }
}

}  // namespace
}  // namespace corvantide::api
