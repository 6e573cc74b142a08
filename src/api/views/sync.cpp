// The signature side: an exchange with the sync server on request, the community alerts it sent,
// and the application signatures.

#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "models/app_signature.hpp"
#include "signature/signature_store.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCommunityAlertsSql = "SELECT * FROM community_alerts ORDER BY received_at DESC LIMIT 50";

asio::awaitable<Response> sync_now(RouteContext&) {
    // The exchange with the sync server does not exist in this build; the route already answers
    // as it will once it does: at once, without waiting for any outcome.
    co_return Response::empty(202);
}

asio::awaitable<Response> list_community_alerts(RouteContext& ctx) {
    json::Array alerts;
    if (auto rows = co_await fetch_all(ctx.state, kCommunityAlertsSql)) {
        alerts.reserve(rows->size());
        for (const auto& row : *rows) {
            alerts.emplace_back(object_of(kv("app_name", text_or_null(row, "app_name")),
                                          kv("message", text_or_empty(row, "message")),
                                          kv("received_at", text_or_empty(row, "received_at")),
                                          kv("seen_by_n", int_or_zero(row, "seen_by_n")),
                                          kv("severity", text_or_empty(row, "severity"))));
        }
    }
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
