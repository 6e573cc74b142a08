// The signature side: an exchange with the sync server on request, the community alerts it sent,
// and the application signatures.

#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "models/app_signature.hpp"
#include "signature/signature_store.hpp"
#include "state/app_state.hpp"
#include "sync/sync_exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCommunityAlertsSql = "SELECT * FROM community_alerts ORDER BY received_at DESC LIMIT 50";

asio::awaitable<Response> sync_now(RouteContext& ctx) {
    // Answered at once; the exchange runs on its own and its outcome is dropped.
    asio::co_spawn(co_await asio::this_coro::executor,
                   sync::sync_once(ctx.state.sync, ctx.state.signatures, ctx.state.db, ctx.state.blocking),
                   asio::detached);
    co_return Response::empty(202);
}

asio::awaitable<Response> list_community_alerts(RouteContext& ctx) {
    const auto rows = co_await fetch_all(ctx.state, kCommunityAlertsSql);
    json::Array alerts = json_rows(rows, [](const db::Row& row) {
        return object_of(kv("app_name", text_or_null(row, "app_name")), kv("message", text_or_empty(row, "message")),
                         kv("received_at", text_or_empty(row, "received_at")),
                         kv("seen_by_n", int_or_zero(row, "seen_by_n")),
                         kv("severity", text_or_empty(row, "severity")));
    });
    co_return json_ok(object_of(kv("alerts", json::Value(std::move(alerts)))));
}

asio::awaitable<Response> list_signatures(RouteContext& ctx) {
    json::Array out;
    if (ctx.state.signatures) {
        for (const auto& s : co_await ctx.state.signatures->list()) out.push_back(models::to_json_value(s));
    }
    co_return json_ok(object_of(kv("signatures", json::Value(std::move(out)))));
}

asio::awaitable<Response> get_signature(RouteContext& ctx) {
    std::optional<models::AppSignature> found;
    if (ctx.state.signatures) found = co_await ctx.state.signatures->get(ctx.param_text);
    if (!found) co_return json_ok(object_of(kv("error", json::Value("not found"))));
    co_return json_ok(object_of(kv("signature", models::to_json_value(*found))));
}

}  // namespace

std::vector<NamedHandler> sync_handlers() {
    return {
        {"sync_now", sync_now},
        {"list_community_alerts", list_community_alerts},
        {"list_signatures", list_signatures},
        {"get_signature", get_signature},
    };
}

}  // namespace corvantide::api::views
