/*
 * Takes one request through the host checks, the preflight answer, the origin check and routing to
 * a handler, and returns the response. prepare_route either produces the answer itself, from the
 * fallback or as an error, or fills a Prepared with the route and its decoded parameter, from
 * which handle builds the handler's context. A JSON body is collected only after all of that has
 * passed.
 */
#include "api/service.hpp"

#include <fmt/format.h>

#include "api/body.hpp"
#include "api/guards.hpp"
#include "api/query.hpp"
#include "core/env.hpp"

namespace corvantide::api {

namespace {

Response invalid_url(std::string_view message) { return Response::text(400, fmt::format("Invalid URL: {}", message)); }

// Percent-decodes a path segment; "+" is kept, and a "%" that starts no escape stays as written.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. "%2F" gives
        // 2 * 16 + 15 = 47, a slash. The output is not scanned again: "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

ApiService::ApiService(state::AppState state, Router router, Fallback fallback)
    : state_(std::move(state)), router_(std::move(router)), fallback_(std::move(fallback)) {}

boost::asio::awaitable<Response> ApiService::handle(Request& request, BodySource& body, UpgradeSlot* upgrade) const {
    // One coroutine for the layers and the readers: a nested coroutine costs a frame per request,
    // and the handler's own frame is the only other one needed.
    if (duplicate_host(request)) co_return duplicate_host_refusal();
    // This refusal and the preflight answer return at once, so add_cors_headers below does not run
    // on them.
    if (!host_allowed(request)) co_return host_refusal();
    if (request.method == Method::Options) co_return cors_preflight(request);
    // No co_await inside a conditional expression: g++ 12 mishandles the temporaries there.
    Response response;
    Prepared prepared;
    // Tested before routing, so a refused request reaches neither the fallback nor a handler.
    if (origin_refused(request)) {
        response = origin_refusal();
    } else if (auto early = prepare_route(request, prepared)) {
        response = std::move(*early);
    } else {
        // The state is cloned only for a request that reaches a handler.
        const state::AppState state = state_;
        RouteContext ctx{request, std::move(prepared.param_text), prepared.param_int, upgrade};
        const Router::Route& route = *prepared.route;
        if (route.row.input == Input::Json) {
            auto collected = co_await collect_json_body(request, body);
            if (!collected) {
                response = collected.error().response();
            } else {
                response = co_await route.handler(state, ctx);
            }
        } else {
            response = co_await route.handler(state, ctx);
        }
    }
    add_cors_headers(response, request);
    co_return response;
}

// Returns the finished answer when no handler is to run; nullopt means ctx.route is set and the
// request passed its checks. param_int is written for Int routes only.
std::optional<Response> ApiService::prepare_route(const Request& request, Prepared& ctx) const {
    const auto match = router_.match(request.method, request.path());
    if (match.kind == Router::Match::Kind::NoPath) return fallback_(request);
    if (match.kind == Router::Match::Kind::MethodNotAllowed) {
        Response r = Response::empty(405);
        r.add_header("Allow", match.allow);
        return r;
    }
    ctx.route = match.route;
    const RouteRow& row = ctx.route->row;
    if (row.param != ParamType::None) {
        ctx.param_text = percent_decode(match.raw_param);
        // For a path such as "/a/:id/b" this leaves "id/b"; the error below cuts it at the slash
        // to name "id".
        const auto name = row.path.substr(row.path.find(':') + 1);
        // Checked after decoding, since an escape such as "%FF" can produce bytes that are not
        // UTF-8.
        if (!core::is_valid_utf8(ctx.param_text)) {
            return invalid_url(fmt::format("Invalid UTF-8 in `{}`", name.substr(0, name.find('/'))));
        }
        if (row.param == ParamType::Int) {
            auto v = parse_i64(ctx.param_text);
            if (!v) return invalid_url(fmt::format("Cannot parse `{}` to a `i64`", ctx.param_text));
            ctx.param_int = *v;
        }
    }
    if (row.input == Input::Query) {
        if (auto error = query_error(row.query, request.query())) return query_rejection(*error);
    }
    return std::nullopt;
}

}  // namespace corvantide::api
