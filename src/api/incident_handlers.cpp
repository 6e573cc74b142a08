/*
 * Lists, correlates and updates incidents through the incident store, and fetches the alerts
 * behind one incident by way of its source address. Each handler reads its query or body, checks
 * that a store exists, awaits the store and turns the result into JSON. Store failures go through
 * one shared database error answer.
 */
#include <optional>
#include <string>

#include "api/action_handlers.hpp"
#include "api/body.hpp"
#include "api/query.hpp"
#include "incident/incident_store.hpp"
#include "models/incident.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

// Correlation window used when the query gives no usable `hours`.
constexpr std::int64_t kDefaultHours = 24;

Response no_store() { return Response::text(500, "DB error: no incident store"); }

// Absent values are written in two ways: score, pid and most texts fall back to 0 or "", while
// asn, dst_port, country_code and vpn_provider keep their absence visible. A score of 0 can
// therefore mean that none was stored.
json::Value alert_json(const incident::IncidentStore::AlertRow& a) {
    json::ObjectBuilder b;
    b.field_i64("anomaly_score", a.anomaly_score.value_or(0));
    b.field("asn", json::value_or_null(a.asn));
    b.field_str("category", a.category.value_or(""));
    b.field_opt_str("country_code", a.country_code);
    b.field_str("dst_ip", a.dst_ip.value_or(""));
    b.field("dst_port", json::value_or_null(a.dst_port));
    b.field_i64("id", a.id);
    b.field_bool("is_vpn", a.is_vpn);
    b.field_str("process_name", a.process_name.value_or(""));
    b.field_i64("process_pid", a.process_pid.value_or(0));
    b.field_str("protocol", a.protocol.value_or(""));
    b.field_str("src_ip", a.src_ip.value_or(""));
    b.field_str("timestamp", a.ts);
    b.field_opt_str("vpn_provider", a.vpn_provider);
    return std::move(b).finish();
}

asio::awaitable<Response> correlate_incidents(std::shared_ptr<incident::IncidentStore> store, RouteContext& ctx) {
    const QueryMap query = read_query_map(ctx.request.query());
    std::int64_t hours = kDefaultHours;
    if (auto it = query.find("hours"); it != query.end()) {
        // Text that is not a number is ignored rather than refused: "hours=48" gives 48,
        // "hours=abc" leaves 24. The answer repeats the value used, so the caller can tell.
        if (auto parsed = parse_i64(it->second)) hours = *parsed;
    }
    if (!store) co_return no_store();
    auto incidents = co_await store->correlate(hours);
    if (!incidents) co_return db_error_answer(incidents.error());
    json::ObjectBuilder b;
    b.field_i64("hours", hours);
    b.field("incidents", models::to_json_value(*incidents));
    b.field_bool("ok", true);
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> list_incidents(std::shared_ptr<incident::IncidentStore> store, RouteContext& ctx) {
    const QueryMap query = read_query_map(ctx.request.query());
    std::optional<std::string> status;
    // Without the parameter the status stays empty, which asks the store for a list with no status
    // given. The text is passed on without being checked against known statuses.
    if (auto it = query.find("status"); it != query.end()) status = it->second;
    if (!store) co_return no_store();
    auto incidents = co_await store->list(std::move(status));
    if (!incidents) co_return db_error_answer(incidents.error());
    json::ObjectBuilder b;
    b.field("incidents", models::to_json_value(*incidents));
    co_return json_answer(std::move(b).finish());
}

// Works in two steps: the id from the path is resolved to a source address, then the alerts are
// looked up by that address. The alerts are thus tied to the address, not to the incident itself.
asio::awaitable<Response> incident_alerts(std::shared_ptr<incident::IncidentStore> store, RouteContext& ctx) {
    if (!store) co_return no_store();
    // The incident is found by scanning the list fetched without a status, so its cost grows with
    // the number of incidents.
    auto incidents = co_await store->list(std::nullopt);
    if (!incidents) co_return db_error_answer(incidents.error());
    std::optional<std::string> src_ip;
    for (const auto& i : *incidents) {
        if (i.id == ctx.param_int) {
            src_ip = i.src_ip;
            break;
        }
    }
    // Still empty here means that no listed incident has this id.
    if (!src_ip) co_return Response::text(404, "Incident not found");
    auto alerts = co_await store->alerts_for_ip(*src_ip);
    if (!alerts) co_return db_error_answer(alerts.error());
    json::Array items;
    items.reserve(alerts->size());
    for (const auto& a : *alerts) items.push_back(alert_json(a));
    json::ObjectBuilder b;
    b.field("alerts", json::Value(std::move(items)));
    b.field_str("src_ip", *src_ip);
    co_return json_answer(std::move(b).finish());
}

// The body is read before the store is checked, so a malformed body gets its own error answer even
// when there is no store.
asio::awaitable<Response> update_incident(std::shared_ptr<incident::IncidentStore> store, RouteContext& ctx) {
    auto body = extract_json<json::Value>(ctx.request);
    if (!body) co_return std::move(body.error());
    // A body whose `status` is missing or not a string sends "open" to the store, so a caller
    // changing only the notes must resend the current status to keep it. Missing or non-string
    // `notes` are passed as absent instead.
    std::string status = "open";
    std::optional<std::string> notes;
    if (const json::Value* s = body->find("status"); s != nullptr && s->as_string() != nullptr)
        status = *s->as_string();
    if (const json::Value* n = body->find("notes"); n != nullptr && n->as_string() != nullptr) notes = *n->as_string();
    if (!store) co_return no_store();
    auto updated = co_await store->update(ctx.param_int, std::move(status), std::move(notes));
    if (!updated) co_return db_error_answer(updated.error());
    // A false result from the store is not an error: the answer is still 200 with `ok` true, and
    // only `updated` differs.
    co_return Response::json(200, *updated ? R"({"ok":true,"updated":true})" : R"({"ok":true,"updated":false})");
}

}  // namespace

std::vector<NamedHandler> incident_handlers() {
    return {
        {"correlate_incidents", with_handles(&state::AppState::incidents, correlate_incidents)},
        {"list_incidents", with_handles(&state::AppState::incidents, list_incidents)},
        {"incident_alerts", with_handles(&state::AppState::incidents, incident_alerts)},
        {"update_incident", with_handles(&state::AppState::incidents, update_incident)},
    };
}

}  // namespace corvantide::api
