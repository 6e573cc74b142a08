/*
 * Lists, creates, changes and deletes playbook rules through the playbook store. Handlers that
 * take a rule parse the body first, then check that a store exists, then await the store and
 * translate its result. The rule's id comes from the store or the path when answering or updating,
 * and database failures share one error answer.
 */
#include <string>

#include "api/action_handlers.hpp"
#include "api/body.hpp"
#include "models/api_bodies.hpp"
#include "playbook/playbook_store.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

Response no_store() { return Response::text(500, "DB error: no playbook store"); }

// Fields are written in alphabetical order. This is the shape of a rule in listings only; create
// and update answer with short results instead of the rule.
json::Value rule_json(const models::PlaybookRule& r) {
    json::ObjectBuilder b;
    b.field_bool("block_dst_ip", r.block_dst_ip);
    b.field_bool("block_src_ip", r.block_src_ip);
    b.field_str("categories", r.categories);
    b.field_opt_str("created_at", r.created_at);
    b.field_bool("enabled", r.enabled);
    b.field_id(r.id);
    b.field_str("min_severity", r.min_severity);
    b.field_str("name", r.name);
    b.field_u32("threshold", r.threshold);
    b.field_u64("window_secs", r.window_secs);
    return std::move(b).finish();
}

// `updated` carries the store's result, while `ok` says only that the call itself did not fail.
Response ok_updated(bool updated) {
    return Response::json(200, updated ? R"({"ok":true,"updated":true})" : R"({"ok":true,"updated":false})");
}

// A store without rules gives an empty `rules` array, not an error.
asio::awaitable<Response> list_playbook_rules(std::shared_ptr<playbook::PlaybookStore> store, RouteContext&) {
    if (!store) co_return no_store();
    auto rules = co_await store->list();
    if (!rules) co_return db_error_answer(rules.error());
    json::Array items;
    items.reserve(rules->size());
    for (const auto& r : *rules) items.push_back(rule_json(r));
    json::ObjectBuilder b;
    b.field("rules", json::Value(std::move(items)));
    co_return json_answer(std::move(b).finish());
}

// Answers with the id returned by the store, which the client needs for later updates and
// deletions.
asio::awaitable<Response> create_playbook_rule(std::shared_ptr<playbook::PlaybookStore> store, RouteContext& ctx) {
    auto body = extract_json<models::PlaybookRule>(ctx.request);
    // A body that does not parse as a rule has its answer ready in the error, which is moved out
    // as it stands.
    if (!body) co_return std::move(body.error());
    if (!store) co_return no_store();
    auto id = co_await store->create(*body);
    if (!id) co_return db_error_answer(id.error());
    json::ObjectBuilder b;
    b.field_i64("id", *id);
    b.field_bool("ok", true);
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> update_playbook_rule(std::shared_ptr<playbook::PlaybookStore> store, RouteContext& ctx) {
    auto body = extract_json<models::PlaybookRule>(ctx.request);
    if (!body) co_return std::move(body.error());
    if (!store) co_return no_store();
    // The id in the path replaces the one in the body: a request for rule 7 whose body says 3
    // updates rule 7. This must happen before the store call.
    body->id = ctx.param_int;
    auto updated = co_await store->update(*body);
    if (!updated) co_return db_error_answer(updated.error());
    co_return ok_updated(*updated);
}

asio::awaitable<Response> delete_playbook_rule(std::shared_ptr<playbook::PlaybookStore> store, RouteContext& ctx) {
    if (!store) co_return no_store();
    auto deleted = co_await store->remove(ctx.param_int);
    if (!deleted) co_return db_error_answer(deleted.error());
    json::ObjectBuilder b;
    // False is still a successful answer with status 200, so clients should read `deleted` rather
    // than `ok` to learn the outcome.
    b.field_bool("deleted", *deleted);
    b.field_bool("ok", true);
    co_return json_answer(std::move(b).finish());
}

}  // namespace

// Each handler gets only the `playbooks` pointer out of the application state, and that pointer
// may be null, hence the check in every handler.
std::vector<NamedHandler> playbook_handlers() {
    return {
        {"list_playbook_rules", with_handles(&state::AppState::playbooks, list_playbook_rules)},
        {"create_playbook_rule", with_handles(&state::AppState::playbooks, create_playbook_rule)},
        {"update_playbook_rule", with_handles(&state::AppState::playbooks, update_playbook_rule)},
        {"delete_playbook_rule", with_handles(&state::AppState::playbooks, delete_playbook_rule)},
    };
}

}  // namespace corvantide::api
