#pragma once

// The request path between the transport and the handlers: the Host guard, the CORS policy (with the
// Origin refusal), the router with its fallback, and the readers that run before a handler (path
// parameter, JSON body collection). It knows nothing of sockets, so tests drive it directly.

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/body.hpp"
#include "api/http.hpp"
#include "api/router.hpp"
#include "state/app_state.hpp"

namespace corvantide::api {

using Fallback = std::function<Response(const Request&)>;

class ApiService {
public:
    ApiService(state::AppState state, Router router, Fallback fallback);

    // Answers one request. A HEAD answer still carries its body here; the transport drops it.
    boost::asio::awaitable<Response> handle(Request& request, BodySource& body, UpgradeSlot* upgrade) const;

private:
    boost::asio::awaitable<Response> route(Request& request, BodySource& body, UpgradeSlot* upgrade) const;

    state::AppState state_;
    Router router_;
    Fallback fallback_;
};

}  // namespace corvantide::api
