#include "api/server.hpp"

#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/connection_table.hpp"
#include "api/service.hpp"
#include "api/websocket_session.hpp"
#include "core/log.hpp"
#include "core/log_gate.hpp"

namespace corvantide::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::api";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The first read takes this much at once; a request line and a browser's headers fit in it.
constexpr std::size_t kReadBufferSize = 8 * 1024;
// After refusing a request whose body was not read, this much of it is drained before closing, so
// that the client reads the answer instead of a connection reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The reason a body read gives when the connection was closed for its time-out; no client sees it.
constexpr std::string_view kClosedByServer = "connection closed by the server";
// A failure of accept repeats at every retry; one line a second says enough.
constexpr auto kAcceptLogInterval = std::chrono::seconds(1);

using Parser = http::request_parser<http::string_body>;

class ParserBody final : public BodySource {
public:
    ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, ConnectionEntry& entry,
               ConnectionClock::time_point head_arrived)
        : stream_(stream), buffer_(buffer), parser_(parser), entry_(entry), head_arrived_(head_arrived) {}

    asio::awaitable<ReadResult> read(std::string& into, std::size_t limit) override {
        auto& header = parser_.get();
        if (auto length = parser_.content_length(); length && *length > limit) {
            co_return ReadResult{Outcome::TooLarge, {}};
        }
        if (parser_.is_done()) {
            into = std::move(header.body());
            co_return ReadResult{};
        }
        // The body's time-out runs from the head's arrival, so a trickling client gains nothing.
        if (!entry_.enter(ConnectionEntry::Phase::Body, head_arrived_)) {
            failed_ = true;
            co_return ReadResult{Outcome::Failed, std::string(kClosedByServer)};
        }
        if (auto expect = header[http::field::expect]; beast::iequals(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
            (void)n;
            if (ec) {
                (void)entry_.enter(ConnectionEntry::Phase::Busy, head_arrived_);
                co_return ReadResult{Outcome::Failed, ec.message()};
            }
        }
        parser_.body_limit(limit);
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
        (void)n;
        const bool still_open = entry_.enter(ConnectionEntry::Phase::Busy, head_arrived_);
        if (ec == http::error::body_limit) co_return ReadResult{Outcome::TooLarge, {}};
        if (ec || !still_open) {
            failed_ = true;
            co_return ReadResult{Outcome::Failed, ec ? ec.message() : std::string(kClosedByServer)};
        }
        into = std::move(parser_.get().body());
        co_return ReadResult{};
    }

    bool failed() const { return failed_; }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    ConnectionEntry& entry_;
    ConnectionClock::time_point head_arrived_;
    bool failed_ = false;
};

// The table's view of one connection. The table may decide to close it from any thread; the close is
// carried out on the connection's strand, where its socket lives.
class LiveConnection final : public ConnectionEntry, public std::enable_shared_from_this<LiveConnection> {
public:
    explicit LiveConnection(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    void close() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->socket == nullptr) return;
            beast::error_code ec;
            self->socket->shutdown(tcp::socket::shutdown_both, ec);
            self->socket->close(ec);
        });
    }

    // The connection's socket while its request loop owns it; touched on the strand only.
    tcp::socket* socket = nullptr;

private:
    asio::any_io_executor strand_;
};

