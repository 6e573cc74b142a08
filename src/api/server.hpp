#pragma once

// The agent's HTTP server on the loopback address: the REST API, the live-event WebSocket and the
// embedded dashboard on one port.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/connection_table.hpp"
#include "api/service.hpp"
#include "core/error.hpp"
#include "state/app_state.hpp"

namespace corvantide::api {

inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 7878;

struct ServerOptions {
    std::string address = std::string(kListenAddress);
    std::uint16_t port = kListenPort;  // 0 picks a free port (tests)
    // Where connections are served; the executor serve_api runs on when empty. Start-up passes the
    // runtime's workers so that requests run in parallel.
    boost::asio::any_io_executor connections;
    // Called once the listener is bound, with its port.
    std::function<void(std::uint16_t)> on_listening;
    // How long a client may take over a request head, a body and the pause between requests.
    ConnectionTimeouts timeouts;
    // Connections open at once; 0 derives it from the descriptor limit, leaving the reserve free.
    std::size_t max_connections = 0;
};

// Builds the router, logs the address, binds and serves for ever; `fallback` answers every path no
// route takes (start-up hands in the embedded dashboard). Completes only with the bind error (or
// when its coroutine is cancelled, with success).
boost::asio::awaitable<core::Status> serve_api(state::AppState state, Fallback fallback, ServerOptions options = {});

// The listener and connection loop over a given service (serve_api's own, or a test's).
boost::asio::awaitable<core::Status> serve_service(std::shared_ptr<const ApiService> service, ServerOptions options);

}  // namespace corvantide::api
