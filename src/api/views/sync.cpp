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

// What this family of handlers works on.
struct SyncViews {
    ViewStore store;
    // The signature handlers treat a null store as an empty one and test it before each use.
    std::shared_ptr<signature::SignatureStore> signatures;
    std::shared_ptr<sync::SyncClient> sync;
    core::BlockingPool* blocking;
};

// The shared pointers are copied into the handler's own SyncViews, so the signature store and the
// sync client stay alive while its coroutine is suspended. The blocking pool is a raw pointer, and
// holding it extends no lifetime.
SyncViews sync_views(const state::AppState& state) {
    return {view_store(state), state.signatures, state.sync, state.blocking};
}

constexpr std::string_view kCommunityAlertsSql = "SELECT * FROM community_alerts ORDER BY received_at DESC LIMIT 50";

asio::awaitable<Response> sync_now(SyncViews h, RouteContext&) {
    // Answered at once; the exchange runs on its own and its outcome is dropped.
    asio::co_spawn(co_await asio::this_coro::executor, sync::sync_once(h.sync, h.signatures, h.store.db, h.blocking),
                   asio::detached);
    // 202 says only that the exchange was started: a caller learns nothing here of its success or
    // failure.
    co_return Response::empty(202);
}

asio::awaitable<Response> list_community_alerts(SyncViews h, RouteContext&) {
    // The result goes to json_rows unopened, so a failed query is dealt with there and not in this
    // handler.
    const auto rows = co_await fetch_all(h.store, kCommunityAlertsSql);
    json::Array alerts = json_rows(rows, [](const db::Row& row) {
        return object_of(kv("app_name", text_or_null(row, "app_name")), kv("message", text_or_empty(row, "message")),
                         kv("received_at", text_or_empty(row, "received_at")),
                         kv("seen_by_n", int_or_zero(row, "seen_by_n")),
                         kv("severity", text_or_empty(row, "severity")));
    });
    co_return json_ok(object_of(kv("alerts", json::Value(std::move(alerts)))));
}

asio::awaitable<Response> list_signatures(SyncViews h, RouteContext&) {
    json::Array out;
    if (h.signatures) {
        // The awaited list lives until the loop ends. Without a store the array is simply left
        // empty, so the answer keeps the same shape.
        for (const auto& s : co_await h.signatures->list()) out.push_back(models::to_json_value(s));
    }
    co_return json_ok(object_of(kv("signatures", json::Value(std::move(out)))));
}

asio::awaitable<Response> get_signature(SyncViews h, RouteContext& ctx) {
    std::optional<models::AppSignature> found;
    if (h.signatures) found = co_await h.signatures->get(ctx.param_text);
    // A missing store and an unknown key leave the same empty optional and give the same answer.
    // It goes out through json_ok, so a client has to look for the error key in the body.
    if (!found) co_return json_ok(object_of(kv("error", json::Value("not found"))));
    co_return json_ok(object_of(kv("signature", models::to_json_value(*found))));
}

}  // namespace

std::vector<NamedHandler> sync_handlers() {
    return {
        {"sync_now", with_handles(sync_views, sync_now)},
        {"list_community_alerts", with_handles(sync_views, list_community_alerts)},
        {"list_signatures", with_handles(sync_views, list_signatures)},
        {"get_signature", with_handles(sync_views, get_signature)},
    };
}

}  // namespace corvantide::api::views