// Frees the connection's place in the table however its loop ends.
class Membership {
public:
    Membership(ConnectionTable& table, LiveConnection& entry, tcp::socket& socket) : table_(table), entry_(entry) {
        entry_.socket = &socket;
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership() {
        entry_.socket = nullptr;
        table_.remove(entry_);
    }

private:
    ConnectionTable& table_;
    LiveConnection& entry_;
};

class ConnectionUpgrade final : public UpgradeSlot {
public:
    explicit ConnectionUpgrade(bool possible) : possible_(possible) {}
    bool available() const override { return possible_ && !events_; }
    void take(models::EventSender events) override { events_ = std::move(events); }
    bool taken() const { return events_.has_value(); }
    models::EventSender release() { return std::move(*events_); }

private:
    bool possible_;
    std::optional<models::EventSender> events_;
};

// Refills the connection's request in place: its strings keep their capacity from one request to
// the next, so a keep-alive connection stops allocating for them after its first request.
void fill_request(Request& request, const http::request<http::string_body>& message) {
    const auto method = message.method_string();
    request.method_text.assign(method.data(), method.size());
    request.method = parse_method(request.method_text);
    const auto target = message.target();
    request.target.assign(target.data(), target.size());
    request.body.clear();
    std::size_t count = 0;
    for (const auto& field : message) {
        if (count == request.headers.size()) request.headers.emplace_back();
        auto& header = request.headers[count++];
        const auto name = field.name_string();
        const auto value = field.value();
        header.name.assign(name.data(), name.size());
        header.value.assign(value.data(), value.size());
    }
    request.headers.resize(count);
}

bool carries_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Writes the answer's status line and headers as the HTTP library would serialise them (the
// handlers' headers in order, then the framing headers) into `out`, whose capacity the connection
// keeps. False when the answer cannot be framed: a body on a status that allows none.
bool format_head(std::string& out, const Response& response, bool head, bool keep_alive, unsigned version) {
    out.clear();
    const auto status = static_cast<http::status>(response.status);
    const auto length = response.payload().size();
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {:03} ", version / 10, version % 10, response.status);
    const auto reason = http::obsolete_reason(status);
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& h : response.headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    auto connection = [&] {
        if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
        if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    };
    if (response.stream) {
        // Its length is known only at its end: chunked for HTTP/1.1, the connection's close for 1.0.
        if (version >= 11) out += "Transfer-Encoding: chunked\r\n";
        connection();
    } else if (head) {
        // A HEAD answer announces the length of the body the GET answer would carry.
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
        connection();
    } else {
        connection();
        if (carries_no_body(response.status)) {
            if (length > 0) return false;
        } else {
            fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
        }
    }
    out += "\r\n";
    return true;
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

// Sends a streamed body piece by piece, each piece as one chunk (HTTP/1.1) or as it is (HTTP/1.0, the
// close ends it). False when the stream failed or the client went away: the connection must close
// without the body's end.
asio::awaitable<bool> write_stream(tcp::socket& socket, ::corvantide::http::BodyStream& stream, bool chunked) {
    std::string size_line;
    while (true) {
        auto piece = co_await stream.next();
        if (!piece) {
            CVT_WARN(kTarget, "streamed answer ended early: {}", piece.error().message());
            co_return false;
        }
        if (!*piece) break;
        if ((*piece)->empty()) continue;
        if (!chunked) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(**piece), use_tuple);
            (void)n;
            if (ec) co_return false;
            continue;
        }
        size_line.clear();
        fmt::format_to(std::back_inserter(size_line), "{:x}\r\n", (*piece)->size());
        const std::array<asio::const_buffer, 3> out{asio::buffer(size_line), asio::buffer(**piece),
                                                    asio::buffer("\r\n", 2)};
        auto [ec, n] = co_await asio::async_write(socket, out, use_tuple);
        (void)n;
        if (ec) co_return false;
    }
    if (chunked) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
        (void)n;
        if (ec) co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ApiService> service,
                                       std::shared_ptr<ConnectionTable> table, std::shared_ptr<LiveConnection> entry) {
    using Phase = ConnectionEntry::Phase;
    beast::tcp_stream stream(std::move(socket));
    const Membership membership(*table, *entry, stream.socket());
    if (entry->closing()) co_return;  // chosen to make room before this loop began
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);
    // Kept across the requests of the connection, so that keep-alive traffic reuses their storage.
    std::optional<Parser> parser;
    Request request;
    std::string head_bytes;
    // The table times the wait for each head and closes the socket when it runs out; the reads below
    // carry no timer of their own.
    for (bool first = true;; first = false) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);  // the routes that read a body set their own limit

        if (!first) {
            // Between requests the idle time-out applies; the head's own starts with its first byte.
            if (buffer.size() == 0) {
                if (!entry->enter(Phase::Idle, ConnectionClock::now())) co_return;
                auto [idle_ec, got] = co_await stream.socket().async_read_some(buffer.prepare(kReadBufferSize),
                                                                               use_tuple);
                if (idle_ec) co_return;  // the client left, or the idle time-out closed the socket
                buffer.commit(got);
            }
            if (!entry->enter(Phase::Head, ConnectionClock::now())) co_return;
        }

        // The plain socket on the request path: the stream's timer bookkeeping is for the drain only.
        auto [ec, n] = co_await http::async_read_header(stream.socket(), buffer, *parser, use_tuple);
        (void)n;
        if (ec) {
            if (entry->closing() || !entry->enter(Phase::Busy, ConnectionClock::now())) co_return;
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

        const auto head_arrived = ConnectionClock::now();
        if (!entry->enter(Phase::Busy, head_arrived)) co_return;
        const auto& message = parser->get();
        fill_request(request, message);
        const bool head = request.method == Method::Head;
        ParserBody body(stream, buffer, *parser, *entry, head_arrived);
        ConnectionUpgrade upgrade(message.version() == 11);

        Response response;
        try {
            response = co_await service->handle(request, body, &upgrade);
        } catch (const std::exception& e) {
            CVT_ERROR(kTarget, "request {} {} failed: {}", request.method_text, request.target, e.what());
            response = Response::text(500, "Internal Server Error");
        }

        if (entry->closing()) co_return;  // the body's time-out closed the socket under the handler

        if (upgrade.taken() && response.status == 101) {
            // The stream moves into the session: the table must no longer reach for its socket.
            entry->socket = nullptr;
            co_await websocket::websocket_session(std::move(stream), std::move(buffer), parser->release(),
                                                  std::move(response.headers), upgrade.release(),
                                                  table->timeouts().feed_write);
            co_return;
        }

        const bool unread_body = !parser->is_done();
        const bool chunked = message.version() >= 11;
        const bool keep_alive = message.keep_alive() && !unread_body && !body.failed() &&
                                (!response.stream || chunked || head);
        if (!format_head(head_bytes, response, head, keep_alive, message.version())) {
            CVT_ERROR(kTarget, "request {} {} failed: status {} cannot carry a body", request.method_text,
                      request.target, response.status);
            co_return;
        }
        // Status line, headers and body leave in one gathered write; the body is never copied.
        const std::array<asio::const_buffer, 2> out{asio::buffer(head_bytes),
                                                    head ? asio::const_buffer() : asio::buffer(response.payload())};
        auto [write_ec, written] = co_await asio::async_write(stream.socket(), out, use_tuple);
        (void)written;
        if (write_ec) co_return;
        if (response.stream && !head) {
            const bool whole = co_await write_stream(stream.socket(), *response.stream, chunked);
            response.stream.reset();
            if (!whole) {
                beast::error_code ec;
                stream.socket().close(ec);
                co_return;
            }
        }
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

asio::awaitable<void> sweep_connections(std::shared_ptr<ConnectionTable> table) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(table->sweep_interval());
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        table->sweep(ConnectionClock::now());
    }
}

