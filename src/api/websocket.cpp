#include "api/websocket.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>

#include "api/connection_table.hpp"
#include "api/websocket_session.hpp"
#include "api/websocket_transport.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "models/ws_event.hpp"

namespace corvantide::api::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::api::websocket";

using WsStream = ws::stream<GuardedTransport<beast::tcp_stream>>;
using Receiver = core::Broadcast<models::WsEvent>::Receiver;
using Lagged = core::Broadcast<models::WsEvent>::Lagged;

bool iequals_ascii(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Ends the session's wait when either of its tasks ends; every access runs on the connection's strand.
struct SessionEnd {
    explicit SessionEnd(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    void signal() {
        done = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool done = false;
};

// What the kernel may hold for one client beyond the message being written (it doubles the figure).
constexpr int kSendBufferBytes = 64 * 1024;

// A client that cannot keep up lags on every event of a burst; one line a second tells as much.
constexpr auto kLagLogInterval = std::chrono::seconds(1);

// The lag one client has not yet been told of. A count the gate holds back is logged as soon as the
// gate opens again, by a timer of its own: the send task may wait for the next event for ever once a
// burst is over, and the count would otherwise never be logged. Used on the connection's strand only.
class LagReport : public std::enable_shared_from_this<LagReport> {
public:
    explicit LagReport(const asio::any_io_executor& ex) : timer_(ex) {}

    void add(std::uint64_t missed) {
        unreported_ += missed;
        flush();
    }

    void flush() {
        if (unreported_ == 0) return;
        if (gate_.admit()) {
            CVT_WARN(kTarget, "WS lagged {} messages", unreported_);
            unreported_ = 0;
            return;
        }
        if (armed_) return;
        armed_ = true;
        timer_.expires_at(gate_.opens_at());
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->armed_ = false;
            self->flush();
        });
    }

private:
    core::LogGate gate_{kLagLogInterval};
    asio::steady_timer timer_;
    std::uint64_t unreported_ = 0;
    bool armed_ = false;
};

asio::awaitable<void> ws_send_task(std::shared_ptr<WsStream> stream, Receiver receiver,
                                   std::shared_ptr<SessionEnd> end) {
    auto lag = std::make_shared<LagReport>(co_await asio::this_coro::executor);
    while (true) {
        auto result = co_await receiver.recv();
        if (auto* event = std::get_if<0>(&result)) {
            auto text = models::ws_event_json(*event);
            std::string message = text ? std::move(*text) : std::string();
            auto [ec, n] = co_await stream->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) break;
        } else if (auto* missed = std::get_if<Lagged>(&result)) {
            lag->add(missed->missed);
        } else {
            // The feed has ended because the agent is stopping: the client is told it is going away.
            // The close is written here, by the only writer of the stream, never beside a message.
            auto [close_ec] = co_await stream->async_close(ws::close_code::going_away,
                                                           asio::as_tuple(asio::use_awaitable));
            (void)close_ec;
            break;
        }
    }
    end->signal();
}

