/*
 * Runs one exchange per interval tick and logs its outcome. A failed exchange is only a warning
 * and the next tick tries again; nothing in the loop returns a status.
 */
#include "periodic/sync_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/interval.hpp"
#include "core/log.hpp"

namespace corvantide::periodic {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvantide_agent::sync";
}  // namespace

asio::awaitable<core::Status> sync_loop(SyncExchange exchange, SyncOptions options) {
    core::Interval interval(co_await asio::this_coro::executor,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.period));
    for (;;) {
        co_await interval.tick();
        CVT_INFO(kTarget, "🔄 Sync VPS...");
        // Awaited inside the loop, so two exchanges of one loop never overlap.
        auto outcome = co_await exchange();
        if (outcome) {
            CVT_INFO(kTarget, "✅ Sync OK — {} signatures mises à jour", *outcome);
        } else {
            CVT_WARN(kTarget, "⚠️ Sync VPS échoué: {}", outcome.error().message());
        }
    }
}

}  // namespace corvantide::periodic