asio::awaitable<core::Status> accept_connections(tcp::acceptor& acceptor, asio::any_io_executor connections,
                                                 std::shared_ptr<const ApiService> service,
                                                 std::shared_ptr<ConnectionTable> table) {
    // A connection's strand over the bare io_context executor fits inside the type-erased executor
    // that every socket operation copies; a strand over the type-erased one would be a shared heap
    // object whose count every operation touches.
    const auto* bare = connections.target<asio::io_context::executor_type>();
    auto connection_executor = [&]() -> asio::any_io_executor {
        if (bare != nullptr) return asio::make_strand(*bare);
        return asio::make_strand(connections);
    };

    asio::steady_timer backoff(acceptor.get_executor());
    core::LogGate accept_log(kAcceptLogInterval);
    while (true) {
        auto [accept_ec, socket] = co_await acceptor.async_accept(connection_executor(), use_tuple);
        if (accept_ec == asio::error::operation_aborted) co_return core::Status{};
        if (accept_ec) {
            // Out of descriptors and the like: waiting a moment keeps the loop from spinning.
            CVT_GATED_WARN(accept_log, kTarget, "accept failed: {}", accept_ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            auto [wait_ec] = co_await backoff.async_wait(use_tuple);
            if (wait_ec == asio::error::operation_aborted) co_return core::Status{};
            continue;
        }
        // Asio accepts without close-on-exec.
        (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        beast::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        auto socket_ex = socket.get_executor();
        auto entry = std::make_shared<LiveConnection>(socket_ex);
        table->admit(entry, ConnectionClock::now());
        if (entry->closing()) {
            // Nobody else is waiting for a head: the newcomer is the one that makes room.
            table->remove(*entry);
            continue;
        }
        asio::co_spawn(socket_ex, serve_connection(std::move(socket), service, table, std::move(entry)),
                       asio::detached);
    }
}

// Every open connection holds a descriptor, idle or not; the usual soft limit of 1024 would let about
// a thousand idle clients lock everyone else out. The hard limit is what the system grants.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

asio::awaitable<core::Status> serve_api(state::AppState state, Fallback fallback, ServerOptions options) {
    auto service = std::make_shared<const ApiService>(std::move(state), build_router(), std::move(fallback));
    CVT_INFO(kTarget, "🌐 Corvantide — interface et API : http://{}:{}", options.address, options.port);
    raise_descriptor_limit();
    co_return co_await serve_service(std::move(service), std::move(options));
}

asio::awaitable<core::Status> serve_service(std::shared_ptr<const ApiService> service, ServerOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto own = co_await asio::this_coro::executor;
    const auto connections = options.connections ? options.connections : own;
    const std::string listen = fmt::format("{}:{}", options.address, options.port);

    beast::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) co_return core::fail(core::Error(fmt::format("invalid listen address {}", listen), {ec.message()}));
    tcp::acceptor acceptor(own);
    const tcp::endpoint endpoint(address, options.port);
    // Opened here rather than by Asio, which opens sockets without close-on-exec.
    const int listen_fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listen_fd < 0) {
        ec.assign(errno, boost::system::system_category());
    } else if (acceptor.assign(endpoint.protocol(), listen_fd, ec); ec) {
        ::close(listen_fd);
    }
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return core::fail(core::Error(fmt::format("failed to bind {}", listen), {ec.message()}));
    if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

    std::size_t cap = options.max_connections;
    if (cap == 0) {
        const auto limit = descriptor_limit();
        cap = limit ? connection_cap(*limit, descriptors_in_use()) : std::numeric_limits<std::size_t>::max();
    }
    auto table = std::make_shared<ConnectionTable>(cap, options.timeouts);
    auto ended = co_await (accept_connections(acceptor, connections, std::move(service), table) ||
                           sweep_connections(table));
    if (auto* status = std::get_if<0>(&ended)) co_return std::move(*status);
    co_return core::Status{};
}

}  // namespace corvantide::api
