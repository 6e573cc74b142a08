/*
 * Keeps a store of routes filled in the background. A timer loop starts a pass, the pass asks the
 * database for a bounded list of addresses that the public-address filter accepts, traces them
 * through the shared runner and writes each hop list back. A failed query ends that pass, and a
 * failed trace or write costs one target; both are logged and the loop goes on. The loop awaits
 * the pass, so two passes of one task do not overlap.
 */
#include "traceroute/traceroute_task.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "db/traceroute_ops.hpp"
#include "platform/ip_address.hpp"
#include "traceroute/traceroute_runner.hpp"

namespace corvantide::traceroute {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent";
constexpr std::chrono::seconds kPeriod{600};

}  // namespace

// Text that does not parse as an address is refused here, before the byte tests, which differ for
// IPv4 and IPv6.
bool is_background_target(std::string_view text) {
    const auto parsed = platform::IpAddress::parse(text);
    if (!parsed) return false;
    const auto& b = parsed->bytes;
    if (parsed->is_v4()) {
        const bool loopback = b[0] == 127;
        const bool is_private = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
        const bool link_local = b[0] == 169 && b[1] == 254;
        const bool shared = b[0] == 100 && (b[1] & 0xC0) == 64;
        const bool multicast = (b[0] & 0xF0) == 224;
        return !(loopback || is_private || link_local || shared || multicast);
    }
    // ::1 needs a last byte of 1 and fifteen zero bytes before it, so one nonzero byte in the loop
    // clears the flag for good.
    bool loopback = b[15] == 1;
    for (std::size_t i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    const bool unique_local = (b[0] & 0xFE) == 0xFC;
    const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    const bool multicast = b[0] == 0xFF;
    return !(loopback || unique_local || link_local || multicast);
}

asio::awaitable<void> trace_connection_targets(std::shared_ptr<db::Database> db,
                                               std::shared_ptr<threat_intel::GeoIp> geoip, TracerouteRunner& runner) {
    auto eligible = [](std::string_view t) { return is_background_target(t); };
    auto targets = co_await db::select_traceroute_targets(*db, kTargetsPerTick, eligible);
    if (!targets) {
        CVT_ERROR(kTarget, "Erreur traceroute background : {}", targets.error().message());
        co_return;
    }
    if (targets->empty()) {
        CVT_DEBUG(kTarget, "🔍  Traceroute : aucune nouvelle IP publique");
        co_return;
    }
    CVT_INFO(kTarget, "🔍  Traceroute : {} IPs à scanner", targets->size());
    const std::shared_ptr<const threat_intel::GeoIp> locate = geoip;
    for (const std::string& target : *targets) {
        auto trace = co_await runner.run(target, locate);
        if (!trace) {
            CVT_ERROR(kTarget, "Traceroute échoué pour {} : {}", target, trace.error().message());
            // Nothing is stored for a failed trace, and the targets after it still get their turn.
            continue;
        }
        auto stored = co_await db::store_traceroute_cache(*db, target, std::move(trace->hops));
        if (!stored) CVT_ERROR(kTarget, "Erreur cache traceroute pour {} : {}", target, stored.error().message());
    }
}

asio::awaitable<void> traceroute_task(std::shared_ptr<db::Database> db, std::shared_ptr<threat_intel::GeoIp> geoip,
                                      std::shared_ptr<TracerouteRunner> runner) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    CVT_INFO(kTarget, "🔍  Démarrage tâche traceroute (toutes les 10 min)");
    // The first tick is at start; a tick missed while a pass ran comes at once after it.
    auto next = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(next);
        boost::system::error_code ec;
        // The result goes into ec instead of being thrown, so a cancelled wait ends the coroutine
        // quietly.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        // The step counts from the planned time, not from the end of the pass. If the pass due at
        // 0 s takes 700 s, the tick for 600 s is already past and fires at 700 s, and the one
        // after it is still due at 1200 s.
        next += kPeriod;
        // The pass takes the runner by reference; the shared_ptr in this coroutine's frame keeps
        // it alive across the await.
        co_await trace_connection_targets(db, geoip, *runner);
    }
}

}  // namespace corvantide::traceroute
