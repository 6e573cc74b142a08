/*
 * Answers the firewall requests: listing rules, alerts and policies, reporting status, blocking
 * and unblocking addresses and programs, and changing policies. Work on the operating system's
 * rules is passed as a callable to `call_backend` on the shared manager, while alerts and policies
 * go through the manager's own methods. The four block and unblock handlers share one order: check
 * the input, derive the rule name, obtain `change_target` for that name, run the backend call,
 * then write the history row. A backend failure in them returns before the history is touched.
 */
#include "api/firewall_handlers.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/body.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "db/firewall_rule_ops.hpp"
#include "firewall/firewall_manager.hpp"
#include "firewall/targets.hpp"
#include "firewall/windows_rules.hpp"
#include "json/value.hpp"
#include "models/api_bodies.hpp"

namespace corvantide::api {

namespace asio = boost::asio;

namespace {

// What this family of handlers works on.
struct FirewallRoutes {
    std::shared_ptr<db::Database> db;
    // May be null; `list_firewall_rules` then reads through the pool of `db` instead.
    std::shared_ptr<db::ConnectionPool> readers;
    std::shared_ptr<firewall::FirewallManager> firewall;
};

// Copies the shared pointers, and the handlers take the result by value, so the objects stay alive
// in the coroutine's frame across each suspension, whatever happens to the state's own pointers.
FirewallRoutes firewall_routes(const state::AppState& state) { return {state.db, state.readers, state.firewall}; }

constexpr std::string_view kTarget = "corvantide_agent::api";

using platform::FirewallBackend;

// For successful answers built as a value tree; failures are sent as plain text or as an empty
// answer with their own status.
Response json_answer(const json::Value& value) { return Response::json(200, json::to_text(value)); }

// The reason as the log shows it: Some("…") or None.
std::string debug_reason(const std::optional<std::string>& reason) {
    // The quotes come from `debug_quoted`, so a reason whose text is None still differs from a
    // missing one.
    return reason ? fmt::format("Some({})", core::debug_quoted(*reason)) : std::string("None");
}

// The cast brings the system clock's own resolution, which varies by platform, to the one
// `SysNanos` uses.
core::SysNanos now() {
    return std::chrono::time_point_cast<core::SysNanos::duration>(std::chrono::system_clock::now());
}

json::Value rule_object(const firewall::WindowsFirewallRule& rule) {
    json::ObjectBuilder b;
    b.field_str("name", rule.name);
    b.field_str("direction", rule.direction);
    b.field_str("action", rule.action);
    b.field_bool("enabled", rule.enabled);
    b.field_str("target_type", rule.target_type);
    b.field_str("target_value", rule.target_value);
    // `finish` is called on an rvalue, which gives up the builder; `b` must not be used
    // afterwards.
    return std::move(b).finish();
}

// Reason, author and removal time are optional in the row, so they go through the optional-string
// method rather than `field_str`.
json::Value history_object(const models::FirewallRule& row) {
    json::ObjectBuilder b;
    b.field_i64("id", row.id);
    b.field_str("target_type", row.target_type);
    b.field_str("target_value", row.target_value);
    b.field_str("action", row.action);
    b.field_opt_str("reason", row.reason);
    b.field_opt_str("applied_by", row.applied_by);
    b.field_str("created_at", row.created_at);
    b.field_opt_str("removed_at", row.removed_at);
    return std::move(b).finish();
}

// The middle field's name is chosen by the caller: the address handlers pass "ip" and
// `unblock_program` passes "exe_path", each with the matching value between the action and the
// "ok" status.
json::Value action_answer(std::string_view action, std::string_view key, std::string_view value) {
    json::ObjectBuilder b;
    b.field_str("action", action);
    b.field_str(key, value);
    b.field_str("status", "ok");
    return std::move(b).finish();
}

// The address as sent, except an IPv4-mapped one, which is answered as the IPv4 address it was taken for.
std::string answered_address(const firewall::BlockTarget& target, const std::string& sent) {
    return target.mapped_ipv4 ? target.text() : sent;
}

// Joins two independent sources: the rules the backend reports now and the recent rows of the
// database. A failure in either leaves its array empty, and the answer is still 200 with whatever
// the other source gave.
asio::awaitable<Response> list_firewall_rules(FirewallRoutes h, RouteContext&) {
    // The local has the same name as the namespace. That is harmless to `firewall::` below,
    // because lookup before `::` ignores variables.
    auto firewall = h.firewall;
    auto list = [](FirewallBackend& b) { return firewall::list_windows_rules(b); };
    auto rules = co_await firewall->call_backend(std::move(list));
    json::Array os_rules;
    if (rules) {
        for (const auto& rule : *rules) os_rules.push_back(rule_object(rule));
    }
    json::Array history;
    // `h.db` is dereferenced here only when there is no reader pool, so one of the two must be
    // set.
    auto& history_pool = h.readers ? *h.readers : *h.db->pool;
    if (auto rows = co_await db::recent_firewall_rules(history_pool)) {
        for (const auto& row : *rows) history.push_back(history_object(row));
    }
    json::ObjectBuilder b;
    // The size has to be read before the next statement moves the array away.
    b.field_u64("os_rules_count", os_rules.size());
    b.field("os_rules", std::move(os_rules));
    b.field("history", std::move(history));
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> list_firewall_alerts(FirewallRoutes h, RouteContext&) {
    const auto alerts = co_await h.firewall->unresolved_alerts();
    // Unlike its neighbours, this handler writes the JSON text directly instead of building a
    // value tree first.
    auto w = json::Writer::answer();
    {
        json::ListWriter list(w);
        for (const auto& alert : alerts) models::write_firewall_alert(list.element(), alert);
        // The list must be ended before the status is checked and the text taken, or the closing
        // of the array would not be part of either. The inner scope also ends the list writer's
        // life before `w` is used again.
        list.end();
    }
    // The status is read once, after the whole list, so an error from any alert replaces the
    // complete answer with a 500 and no partial JSON is sent.
    if (auto st = w.status(); !st) co_return Response::text(500, st.error().message());
    co_return Response::json(200, w.take());
}

asio::awaitable<Response> list_firewall_policies(FirewallRoutes h, RouteContext&) {
    const auto policies = co_await h.firewall->list_policies();
    json::Array pairs;
    for (const auto& p : policies) {
        json::Array ports;
        for (const auto port : p.allowed_ports) ports.emplace_back(port);
        json::ObjectBuilder b;
        b.field_bool("allowed", p.allowed);
        b.field("allowed_ports", std::move(ports));
        b.field_datetime("created_at", p.created_at);
        // A policy is sent as a two-element array, not as an object keyed by process. A process
        // "demo" allowed on ports 80 and 443 gives ["demo", {"allowed": true, "allowed_ports":
        // [80, 443], "created_at": ...}].
        pairs.emplace_back(json::Array{json::Value(p.process), std::move(b).finish()});
    }
    json::ObjectBuilder b;
    b.field("policies", std::move(pairs));
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> firewall_status(FirewallRoutes h, RouteContext&) {
    // The qualified name matters: without `firewall::` it would find this handler, which is also
    // called `firewall_status`.
    auto query = [](FirewallBackend& b) { return firewall::firewall_status(b); };
    // The query yields a plain status, not a result that may hold an error, so there is no failure
    // branch here.
    const firewall::FirewallStatus status = co_await h.firewall->call_backend(std::move(query));
    json::Array profiles;
    for (const auto& p : status.profiles) {
        json::ObjectBuilder pb;
        pb.field_str("name", p.name);
        pb.field_bool("enabled", p.enabled);
        pb.field_str("default_inbound", p.default_inbound);
        pb.field_str("default_outbound", p.default_outbound);
        profiles.push_back(std::move(pb).finish());
    }
    json::ObjectBuilder b;
    b.field_u64("corvantide_rules_count", status.corvantide_rules_count);
    b.field_bool("enabled", status.enabled);
    b.field("profiles", std::move(profiles));
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> block_ip(FirewallRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::BlockIpRequest>(ctx.request);
    if (!body) co_return std::move(body.error());
    auto target = firewall::parse_block_target(body->ip);
    if (!target) co_return Response::text(400, fmt::format("block_ip failed: {}", target.error().message()));
    // The parsed target's own text, not the text sent, goes into the rule name, the backend call
    // and the history row. `unblock_ip` derives it the same way, so spellings that parse to the
    // same target text reach the same rule and row.
    const std::string address = target->text();
    const std::string name = firewall::ip_rule_name(address);
    auto firewall = h.firewall;
    {
        // `change` lives to the end of this block, so it spans both the backend call and the
        // history write. Shortening its scope would leave the row written outside the change.
        auto change = co_await firewall->change_target(name);
        // Captures copies, so the callable does not depend on locals of this coroutine wherever
        // the manager runs it.
        auto apply = [name, address](FirewallBackend& b) { return firewall::block_address(b, name, address); };
        if (auto st = co_await firewall->call_backend(std::move(apply)); !st) {
            co_return Response::text(400, fmt::format("block_ip failed: {}", st.error().message()));
        }
        (void)co_await db::upsert_firewall_rule(*h.db, "ip", address, "block", body->reason, "api");
    }
    CVT_WARN(kTarget, "🚫 Firewall: blocked IP {} (reason: {})", address, debug_reason(body->reason));
    co_return json_answer(action_answer("blocked", "ip", answered_address(*target, body->ip)));
}

// The reverse of `block_ip`, taking the same body type. The history row is looked up by the same
// type, address and "block" action that blocking wrote, so these three values must stay equal in
// both handlers.
asio::awaitable<Response> unblock_ip(FirewallRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::BlockIpRequest>(ctx.request);
    if (!body) co_return std::move(body.error());
    auto target = firewall::parse_block_target(body->ip);
    if (!target) co_return Response::text(400, fmt::format("unblock_ip failed: {}", target.error().message()));
    const std::string address = target->text();
    const std::string name = firewall::ip_rule_name(address);
    auto firewall = h.firewall;
    {
        // Obtained under the same name that `block_ip` uses for this address, so both handlers ask
        // the manager for the same target.
        auto change = co_await firewall->change_target(name);
        auto apply = [name](FirewallBackend& b) { return firewall::delete_windows_rule(b, name); };
        if (auto st = co_await firewall->call_backend(std::move(apply)); !st) {
            co_return Response::text(400, fmt::format("unblock_ip failed: {}", st.error().message()));
        }
        (void)co_await db::remove_firewall_rule(*h.db, "ip", address, "block");
    }
    CVT_INFO(kTarget, "✅ Firewall: unblocked IP {}", address);
    co_return json_answer(action_answer("unblocked", "ip", answered_address(*target, body->ip)));
}

asio::awaitable<Response> block_program(FirewallRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::BlockProgramRequest>(ctx.request);
    if (!body) co_return std::move(body.error());
    // Checked first, because the rule name is cut from the path and the path itself is handed to
    // the backend.
    if (auto st = firewall::check_program_path(body->exe_path); !st) {
        co_return Response::text(400, fmt::format("block_process failed: {}", st.error().message()));
    }
    const std::string path = body->exe_path;
    // The name comes from the file name alone, while the backend call and the history row carry
    // the full path.
    const std::string name = firewall::program_rule_name(firewall::program_file_name(path));
    auto firewall = h.firewall;
    // Declared outside the block because it is filled during the change and read afterwards, when
    // the answer is built.
    std::optional<std::string> unenforced;
    {
        auto change = co_await firewall->change_target(name);
        // Blocks and then asks about enforcement in the same backend call. Three outcomes come
        // back: an error when blocking failed, an empty optional when there is nothing to report,
        // and a text when the rule is in place but not enforced. Both arms spell out the result
        // type because the conditional operator needs a common one.
        auto apply = [name, path](FirewallBackend& b) {
            auto st = firewall::block_program_path(b, name, path);
            return st ? core::Result<std::optional<std::string>>(b.program_rules_unenforced())
                      : core::Result<std::optional<std::string>>(std::unexpected(st.error()));
        };
        auto done = co_await firewall->call_backend(std::move(apply));
        if (!done) co_return Response::text(400, fmt::format("block_process failed: {}", done.error().message()));
        unenforced = std::move(*done);
        (void)co_await db::upsert_firewall_rule(*h.db, "program", path, "block", body->reason, "api");
    }
    CVT_WARN(kTarget, "🚫 Firewall: blocked program {} (reason: {})", path, debug_reason(body->reason));
    // Built here rather than by `action_answer`, since two more fields may follow the status.
    json::ObjectBuilder b;
    b.field_str("action", "blocked");
    b.field_str("exe_path", path);
    b.field_str("status", "ok");
    // Where the platform cannot enforce it, the answer says so rather than claim a block that is not there.
    if (unenforced) {
        b.field_bool("enforced", false);
        b.field_str("enforcement", *unenforced);
    }
    co_return json_answer(std::move(b).finish());
}

// Repeats the path check and the name derivation of `block_program`; a change to either there must
// be made here too, or the rule would no longer be found by its name.
asio::awaitable<Response> unblock_program(FirewallRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::BlockProgramRequest>(ctx.request);
    if (!body) co_return std::move(body.error());
    if (auto st = firewall::check_program_path(body->exe_path); !st) {
        co_return Response::text(400, fmt::format("unblock_process failed: {}", st.error().message()));
    }
    const std::string path = body->exe_path;
    const std::string name = firewall::program_rule_name(firewall::program_file_name(path));
    auto firewall = h.firewall;
    {
        auto change = co_await firewall->change_target(name);
        auto apply = [name](FirewallBackend& b) { return firewall::delete_windows_rule(b, name); };
        if (auto st = co_await firewall->call_backend(std::move(apply)); !st) {
            co_return Response::text(400, fmt::format("unblock_process failed: {}", st.error().message()));
        }
        (void)co_await db::remove_firewall_rule(*h.db, "program", path, "block");
    }
    CVT_INFO(kTarget, "✅ Firewall: unblocked program {}", path);
    co_return json_answer(action_answer("unblocked", "exe_path", path));
}

asio::awaitable<Response> delete_all_firewall_rules(FirewallRoutes h, RouteContext&) {
    auto firewall = h.firewall;
    std::size_t count = 0;
    {
        // Listing and deleting share one backend call. The return type is written out because the
        // two kinds of return, an error and a size, would not let the compiler deduce one. When
        // the listing fails, nothing has been deleted yet and the answer is 500.
        auto apply = [](FirewallBackend& b) -> core::Result<std::size_t> {
            auto rules = firewall::list_windows_rules(b);
            if (!rules) return std::unexpected(rules.error());
            for (const auto& rule : *rules) (void)firewall::delete_windows_rule(b, rule.name);
            return rules->size();
        };
        auto done = co_await firewall->call_backend(std::move(apply));
        if (!done) co_return Response::text(500, fmt::format("delete_all failed: {}", done.error().message()));
        count = *done;
    }
    CVT_WARN(kTarget, "🧹 Firewall: deleted all {} Corvantide rules", count);
    json::ObjectBuilder b;
    b.field_u64("deleted", count);
    b.field_str("status", "ok");
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> set_firewall_policy(FirewallRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::SetPolicyBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    // The creation time is taken here, not from the request. The ports are moved out of the body,
    // which leaves its process name intact for the next statement.
    firewall::ProcessPolicy policy{body->allowed, std::move(body->allowed_ports), now()};
    co_await h.firewall->set_policy(std::move(body->process), std::move(policy));
    co_return Response::empty(200);
}

asio::awaitable<Response> resolve_firewall_alert(FirewallRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::ResolveAlertBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    const auto decision = models::firewall_decision_from_request(body->action);
    // An action with no matching decision answers 400 before the manager is called, so the alert
    // is left as it was.
    if (!decision) co_return Response::empty(400);
    (void)co_await h.firewall->resolve_alert(std::move(body->alert_id), *decision);
    co_return Response::empty(200);
}

}  // namespace

// Ties the handler names to their functions. `firewall_routes` is passed along as the step that
// picks the needed handles from the application state, so a handler that needs another handle gets
// it by extending `FirewallRoutes` and that function.
std::vector<NamedHandler> firewall_handlers() {
    return {
        {"list_firewall_rules", with_handles(firewall_routes, list_firewall_rules)},
        {"list_firewall_alerts", with_handles(firewall_routes, list_firewall_alerts)},
        {"list_firewall_policies", with_handles(firewall_routes, list_firewall_policies)},
        {"firewall_status", with_handles(firewall_routes, firewall_status)},
        {"block_ip", with_handles(firewall_routes, block_ip)},
        {"unblock_ip", with_handles(firewall_routes, unblock_ip)},
        {"block_program", with_handles(firewall_routes, block_program)},
        {"unblock_program", with_handles(firewall_routes, unblock_program)},
        {"delete_all_firewall_rules", with_handles(firewall_routes, delete_all_firewall_rules)},
        {"set_firewall_policy", with_handles(firewall_routes, set_firewall_policy)},
        {"resolve_firewall_alert", with_handles(firewall_routes, resolve_firewall_alert)},
    };
}

}  // namespace corvantide::api
