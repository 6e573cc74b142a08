#pragma once

// Drives ApiService::handle without a socket: a fake body source and a one-thread io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <optional>

#include "api/router.hpp"
#include "api/service.hpp"
#include "webui/dashboard_assets.hpp"

namespace corvantide::api::testing {

class FakeBody final : public BodySource {
public:
    explicit FakeBody(std::string bytes, Outcome fail = Outcome::Complete, std::string error = {})
        : bytes_(std::move(bytes)), fail_(fail), error_(std::move(error)) {}

    boost::asio::awaitable<ReadResult> read(std::string& into, std::size_t limit) override {
        reads++;
        if (fail_ != Outcome::Complete) co_return ReadResult{fail_, error_};
        if (bytes_.size() > limit) co_return ReadResult{Outcome::TooLarge, {}};
        into = bytes_;
        co_return ReadResult{};
    }
    int reads = 0;

private:
    std::string bytes_;
    Outcome fail_;
    std::string error_;
};

// A GET route without a path parameter whose handler has not landed yet, if any is left.
inline std::optional<RouteRow> pending_get_route() {
    const auto pending = pending_handlers();
    for (const auto& row : route_table()) {
        if (row.method == Method::Get && row.param == ParamType::None && row.input == Input::None &&
            std::find(pending.begin(), pending.end(), row.handler) != pending.end()) {
            return row;
        }
    }
    return std::nullopt;
}

// The fallback start-up gives the server: the embedded dashboard.
inline Fallback dashboard_fallback() {
    return [](const Request& request) { return webui::serve_webui(request); };
}

inline Request make_request(Method method, std::string target,
                            std::vector<Header> headers = {{"Host", "127.0.0.1:7878"}}) {
    Request r;
    r.method = method;
    r.method_text = std::string(method_name(method));
    r.target = std::move(target);
    r.headers = std::move(headers);
    return r;
}

// The calling thread's io_context, ready to run again. It outlives each request on purpose: a
// handler may be woken from another thread (a lock released by a worker posts the waiter's
// resumption), and that thread can still be inside the post, signalling the context, after run()
// has returned here; a context made per request would be destroyed under it.
inline boost::asio::io_context& harness_context() {
    thread_local boost::asio::io_context io;
    io.restart();
    return io;
}

// Reads a streamed body to its end into `body`, as the transport would send it; a stream that fails
// leaves what came before it and the error text under `stream_error`.
inline void drain_stream(Response& response, std::string* stream_error = nullptr) {
    if (!response.stream) return;
    auto stream = std::move(response.stream);
    boost::asio::io_context& io = harness_context();
    auto read_all = [&]() -> boost::asio::awaitable<void> {
        while (true) {
            auto piece = co_await stream->next();
            if (!piece) {
                if (stream_error) *stream_error = piece.error().message();
                co_return;
            }
            if (!*piece) co_return;
            response.body += **piece;
        }
    };
    auto future = boost::asio::co_spawn(io, read_all(), boost::asio::use_future);
    io.run();
    future.get();
}

inline Response run(const ApiService& service, Request& request, BodySource& body, UpgradeSlot* upgrade = nullptr) {
    boost::asio::io_context& io = harness_context();
    auto future = boost::asio::co_spawn(io, service.handle(request, body, upgrade), boost::asio::use_future);
    io.run();
    Response response = future.get();
    drain_stream(response);
    return response;
}

inline Response run(const ApiService& service, Request request, std::string body = {}) {
    FakeBody source(std::move(body));
    return run(service, request, source);
}

}  // namespace corvantide::api::testing
