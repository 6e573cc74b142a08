/*
 * Periodically compacts old connection rows in the database. The endless task waits for its
 * interval, then awaits one compaction_tick, which runs the database operation and logs how it
 * ended.
 */
#include "periodic/compaction_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/interval.hpp"
#include "core/log.hpp"
#include "db/compaction_ops.hpp"

namespace corvantide::periodic {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvantide_agent";
}  // namespace

asio::awaitable<void> compaction_tick(db::Database& db, std::int64_t age_hours) {
    auto deleted = co_await db::compact_connections(db, age_hours);
    // The first test is for failure, the second for the count, so an error is not mistaken for
    // zero rows. A failure ends only this tick; the loop tries again at the next one.
    if (!deleted) {
        CVT_ERROR(kTarget, "Erreur compaction DB : {}", deleted.error().message());
    } else if (*deleted > 0) {
        CVT_INFO(kTarget, "🗜️  Compaction DB : {} anciennes connexions agrégées et supprimées", *deleted);
    } else {
        CVT_DEBUG(kTarget, "🗜️  Compaction DB : rien à agréger");
    }
}

asio::awaitable<void> db_compaction_task(std::shared_ptr<db::Database> db, CompactionOptions options) {
    core::Interval interval(co_await asio::this_coro::executor,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.period));
    CVT_INFO(kTarget, "🗜️  Démarrage compaction DB (toutes les 24h)");
    for (;;) {
        co_await interval.tick();
        co_await compaction_tick(*db, options.age_hours);
    }
}

}  // namespace corvantide::periodic
