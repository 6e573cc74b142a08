/*
 * Answers a route request from the database cache when the entry is recent enough, otherwise by
 * running a trace and storing its hops. Two further handlers start the GeoIP update and report on
 * it. Each handler receives a small bundle of shared pointers copied from the application state,
 * so what it uses stays alive across its suspensions.
 */
#include "api/handlers/traceroute_geoipupdate.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/time_text.hpp"
#include "db/traceroute_ops.hpp"
#include "geoipupdate/geoip_updater.hpp"
#include "json/value.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/geoip.hpp"
#include "traceroute/traceroute_runner.hpp"

namespace corvantide::api {

namespace asio = boost::asio;

namespace {

// What this family of handlers works on.
struct RouteAndUpdateHandles {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<threat_intel::GeoIp> geoip;
    std::shared_ptr<geoipupdate::GeoIpUpdater> geoip_updater;
    std::shared_ptr<traceroute::TracerouteRunner> traceroute;
};

RouteAndUpdateHandles route_and_update_handles(const state::AppState& state) {
    return {state.db, state.geoip, state.geoip_updater, state.traceroute};
}

// Seven days.
constexpr std::chrono::hours kCacheLifetime{168};

Response json_answer(int status, json::ObjectBuilder b) {
    return Response::json(status, json::to_text(std::move(b).finish()));
}

// Serves cached and newly traced routes alike; only `cached` and the time tell them apart.
Response route_answer(bool cached, const std::string& cached_at, std::span<const models::TracerouteHop> hops,
                      const std::string& target) {
    json::ObjectBuilder b;
    b.field_bool("cached", cached);
    b.field_str("cached_at", cached_at);
    b.field("hops", models::traceroute_hops_to_json(hops));
    b.field_str("target_ip", target);
    return json_answer(200, std::move(b));
}

// A failed trace is still a 200 with an empty hop list, so clients must look for `error` rather
// than at the status.
Response failed_trace(const std::string& error, const std::string& target) {
    json::ObjectBuilder b;
    b.field_bool("cached", false);
    b.field_str("error", error);
    b.field("hops", json::Value(json::Array{}));
    b.field_str("target_ip", target);
    return json_answer(200, std::move(b));
}

// Compared as points in time, so the calendar days the two times fall on do not matter.
bool fresh(const db::CachedRoute& route) {
    // An entry without hops counts as stale, so an empty result is traced again instead of being
    // served for a week.
    if (route.hops.empty()) return false;
    const auto stored = core::parse_sqlite_datetime(route.cached_at);
    // A stored time that cannot be parsed also makes the entry stale.
    if (!stored) return false;
    // The limit is inclusive: a route stored on the 1st at 10:00 is served from the cache up to
    // the 8th at 10:00.
    return std::chrono::system_clock::now() - *stored <= kCacheLifetime;
}

}  // namespace

asio::awaitable<Response> traceroute_ip(RouteAndUpdateHandles h, RouteContext& ctx) {
    const std::string target = ctx.param_text;
    // Checked before anything else, so text that is not an address reaches neither the cache nor
    // the runner.
    if (!platform::IpAddress::parse(target)) co_return failed_trace(std::string(traceroute::kNotAnAddress), target);

    auto cached = co_await db::load_traceroute_cache(*h.db, target);
    if (cached && fresh(*cached)) co_return route_answer(true, cached->cached_at, cached->hops, target);

    const std::shared_ptr<const threat_intel::GeoIp> geoip = h.geoip;
    auto trace = co_await h.traceroute->run(target, geoip);
    if (!trace) co_return failed_trace(trace.error().message(), target);
    // The answer does not depend on the cache write; a failed one only means the next request traces again.
    std::vector<models::TracerouteHop> hops = trace->hops;
    (void)co_await db::store_traceroute_cache(*h.db, target, std::move(hops));
    // The cache write consumed its own copy of the hops, so those in `trace` are still whole for
    // the answer.
    co_return route_answer(false, trace->completed_at, trace->hops, target);
}

asio::awaitable<Response> trigger_geoipupdate(RouteAndUpdateHandles h, RouteContext&) {
    auto result = co_await geoipupdate::run_geoipupdate(*h.geoip_updater);
    // An update that fails gives a 503 with the reason as plain text, unlike a failed trace.
    if (!result) co_return Response::text(503, fmt::format("geoipupdate failed: {}", result.error().message()));
    json::ObjectBuilder b;
    b.field_str("message", *result);
    b.field_str("status", "ok");
    co_return json_answer(200, std::move(b));
}

asio::awaitable<Response> geoipupdate_status(RouteAndUpdateHandles h, RouteContext&) {
    // The time is copied out inside the inner scope so that the read guard is released before the
    // next co_await; otherwise the lock would stay held while availability is checked.
    std::optional<core::SysNanos> last;
    {
        auto guard = co_await h.geoip_updater->last_update()->read();
        last = *guard;
    }
    const bool available = co_await geoipupdate::geoipupdate_available(*h.geoip_updater);
    json::ObjectBuilder b;
    b.field_bool("available", available);
    // `last_run` is null when no update time is recorded.
    b.field("last_run", last ? json::Value(core::rfc3339_db(*last)) : json::Value());
    co_return json_answer(200, std::move(b));
}

std::vector<NamedHandler> traceroute_geoipupdate_handlers() {
    return {
        {"geoipupdate_status", with_handles(route_and_update_handles, geoipupdate_status)},
        {"trigger_geoipupdate", with_handles(route_and_update_handles, trigger_geoipupdate)},
        {"traceroute_ip", with_handles(route_and_update_handles, traceroute_ip)},
    };
}

}  // namespace corvantide::api