asio::awaitable<void> ws_recv_task(std::shared_ptr<WsStream> stream, std::shared_ptr<SessionEnd> end) {
    // Messages are only drained: reading in bounded pieces keeps a large message from being held whole.
    beast::flat_buffer buffer;
    while (true) {
        auto [ec, n] = co_await stream->async_read_some(buffer, 64 * 1024, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buffer.consume(n);
    }
    end->signal();
}

// RFC 6455: Base64 of the SHA-1 digest of the client's key followed by the protocol's fixed GUID.
std::string accept_key(std::string_view client_key) {
    std::string input(client_key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1) return {};
    std::string out(4 * ((digest_size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                        static_cast<int>(digest_size));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

// The 101 answer as the feed sends it: the switch, the accept key and the layers' headers, nothing
// that names the software.
std::string switching_answer(std::string_view client_key, const std::vector<Header>& extra) {
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
    out += "Sec-WebSocket-Accept: ";
    out += accept_key(client_key);
    out += "\r\n";
    for (const auto& h : extra) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// What the WebSocket layer is given to open its server side: the client's request already passed the
// feed's own checks, which are looser than the layer's (a Connection value need only contain
// "upgrade", any key is taken), and the layer's answer is not sent.
beast::http::request<beast::http::empty_body> opening_request() {
    beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/ws", 11);
    req.set(beast::http::field::host, "localhost");
    req.set(beast::http::field::connection, "upgrade");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::sec_websocket_version, "13");
    req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
}

}  // namespace

std::optional<Response> check_upgrade(const Request& request) {
    auto refuse = [](int status, std::string_view text) { return Response::text(status, std::string(text)); };
    if (request.method != Method::Get) return refuse(405, "Request method must be `GET`");
    auto connection = request.header("Connection");
    if (!connection || !core::is_valid_utf8(*connection) ||
        lower_ascii(*connection).find("upgrade") == std::string::npos) {
        return refuse(400, "Connection header did not include 'upgrade'");
    }
    auto upgrade = request.header("Upgrade");
    if (!upgrade || !iequals_ascii(*upgrade, "websocket")) {
        return refuse(400, "`Upgrade` header did not include 'websocket'");
    }
    auto version = request.header("Sec-WebSocket-Version");
    if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!request.header("Sec-WebSocket-Key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

asio::awaitable<Response> ws_handler(models::EventSender events, RouteContext& ctx) {
    if (auto refused = check_upgrade(ctx.request)) co_return std::move(*refused);
    if (ctx.upgrade == nullptr || !ctx.upgrade->available()) {
        co_return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    ctx.upgrade->take(std::move(events));
    co_return Response::empty(101);
}

asio::awaitable<void> websocket_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                        beast::http::request<beast::http::string_body> request,
                                        std::vector<Header> extra_headers, models::EventSender events,
                                        std::chrono::milliseconds write_stall) {
    // The kernel grows a connection's send buffer to megabytes, and wakes a blocked writer only once a
    // third of it is free again. Behind such a buffer a client that reads slowly looks stalled: the
    // send task learns neither that it fell behind (it is not reading the channel) nor that the client
    // still reads, and the write time-out ends it with no lag ever logged. A fixed small buffer keeps
    // the task's view of the client close to what the client really takes.
    boost::system::error_code buffer_ec;
    stream.socket().set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), buffer_ec);
    auto ws_stream = std::make_shared<WsStream>(std::move(stream), kMaxFrameBytes, write_stall);
    // The feed sends nothing of its own: no idle pings, no time-outs of the layer (the transport
    // bounds a stalled write).
    ws_stream->set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_stream->read_message_max(kMaxMessageBytes);
    ws_stream->text(true);

    // A client sends no frame before the switch is answered (RFC 6455), so nothing the HTTP reader
    // took past the request is owed to the WebSocket.
    buffer.clear();
    const std::string answer = switching_answer(request[beast::http::field::sec_websocket_key], extra_headers);
    auto [write_ec, written] = co_await asio::async_write(ws_stream->next_layer().next_layer(), asio::buffer(answer),
                                                          asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return;
    ws_stream->next_layer().discard_writes(true);
    auto [ec] = co_await ws_stream->async_accept(opening_request(), asio::as_tuple(asio::use_awaitable));
    ws_stream->next_layer().discard_writes(false);
    if (ec) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto end = std::make_shared<SessionEnd>(ex);
    Receiver receiver = events.subscribe();
    asio::co_spawn(ex, ws_send_task(ws_stream, std::move(receiver), end), asio::detached);
    asio::co_spawn(ex, ws_recv_task(ws_stream, end), asio::detached);
    if (!end->done) {
        auto [wait_ec] = co_await end->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wait_ec;
    }
}

}  // namespace corvantide::api::websocket
