#include "api/websocket.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "api/websocket_session.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "models/ws_event.hpp"

namespace corvantide::api::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::api::websocket";

using WsStream = ws::stream<beast::tcp_stream>;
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

asio::awaitable<void> ws_send_task(std::shared_ptr<WsStream> stream, Receiver receiver,
                                   std::shared_ptr<SessionEnd> end) {
    while (true) {
        auto result = co_await receiver.recv();
        if (auto* event = std::get_if<0>(&result)) {
            auto text = models::ws_event_json(*event);
            std::string message = text ? std::move(*text) : std::string();
            auto [ec, n] = co_await stream->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) break;
        } else if (auto* lag = std::get_if<Lagged>(&result)) {
            CVT_WARN(kTarget, "WS lagged {} messages", lag->missed);
        } else {
            // The feed has ended because the agent is stopping: the client is told it is going away.
            // The close is written here, by the only writer of the stream, never beside a message.
            auto [close_ec] = co_await stream->async_close(ws::close_code::going_away, asio::as_tuple(asio::use_awaitable));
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

asio::awaitable<Response> ws_handler(RouteContext& ctx) {
    if (auto refused = check_upgrade(ctx.request)) co_return std::move(*refused);
    if (ctx.upgrade == nullptr || !ctx.upgrade->available()) {
        co_return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    ctx.upgrade->take(ctx.state);
    co_return Response::empty(101);
}

asio::awaitable<void> websocket_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                        beast::http::request<beast::http::string_body> request,
                                        std::vector<Header> extra_headers, state::AppState state) {
    auto ws_stream = std::make_shared<WsStream>(std::move(stream));
    // The feed sends nothing of its own: no idle pings, no time-outs.
    ws_stream->set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_stream->set_option(ws::stream_base::decorator([extra = std::move(extra_headers)](ws::response_type& res) {
        res.erase(beast::http::field::server);
        for (const auto& h : extra) res.insert(h.name, h.value);
    }));
    // Beast limits whole messages; frames are bounded by the same figure, as it has no separate frame limit.
    ws_stream->read_message_max(kMaxMessageBytes);
    ws_stream->text(true);

    // A client sends no frame before the switch is answered (RFC 6455), so nothing the HTTP reader
    // took past the request is owed to the WebSocket.
    buffer.clear();
    auto [ec] = co_await ws_stream->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto end = std::make_shared<SessionEnd>(ex);
    Receiver receiver = state.events.subscribe();
    asio::co_spawn(ex, ws_send_task(ws_stream, std::move(receiver), end), asio::detached);
    asio::co_spawn(ex, ws_recv_task(ws_stream, end), asio::detached);
    if (!end->done) {
        auto [wait_ec] = co_await end->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wait_ec;
    }
}

}  // namespace corvantide::api::websocket
