#pragma once

// The router: method and path (with one-segment path parameters) to a handler. It is built once at start
// and shared read-only by every connection task.

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/query.hpp"
#include "state/app_state.hpp"

namespace corvantide::api {

// The type a route's path parameter is read into before its handler runs.
enum class ParamType : std::uint8_t { None, Text, Int };
// What the handler reads after its path parameter: nothing, its query structure, or a JSON body.
// Only JSON routes have their bodies read (and refused) before the handler runs.
enum class Input : std::uint8_t { None, Query, Json };

// The connection's pending switch to another protocol; only the WebSocket route uses it.
class UpgradeSlot {
public:
    virtual ~UpgradeSlot() = default;
    // False when the connection cannot be handed over (already taken, or not served by the HTTP server).
    virtual bool available() const = 0;
    // Asks the server to switch the connection once the handler has answered; the session then runs
    // on the connection's task, feeding the client from this sender's channel.
    virtual void take(models::EventSender events) = 0;
};

// What a handler reads of its request.
struct RouteContext {
    Request& request;
    std::string param_text;      // the percent-decoded path parameter (valid UTF-8)
    std::int64_t param_int = 0;  // the same, read as an integer, for Int parameters
    UpgradeSlot* upgrade = nullptr;
};

// A route's handler as the router holds it: given the request's clone of the state, from which it
// takes only the handles its family works on (see with_handles).
using Handler = std::function<boost::asio::awaitable<Response>(const state::AppState&, RouteContext&)>;

// A handler of a family: `pick` takes the family's handles from the state (a member pointer for one
// handle, a function for a small struct of them), and `handler(handles, ctx)` sees nothing else, so
// what a family can reach is written in one place.
template <class Pick, class F>
Handler with_handles(Pick pick, F handler) {
    return [pick, handler](const state::AppState& state, RouteContext& ctx) {
        return handler(std::invoke(pick, state), ctx);
    };
}

// A handler that works on no shared handle.
template <class F>
Handler without_handles(F handler) {
    return [handler](const state::AppState&, RouteContext& ctx) { return handler(ctx); };
}

struct RouteRow {
    Method method;
    std::string_view path;  // segments; ":name" is a parameter
    ParamType param;
    Input input;
    std::string_view handler;  // the handler's name, also used in not-yet-built answers
    QueryType query = QueryType::None;
};

// The API's route registrations in registration order.
std::span<const RouteRow> route_table();

struct NamedHandler {
    std::string_view name;
    Handler handler;
};
// Handlers that exist; every other route of the table is listed by `pending_handlers`.
std::vector<NamedHandler> built_handlers();
// Handlers whose routes are registered but answer 501 until their module lands.
std::span<const std::string_view> pending_handlers();
Response pending_answer(const RouteRow& row);

class Router {
public:
    struct Route {
        RouteRow row;
        Handler handler;
    };

    struct Match {
        enum class Kind { NoPath, MethodNotAllowed, Found } kind = Kind::NoPath;
        const Route* route = nullptr;
        std::string_view raw_param;  // the parameter segment as sent
        std::string allow;           // for MethodNotAllowed: "GET,HEAD,POST"
    };

    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    void add(const RouteRow& row, Handler handler);
    // HEAD finds the GET registration of the path.
    Match match(Method method, std::string_view path) const;
    std::size_t size() const;

private:
    struct Node;
    std::unique_ptr<Node> root_;
    std::size_t count_ = 0;
};

// The router over the whole table; ends the program when the table names a handler that is neither
// built nor pending (a build fault, found by the first start).
Router build_router();

}  // namespace corvantide::api
