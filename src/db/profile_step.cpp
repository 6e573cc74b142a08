/*
 * Turns the stored profile into the shared, lock-guarded handle that start-up passes on, and
 * brings the global sampling ratio in line with it.
 */
#include "db/profile_step.hpp"

#include "core/async_rwlock.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/sampling.hpp"

namespace corvantide::db {

boost::asio::awaitable<models::ProfileHandle> load_profile_step(Database& db) {
    auto loaded = co_await db.load_profile();
    // Any failure, a missing row included, gives the default profile without a word.
    models::ProfileConfig profile = loaded ? std::move(*loaded) : models::ProfileConfig{};
    auto handle = std::make_shared<core::AsyncRwLock<models::ProfileConfig>>(std::move(profile));
    {
        // The inner scope ends the read lock before the handle is returned, so no caller receives
        // it still locked.
        auto guard = co_await handle->read();
        CVT_INFO("corvantide_agent", "✅ Profil chargé: {} (analysis_level={})", models::to_text(guard->profile),
                 models::lower_text(guard->analysis_level));
        // Runs for the default profile too, so the ratio matches the handle's level even when
        // loading failed.
        set_sampling_ratio(guard->analysis_level);
    }
    co_return handle;
}

}  // namespace corvantide::db
