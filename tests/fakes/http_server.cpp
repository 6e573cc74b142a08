/*
 * Serves canned HTTP answers on the loopback address from one background thread and keeps a record
 * of what was asked. An accept loop starts a coroutine per connection, which reads a request,
 * looks its path up, records it and writes the answer, over and over until the connection ends.
 * The route table and the record are shared with the test's threads under one mutex, and a
 * condition variable wakes those waiting for requests. The destructor stops the event loop on its
 * own thread, then joins it.
 */
#include "fakes/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace corvantide::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// The size check comes first because this form of `std::equal` would read past the end of a
// shorter `b`. The casts keep negative `char` values away from `std::tolower`, where they are
// undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing out of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

struct FakeHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable recorded_changed;
    std::map<std::string, FakeResponse, std::less<>> routes;
    std::vector<RecordedRequest> recorded;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Any accept error ends the loop; sessions already running go on.
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // Lives outside the loop because a read may take in bytes beyond the current request; they
        // stay here as the start of the next one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request needs a fresh one.
            http::request_parser<http::string_body> parser;
            // 256 << 20 is 268,435,456 bytes (256 MiB); Beast's much lower default limit for
            // requests would turn large uploads into read errors.
            parser.body_limit(256u << 20);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
            (void)n;
            // Also the normal way out when the client closes a kept-alive connection.
            if (ec) co_return;
            auto& req = parser.get();

            RecordedRequest record;
            record.method = std::string(req.method_string());
            record.target = std::string(req.target());
            const auto q = record.target.find('?');
            // For "/a?x=1", `q` is 2, giving path "/a" and query "x=1". Without a "?", `q` is
            // `npos` and the whole target becomes the path.
            record.path = record.target.substr(0, q);
            if (q != std::string::npos) record.query = record.target.substr(q + 1);
            for (const auto& field : req) {
                record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            record.body = req.body();
            const bool keep_alive = req.keep_alive();

            FakeResponse response;
            {
                // The answer is copied out so that the lock ends with this block. Held across the
                // `co_await`s below, it would block the test's threads, and other sessions on this
                // same thread, for as long as the answer is delayed.
                std::lock_guard lock(mutex);
                auto it = routes.find(record.path);
                if (it != routes.end()) {
                    response = it->second;
                } else {
                    response = FakeResponse::with_status(404, "not found");
                }
                // Recorded before anything is sent, so a client that has its answer will find its
                // request in the record.
                recorded.push_back(std::move(record));
            }
            recorded_changed.notify_all();

            if (response.delay.count() > 0) {
                asio::steady_timer timer(io, response.delay);
                // Suspends this session only; the thread goes on serving other connections
                // meanwhile.
                co_await timer.async_wait(use_tuple);
            }

            const std::string_view reason = http::obsolete_reason(
                http::int_to_status(static_cast<unsigned>(response.status)));
            std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", response.status,
                                           reason.empty() ? std::string_view("Unknown") : reason, response.body.size());
            for (const auto& [k, v] : response.headers) head += fmt::format("{}: {}\r\n", k, v);
            // A truncated answer has to close: with a 10-byte body and `truncate_at` 4, the client
            // is promised 10 bytes, gets 4, and would wait for the other 6 on an open connection.
            const bool close_after = !keep_alive || response.mode == FakeResponse::Mode::Truncated;
            if (close_after) head += "Connection: close\r\n";
            head += "\r\n";
            if (response.mode == FakeResponse::Mode::Truncated) {
                // The minimum keeps a `truncate_at` beyond the body from counting past its end;
                // the whole body is then sent.
                head.append(response.body, 0, std::min(response.truncate_at, response.body.size()));
            } else {
                head += response.body;
            }
            auto [wec, written] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
            (void)written;
            if (wec || close_after) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
        }
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system choose a free port, which is read back once the socket is bound.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because `run()` returns at once when the context has no
    // work; the pending accept keeps it going. The socket already listens, so clients can connect
    // as soon as the constructor returns.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Posted so that the acceptor is closed on the thread that uses it. Stopping the context
    // abandons unfinished sessions, so a long delay does not hold up the join.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
    impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeHttpServer::set(std::string path, FakeResponse response) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier answer for the path; a request already looked up keeps its own copy.
    impl_->routes.insert_or_assign(std::move(path), std::move(response));
}

void FakeHttpServer::remove(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.erase(path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests_for(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded) {
        // Compares without the query, so "/a" also finds requests for "/a?x=1".
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t FakeHttpServer::count(std::string_view path) const { return requests_for(path).size(); }

std::size_t FakeHttpServer::wait_for_count(std::string_view path, std::size_t n,
                                           std::chrono::milliseconds timeout) const {
    // Must be called with the mutex held, as the wait and the return below do. Calling `count()`
    // there instead would lock the same non-recursive mutex twice.
    const auto counted = [&] {
        return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                      [&](const RecordedRequest& r) { return r.path == path; }));
    };
    std::unique_lock lock(impl_->mutex);
    impl_->recorded_changed.wait_for(lock, timeout, [&] { return counted() >= n; });
    return counted();
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    // Later counts start from zero again, including those of `wait_for_count`.
    impl_->recorded.clear();
}

}  // namespace corvantide::test
