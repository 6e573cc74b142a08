#pragma once

// The live-event WebSocket at /ws: the upgrade checks and the handler. The session itself (send and
// receive tasks over the switched connection) is in websocket_session.hpp, for the server only.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/router.hpp"

namespace corvantide::api::websocket {

inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 16u * 1024 * 1024;

// The refusal for a request that cannot be upgraded, checked in a fixed order; nothing when every
// check passes (the connection's hand-over is checked by the handler).
std::optional<Response> check_upgrade(const Request& request);

// GET /ws (HEAD too, which the first check refuses).
boost::asio::awaitable<Response> ws_handler(models::EventSender events, RouteContext& ctx);

}  // namespace corvantide::api::websocket
