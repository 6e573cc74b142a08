#pragma once

// The request path between the transport and the handlers: the Host guard, the CORS policy (with the
// Origin refusal), the router with its fallback, and the readers that run before a handler (path
// parameter, JSON body collection). It knows nothing of sockets, so tests drive it directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    struct Prepared {
        const Router::Route* route = nullptr;
        std::string param_text;
        std::int64_t param_int = 0;
    };
    // The router and the readers in front of a handler: an answer given before any handler runs (the
    // fallback's included), or nothing, with the route and its path parameter filled in.
    std::optional<Response> prepare_route(const Request& request, Prepared& prepared) const;

    state::AppState state_;
    Router router_;
    Fallback fallback_;
};

}  // namespace corvantide::api
