/*
 * Sends webhook requests to local receivers and checks both the outcome reported and what arrived.
 * Two receivers are used: RawReceiver keeps the bytes of one request, for checks of header order,
 * while FakeHttpServer answers by path and counts requests. The cases cover delivery, statuses
 * outside 2xx, URLs and headers refused before sending, and the two ways to end a request that
 * gets no answer: a time-out and a stop flag. The last test checks the shortened form of a URL
 * meant for the log.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "models/threat_alert.hpp"
#include "notification/notification_test_util.hpp"
#include "notification/webhook.hpp"

namespace corvantide::notification {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
namespace asio = boost::asio;
using asio::ip::tcp;

// The time-out must be positive, because build gives no client for zero or less and its result is
// dereferenced unchecked.
WebhookClient client_of(std::chrono::milliseconds timeout) { return *WebhookClient::build(timeout); }

// Accepts one connection, keeps the request's bytes as sent and answers 200: the header order on
// the wire, which a parsing server would regroup by name.
class RawReceiver {
public:
    // Port 0 lets the system choose a free port. The acceptor listens before the thread starts, so
    // url() is valid at once and an early connection waits in the backlog.
    RawReceiver() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            std::string data;
            char chunk[65536];
            boost::system::error_code ec;
            // npos means "not known yet" for both; they are set together once the blank line after
            // the headers has arrived.
            std::size_t body_length = std::string::npos, head_end = std::string::npos;
            while (!ec) {
                const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
                data.append(chunk, n);
                // Searches all the data so far, not just the new chunk, so a blank line split
                // between two reads is still found.
                if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                    // A header that is missing, or a match that lies in the body, is not before
                    // head_end and counts as length 0. The 16 skips "Content-Length: ", and stoul
                    // stops at the line break after the digits.
                    const auto at = data.find("Content-Length: ");
                    body_length = at < head_end ? std::stoul(data.substr(at + 16)) : 0;
                }
                // The 4 is the blank line's "\r\n\r\n". With head_end at 120 and a body of 300
                // bytes, the request is complete at 424 bytes.
                if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
            }
            asio::write(
                socket,
                asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
                ec);
            raw_ = std::move(data);
        });
    }
    // A std::thread destroyed while joinable ends the program. After take() it is no longer
    // joinable and the join is skipped. The thread waits in accept, so a test must send its
    // request before the receiver goes out of scope.
    ~RawReceiver() {
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/hook", acceptor_.local_endpoint().port()); }
    // Call once, after the request: the join makes raw_ complete and readable without a lock, and
    // a second join would throw.
    std::string take() {
        thread_.join();
        return raw_;
    }

private:
    // Must stay ahead of acceptor_: members are built in this order, and the acceptor needs the
    // context.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::string raw_;
};

TEST(Webhook, PostsTheCompactBodyWithContentTypeThenTheUserHeadersInOrder) {
    RawReceiver receiver;
    const std::string body = models::serialize(testing::sample_alert());
    // Each pair tests something of its own: an ordinary value, an empty one, a name the client
    // already sends itself, and a tab, the control character a value may hold.
    const HeaderPairs headers{
        {"Authorization", "Bearer t0ken"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}, {"X-Tab", "a\tb"}};
    auto outcome = post_webhook(client_of(5s), receiver.url(), headers, body);
    ASSERT_EQ(outcome.kind, WebhookOutcome::Kind::Delivered) << outcome.error;
    EXPECT_EQ(outcome.status, 200);

    const std::string raw = receiver.take();
    EXPECT_TRUE(raw.starts_with("POST /hook HTTP/1.1\r\n")) << raw.substr(0, 200);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body));
    EXPECT_EQ(
        body,
        R"({"alert_id":"10.0.0.9-22-1741944601","timestamp":"2025-03-14T09:30:01+00:00","severity":"critical",)"
        R"("category":"port_scan","threat_name":null,"src_ip":"10.0.0.5","dst_ip":"10.0.0.9","dst_port":22,)"
        R"("protocol":"TCP","process":"sshd","anomaly_score":90,"country_code":null,"is_vpn":false,"vpn_provider":null})");
    // Ours first, the user's after it in their order; a repeated name is a further value.
    const std::string expected =
        "\r\nContent-Type: application/json\r\nAuthorization: Bearer t0ken\r\nX-Empty:\r\n"
        "Content-Type: text/plain\r\nX-Tab: a\tb\r\n";
    // Searching for the block as one string checks the order too, and that no other header stands
    // between these.
    EXPECT_NE(raw.find(expected), std::string::npos) << raw.substr(0, raw.find("\r\n\r\n"));
    // With "Expect: 100-continue" a client holds back the body until told to go on, and this
    // receiver says nothing before it has the whole body.
    EXPECT_EQ(raw.find("Expect:"), std::string::npos);
}

TEST(Webhook, StatusOutside2xxIsReportedAndRedirectsAreNotFollowed) {
    FakeHttpServer server;
    server.set("/gone", FakeResponse::with_status(404, "nope"));
    FakeResponse redirect = FakeResponse::with_status(302);
    redirect.headers = {{"Location", server.url("/elsewhere")}};
    server.set("/moved", redirect);
    // The target would answer 200, so a followed redirect would show up as Delivered and as a
    // count of 1.
    server.set("/elsewhere", FakeResponse::ok(""));

    auto gone = post_webhook(client_of(5s), server.url("/gone"), {}, "{}");
    EXPECT_EQ(gone.kind, WebhookOutcome::Kind::Status);
    EXPECT_EQ(gone.status, 404);
    auto moved = post_webhook(client_of(5s), server.url("/moved"), {{"Authorization", "secret"}}, "{}");
    EXPECT_EQ(moved.kind, WebhookOutcome::Kind::Status);
    EXPECT_EQ(moved.status, 302);
    // The secret header never travels to the redirect's target.
    EXPECT_EQ(server.count("/elsewhere"), 0u);
}

TEST(Webhook, RefusedBeforeAnyRequest) {
    FakeHttpServer server;
    server.set("/hook", FakeResponse::ok(""));
    struct Case {
        const char* name;
        std::string url;
        HeaderPairs headers;
    };
    // The first five cases have a bad URL. The others use the working URL of the server above with
    // a bad header, so a request that did go out would be counted. The last pair shows that a
    // valid header in front does not get the request started.
    const std::vector<Case> cases{
        {"relative URL", "/hook", {}},
        {"file URL", "file:///etc/passwd", {}},
        {"ftp URL", "ftp://127.0.0.1/x", {}},
        {"no host", "http:///hook", {}},
        {"not a URL", "not a url", {}},
        {"space in a name", server.url("/hook"), {{"X Bad", "v"}}},
        {"colon in a name", server.url("/hook"), {{"X-Bad:", "v"}}},
        {"empty name", server.url("/hook"), {{"", "v"}}},
        {"LF in a value", server.url("/hook"), {{"X-Ok", "v\nInjected: 1"}}},
        {"CR in a value", server.url("/hook"), {{"X-Ok", "v\rInjected: 1"}}},
        {"DEL in a value", server.url("/hook"), {{"X-Ok", std::string("v\x7f")}}},
        {"bad pair after a good one", server.url("/hook"), {{"X-Ok", "v"}, {"Bad Name", "v"}}},
    };
    for (const auto& c : cases) {
        auto outcome = post_webhook(client_of(5s), c.url, c.headers, "{}");
        EXPECT_EQ(outcome.kind, WebhookOutcome::Kind::Failed) << c.name;
        EXPECT_FALSE(outcome.error.empty()) << c.name;
        // The refusal never echoes a header value.
        EXPECT_EQ(outcome.error.find("Injected"), std::string::npos) << c.name;
    }
    // Checked after the loop, so it covers all the cases at once.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(Webhook, AServerThatNeverAnswersEndsAtTheTimeOut) {
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::ok("");
    // Far longer than the test may take, so the answer cannot be what ends the request.
    slow.delay = 1h;
    server.set("/hook", slow);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = post_webhook(client_of(300ms), server.url("/hook"), {}, "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, WebhookOutcome::Kind::Failed);
    // The kind alone would also fit a refused connection; the text shows that the time-out was the
    // cause.
    EXPECT_NE(outcome.error.find("timed out"), std::string::npos) << outcome.error;
    EXPECT_LT(took, 30s);  // bounded by the time-out, not by the server
}

TEST(Webhook, StopEndsARequestInProgress) {
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::ok("");
    slow.delay = 1h;
    server.set("/hook", slow);
    std::atomic<bool> stop{false};
    // Sets the flag once the server has seen the request, so the stop falls in the middle of it.
    // If the request does not show up within 10 s, the flag is set all the same and the test still
    // ends.
    std::thread stopper([&] {
        server.wait_for_count("/hook", 1, 10s);
        stop = true;
    });
    // A default client has no total time-out, which leaves the flag as the way to end this
    // request.
    auto outcome = post_webhook(WebhookClient{}, server.url("/hook"), {}, "{}", &stop);
    stopper.join();
    EXPECT_EQ(outcome.kind, WebhookOutcome::Kind::Failed);
}

TEST(Webhook, AMebibyteThreatNameIsSentWhole) {
    FakeHttpServer server;
    server.set("/hook", FakeResponse::ok(""));
    auto alert = testing::sample_alert();
    // 1 << 20 is 1,048,576 bytes in this field alone, so the body cannot pass in one small write;
    // the comparison at the end finds a cut or repeated part.
    alert.threat_name = std::string(1 << 20, 'n');
    const std::string body = models::serialize(alert);
    auto outcome = post_webhook(client_of(10s), server.url("/hook"), {}, body);
    ASSERT_EQ(outcome.kind, WebhookOutcome::Kind::Delivered) << outcome.error;
    ASSERT_EQ(server.count("/hook"), 1u);
    EXPECT_EQ(server.requests_for("/hook")[0].body, body);
}

// User name, password, path, query and fragment can all carry secrets and are dropped; the port
// and the brackets of an IPv6 address stay. Text that is not an absolute URL gives a fixed
// placeholder, so none of it is repeated.
TEST(Webhook, LoggableUrlKeepsSchemeHostAndPortOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://hooks.example.com/services/T000/B000/XXXXSECRET", "https://hooks.example.com"},
        {"http://user:pw@127.0.0.1:8080/h?token=abc#frag", "http://127.0.0.1:8080"},
        {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443"},
        {"not a url", "<invalid URL>"},
        {"/relative/token", "<invalid URL>"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(loggable_url(url), expected) << url;
}

}  // namespace
}  // namespace corvantide::notification
