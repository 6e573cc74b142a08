/*
 * Lists, adds and deletes whitelist entries for the API. whitelist_handlers() pairs each handler
 * name with a coroutine, bound through with_handles to the database handles that whitelist_routes
 * takes from the application state. Listing prefers the reader pool, while adding and deleting go
 * through the database itself and answer 500 when there is none. Each handler builds its JSON
 * answer field by field.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "api/action_handlers.hpp"
#include "api/body.hpp"
#include "api/query.hpp"
#include "db/database.hpp"
#include "db/whitelist_ops.hpp"
#include "models/api_bodies.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct WhitelistRoutes {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<db::ConnectionPool> readers;
};

WhitelistRoutes whitelist_routes(const state::AppState& state) { return {state.db, state.readers}; }

// Changes only the bytes A to Z, so multi-byte UTF-8 text passes through unaltered.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// An empty or blank domain value would match every name and silence every domain detector.
bool is_blank(const std::string& text) {
    // An empty string counts as blank too, because all_of is true on an empty range. The range
    // from \t to \r also takes in line feed, vertical tab and form feed.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

json::Value entry_json(const db::WhitelistEntry& e) {
    json::ObjectBuilder b;
    b.field_str("created_at", e.created_at);
    b.field_opt_str("description", e.description);
    b.field_i64("id", e.id);
    b.field_str("type", e.type);
    b.field_str("value", e.value);
    return std::move(b).finish();
}

asio::awaitable<Response> list_whitelist(WhitelistRoutes h, RouteContext& ctx) {
    auto query = extract_query<WhitelistQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    json::Array items;
    if (h.readers || h.db) {
        // Without a reader pool the database's own pool serves the read; with neither handle the
        // list stays empty and count is 0.
        auto& pool = h.readers ? *h.readers : *h.db->pool;
        auto entries = co_await db::list_whitelist(pool, std::move(query->ty));
        if (entries) {
            items.reserve(entries->size());
            for (const auto& e : *entries) items.push_back(entry_json(e));
        }
    }
    json::ObjectBuilder b;
    // The size must be read before the next statement moves the array away.
    b.field_u64("count", items.size());
    b.field("items", json::Value(std::move(items)));
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> add_whitelist_entry(WhitelistRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::WhitelistBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    if (body->type != "domain" && body->type != "ip") co_return Response::text(400, "type must be 'domain' or 'ip'");
    if (body->type == "domain" && is_blank(body->value)) co_return Response::text(400, "value must not be empty");
    if (!h.db) co_return Response::text(500, "DB error: no database");
    std::string stored = ascii_lower(body->value);
    auto id = co_await db::upsert_whitelist_entry(*h.db, std::move(stored), body->type, body->description);
    if (!id) co_return db_error_answer(id.error());
    json::ObjectBuilder b;
    b.field_opt_str("description", body->description);
    b.field_i64("id", *id);
    b.field_str("type", body->type);
    // Gives the value back as it was sent, although the lower-case form is what gets stored:
    // "Example.COM" is answered as such but kept as "example.com".
    b.field_str("value", body->value);
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> delete_whitelist_entry(WhitelistRoutes h, RouteContext& ctx) {
    if (!h.db) co_return Response::text(500, "DB error: no database");
    auto rows = co_await db::delete_whitelist_entry(*h.db, ctx.param_int);
    if (!rows) co_return db_error_answer(rows.error());
    json::ObjectBuilder b;
    // An id that matches no row is no error: the answer then has deleted false and rows 0.
    b.field_bool("deleted", *rows > 0);
    b.field_u64("rows", *rows);
    co_return json_answer(std::move(b).finish());
}

}  // namespace

std::vector<NamedHandler> whitelist_handlers() {
    return {
        {"list_whitelist", with_handles(whitelist_routes, list_whitelist)},
        {"add_whitelist_entry", with_handles(whitelist_routes, add_whitelist_entry)},
        {"delete_whitelist_entry", with_handles(whitelist_routes, delete_whitelist_entry)},
    };
}

}  // namespace corvantide::api
