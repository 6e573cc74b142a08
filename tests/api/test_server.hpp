/*
 * Runs an API server in the test process and gives tests a plain way to send it requests and read
 * its answers. Constructing the server object starts the accept task on a strand, starts two
 * threads on the shared io_context and blocks until the bound port is known, so a client may
 * connect as soon as the constructor returns. The client does blocking calls on an io_context of
 * its own, so it never competes with the server's threads. On destruction the server first waits
 * for live-feed subscribers to go, then cancels the task, waits for its completion handler, and
 * only then stops and joins the threads.
 */
#pragma once

// The API server started in-process on 127.0.0.1 with a free port, on an io_context run by two
// threads, and a small blocking client to talk to it.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/server.hpp"
#include "api/service.hpp"
#include "models/ws_event.hpp"
#include "service_harness.hpp"
#include "support/wait.hpp"

namespace corvantide::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Member order matters: io_ is declared before the guard, the strand and the threads, so it is
// built first and destroyed last.
class TestServer {
public:
    // The real server (serve_api) when `service` is empty.
    explicit TestServer(std::shared_ptr<const ApiService> service = nullptr, ServerOptions options = {})
        : strand_(asio::make_strand(io_)) {
        auto [tx, rx] = core::Broadcast<models::WsEvent>::channel(1024);
        events = tx;
        state::AppState state;
        state.events = tx;
        std::promise<std::uint16_t> bound;
        auto bound_future = bound.get_future();
        // Port, executor and listening callback are overwritten whatever the caller passed; port 0
        // lets the system pick a free one, reported through the callback.
        options.port = 0;
        options.connections = io_.get_executor();
        // Capturing the local promise by reference works because the constructor stays in
        // bound_future.get() until this callback has set it.
        options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
        auto task = service ? serve_service(std::move(service), std::move(options))
                            : serve_api(std::move(state), dashboard_fallback(), std::move(options));
        // The task runs on the strand because a cancellation_signal may not be emitted while the
        // task is using its slot; the destructor posts the emit to the same strand.
        asio::co_spawn(strand_, std::move(task),
                       asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr, core::Status s) {
                           result_ = std::move(s);
                           done_.set_value();
                       }));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        port = bound_future.get();
    }

    ~TestServer() {
        // Sessions whose clients left end at their next send; one event per try ends them all.
        const bool ended = test::wait_until(
            [this] {
                if (events.receiver_count() == 0) return true;
                events.send(models::WsEvent(models::HeartbeatEvent{}));
                return false;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(2));
        EXPECT_TRUE(ended) << "live-feed sessions still subscribed when the server stops";
        // Emitting directly from the test's thread would race with the task, which runs on one of
        // the two io_ threads.
        asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
        // done_ is set by the completion handler, so if the task has already ended the wait
        // returns at once.
        done_.get_future().wait();
        events = {};
        guard_.reset();
        io_.stop();
        // Joining has to come before the members go: destroying a joinable std::thread terminates
        // the process.
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port = 0;
    models::EventSender events;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    asio::strand<asio::io_context::executor_type> strand_;
    asio::cancellation_signal stop_;
    std::promise<void> done_;
    std::optional<core::Status> result_;
    std::vector<std::thread> threads_;
};

struct Reply {
    int status = 0;
    // A list of pairs, not a map, so that a header sent twice stays visible to count().
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (beast::iequals(n, name)) return v;
        }
        return std::nullopt;
    }
    int count(std::string_view name) const {
        int c = 0;
        for (const auto& [n, v] : headers) c += beast::iequals(n, name) ? 1 : 0;
        return c;
    }
};

// One client connection; requests on it use keep-alive.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    Reply request(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::optional<std::string> body = std::nullopt, bool default_host = true) {
        http::request<http::string_body> req{method, target, 11};
        // A fixed Host, independent of the port the server really got; insert() below adds and
        // does not replace, so a test passing its own Host should set default_host to false.
        if (default_host) req.set(http::field::host, "127.0.0.1:7878");
        for (const auto& [n, v] : headers) req.insert(n, v);
        if (body) {
            req.body() = *body;
            req.prepare_payload();
        }
        http::write(socket_, req);
        // An answer to HEAD may announce a Content-Length with no body after it, and the parser
        // must be told or it would wait for those bytes.
        return read_reply(method == http::verb::head);
    }

    void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

    Reply read_reply(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        parser.body_limit(boost::none);
        // buffer_ is a member because a read may take in bytes of the next response, which the
        // next call then needs.
        http::read(socket_, buffer_, parser);
        Reply reply;
        const auto& res = parser.get();
        reply.status = res.result_int();
        for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        reply.body = res.body();
        return reply;
    }

    // Everything the server sends until it closes the connection.
    std::string read_to_end() {
        std::string out;
        beast::error_code ec;
        std::array<char, 4096> buf;
        while (true) {
            // Reads the socket directly, so bytes that read_reply() already took into buffer_ are
            // not in the result.
            auto n = socket_.read_some(asio::buffer(buf), ec);
            if (ec) break;
            out.append(buf.data(), n);
        }
        return out;
    }

    tcp::socket& socket() { return socket_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

}  // namespace corvantide::api::testing
