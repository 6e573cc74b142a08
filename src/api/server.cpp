#include "api/server.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/service.hpp"
#include "api/websocket_session.hpp"
#include "core/log.hpp"
#include "webui/dashboard_assets.hpp"

namespace corvantide::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::api";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After refusing a request whose body was not read, this much of it is drained before closing, so
// that the client reads the answer instead of a connection reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::string_body>;

class ParserBody final : public BodySource {
public:
    ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {}

    asio::awaitable<ReadResult> read(std::string& into, std::size_t limit) override {
        auto& header = parser_.get();
        if (auto length = parser_.content_length(); length && *length > limit) {
            co_return ReadResult{Outcome::TooLarge, {}};
        }
        if (parser_.is_done()) {
            into = std::move(header.body());
            co_return ReadResult{};
        }
        if (auto expect = header[http::field::expect]; beast::iequals(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
            (void)n;
            if (ec) co_return ReadResult{Outcome::Failed, ec.message()};
        }
        parser_.body_limit(limit);
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
        (void)n;
        if (ec == http::error::body_limit) co_return ReadResult{Outcome::TooLarge, {}};
        if (ec) {
            failed_ = true;
            co_return ReadResult{Outcome::Failed, ec.message()};
        }
        into = std::move(parser_.get().body());
        co_return ReadResult{};
    }

    bool failed() const { return failed_; }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool failed_ = false;
};

class ConnectionUpgrade final : public UpgradeSlot {
public:
    explicit ConnectionUpgrade(bool possible) : possible_(possible) {}
    bool available() const override { return possible_ && !state_; }
    void take(state::AppState state) override { state_ = std::move(state); }
    bool taken() const { return state_.has_value(); }
    state::AppState release() { return std::move(*state_); }

private:
    bool possible_;
    std::optional<state::AppState> state_;
};

Request to_request(const http::request<http::string_body>& message) {
    Request request;
    request.method_text = std::string(message.method_string());
    request.method = parse_method(request.method_text);
    request.target = std::string(message.target());
    request.headers.reserve(8);
    for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return request;
}

asio::awaitable<void> write_answer(beast::tcp_stream& stream, const Response& response, bool head, bool keep_alive,
                                   unsigned version, beast::error_code& ec) {
    std::size_t n = 0;
    if (head) {
        http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
        for (const auto& h : response.headers) res.insert(h.name, h.value);
        res.content_length(response.body.size());
        res.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> sr{res};
        sr.split(false);
        std::tie(ec, n) = co_await http::async_write_header(stream, sr, use_tuple);
    } else {
        http::response<http::string_body> res{static_cast<http::status>(response.status), version};
        for (const auto& h : response.headers) res.insert(h.name, h.value);
        res.body() = response.body;
        res.keep_alive(keep_alive);
        res.prepare_payload();
        std::tie(ec, n) = co_await http::async_write(stream, res, use_tuple);
    }
}

// Sends a bare answer to a request that could not be parsed, then the connection is closed.
asio::awaitable<void> write_parse_error(beast::tcp_stream& stream, http::status status) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(false);
    res.content_length(0);
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    (void)ec;
    (void)n;
}

// Lets the client finish sending what the server will not read, so that it sees the answer; bounded
// in bytes and time.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kDrainTime);
    std::size_t drained = 0;
    std::array<char, 16 * 1024> sink;
    while (drained < kDrainLimit) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (read_ec) break;
        drained += n;
    }
    stream.close();
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ApiService> service) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        auto parser = std::make_unique<Parser>();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);  // the routes that read a body set their own limit

        auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
        (void)n;
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_parse_error(stream, http::status::request_header_fields_too_large);
                co_await close_gracefully(stream);
            } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                       ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                       ec != beast::error::timeout) {
                co_await write_parse_error(stream, http::status::bad_request);
                co_await close_gracefully(stream);
            }
            co_return;
        }

        const auto& message = parser->get();
        Request request = to_request(message);
        const bool head = request.method == Method::Head;
        ParserBody body(stream, buffer, *parser);
        ConnectionUpgrade upgrade(message.version() == 11);

        Response response;
        try {
            response = co_await service->handle(request, body, &upgrade);
        } catch (const std::exception& e) {
            CVT_ERROR(kTarget, "request {} {} failed: {}", request.method_text, request.target, e.what());
            response = Response::text(500, "Internal Server Error");
        }

        if (upgrade.taken() && response.status == 101) {
            co_await websocket::websocket_session(std::move(stream), std::move(buffer), parser->release(),
                                                  std::move(response.headers), upgrade.release());
            co_return;
        }

        const bool unread_body = !parser->is_done();
        const bool keep_alive = message.keep_alive() && !unread_body && !body.failed();
        beast::error_code write_ec;
        co_await write_answer(stream, response, head, keep_alive, message.version(), write_ec);
        if (write_ec) co_return;
        if (!keep_alive) {
            if (unread_body && !body.failed()) {
                co_await close_gracefully(stream);
            } else {
                stream.socket().shutdown(tcp::socket::shutdown_send, write_ec);
            }
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<core::Status> serve_api(state::AppState state, ServerOptions options) {
    auto service = std::make_shared<const ApiService>(
        std::move(state), build_router(), [](const Request& r) { return webui::serve_webui(r); });
    CVT_INFO(kTarget, "🌐 Corvantide — interface et API : http://{}:{}", options.address, options.port);
    co_return co_await serve_service(std::move(service), std::move(options));
}

asio::awaitable<core::Status> serve_service(std::shared_ptr<const ApiService> service, ServerOptions options) {
    auto own = co_await asio::this_coro::executor;
    const auto connections = options.connections ? options.connections : own;
    const std::string listen = fmt::format("{}:{}", options.address, options.port);

    beast::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) co_return core::fail(core::Error(fmt::format("invalid listen address {}", listen), {ec.message()}));
    tcp::acceptor acceptor(own);
    const tcp::endpoint endpoint(address, options.port);
    if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return core::fail(core::Error(fmt::format("failed to bind {}", listen), {ec.message()}));
    if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

    asio::steady_timer backoff(own);
    while (true) {
        auto [accept_ec, socket] = co_await acceptor.async_accept(asio::make_strand(connections), use_tuple);
        if (accept_ec == asio::error::operation_aborted) co_return core::Status{};
        if (accept_ec) {
            // Out of descriptors and the like: waiting a moment keeps the loop from spinning.
            CVT_WARN(kTarget, "accept failed: {}", accept_ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            auto [wait_ec] = co_await backoff.async_wait(use_tuple);
            if (wait_ec == asio::error::operation_aborted) co_return core::Status{};
            continue;
        }
        beast::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        auto socket_ex = socket.get_executor();
        asio::co_spawn(socket_ex, serve_connection(std::move(socket), service), asio::detached);
    }
}

}  // namespace corvantide::api
