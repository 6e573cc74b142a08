/*
 * Applies settings changes: a whole profile, the analysis level alone, the storage configuration,
 * or a preset chosen at setup. Each handler parses its JSON body first, then checks that the
 * handles it needs exist, writes to the database, and touches the copy in memory only after that
 * write succeeded. Whole profiles and presets go through store_profile, which swaps the running
 * profile under its write lock; the analysis level follows the same pattern inline. Both paths
 * also reset the sampling ratio, so that it follows the level just stored.
 */
#include <limits>
#include <optional>
#include <string>

#include "api/action_handlers.hpp"
#include "api/body.hpp"
#include "core/async_rwlock.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/sampling.hpp"
#include "models/api_bodies.hpp"
#include "models/settings.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct SettingsRoutes {
    // Either pointer may be null; the handlers test the ones they use and answer 500 instead of
    // dereferencing them.
    std::shared_ptr<db::Database> db;
    models::ProfileHandle profile;
};

SettingsRoutes settings_routes(const state::AppState& state) { return {state.db, state.profile}; }

constexpr std::string_view kTarget = "corvantide_agent::api";
constexpr std::string_view kSaveStorage = "INSERT OR REPLACE INTO config(key, value) VALUES('storage_config', ?)";

// A save that failed is reported and changes nothing in memory: the running agent and the stored
// profile must not disagree about settings the user believes applied.
Response save_failed(const core::Error& error) { return Response::text(500, "save_profile: " + error.message()); }

Response no_profile() { return Response::text(500, "save_profile: no profile"); }

// Starts from a default-constructed profile and overrides only the fields in which the kind
// differs. A field not named here therefore takes the model's default, not the user's present
// value, so applying a preset discards earlier edits.
models::ProfileConfig preset(models::ProfileKind kind) {
    models::ProfileConfig p;  // the defaults are the domestic preset
    p.profile = kind;
    switch (kind) {
        case models::ProfileKind::Domestic: break;
        case models::ProfileKind::Server:
            p.interactive_alerts = false;
            p.alert_timeout_secs = 0;
            p.max_upload_alert_mb = 1000;
            p.analysis_level = models::AnalysisLevel::Low;
            break;
        case models::ProfileKind::Research:
            p.firewall_enabled = false;
            p.stateful_mode = false;
            p.interactive_alerts = false;
            p.alert_default_block = false;
            p.sync_enabled = false;
            p.alert_timeout_secs = 0;
            p.max_upload_alert_mb = std::numeric_limits<std::uint64_t>::max();
            p.analysis_level = models::AnalysisLevel::High;
            break;
    }
    // Done for each kind, after the switch, so that no preset carries a country list or a key.
    p.blocked_countries.clear();
    p.abuse_ipdb_api_key.reset();
    return p;
}

// Stores `next` and, only once it is stored, makes it the profile in force; the write lock is held
// across the save so that the stored and the running profile change in the same order.
asio::awaitable<core::Status> store_profile(SettingsRoutes h, models::ProfileConfig next, bool keep_stored_key) {
    auto guard = co_await h.profile->write();
    // An absent key and an empty one both count as "not sent". With keep_stored_key set, a request
    // holding "" while the running profile holds "abc" saves "abc". The running key is read under
    // the write lock, so no other save can change it before this one is stored. Clearing the key
    // takes a call with the flag off.
    if (keep_stored_key && (!next.abuse_ipdb_api_key || next.abuse_ipdb_api_key->empty())) {
        next.abuse_ipdb_api_key = guard->abuse_ipdb_api_key;
    }
    auto saved = co_await h.db->save_profile(next);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // Copied out before next is moved from, because the level is still needed afterwards.
    const models::AnalysisLevel level = next.analysis_level;
    *guard = std::move(next);
    db::set_sampling_ratio(level);
    co_return core::Status{};
}

asio::awaitable<Response> update_config(SettingsRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::ProfileConfig>(ctx.request);
    if (!body) co_return std::move(body.error());
    if (!h.profile || !h.db) co_return no_profile();
    // The true keeps the running key when the client leaves it out or sends it empty.
    auto stored = co_await store_profile(h, std::move(*body), true);
    if (!stored) co_return save_failed(stored.error());
    co_return Response::empty(200);
}

asio::awaitable<Response> set_analysis_level(SettingsRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::AnalysisLevelBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    // An unknown level is refused with the parser's message before a lock is taken or anything is
    // stored.
    auto level = models::analysis_level_from_request(body->level);
    if (!level) co_return Response::text(400, level.error().message());
    if (!h.profile || !h.db) co_return no_profile();
    {
        auto guard = co_await h.profile->write();
        // The new level is set on a copy made under the lock, so what is saved is the profile in
        // force plus this one change, and a failed save leaves the running profile as it was.
        // Writing back the level alone is enough, since the copy differs in nothing else.
        models::ProfileConfig next = *guard;
        next.analysis_level = *level;
        auto saved = co_await h.db->save_profile(next);
        if (!saved) co_return save_failed(saved.error());
        guard->analysis_level = *level;
    }
    db::set_sampling_ratio(*level);
    CVT_INFO(kTarget, "⚙️  Analysis level → {}", models::lower_text(*level));
    json::ObjectBuilder b;
    b.field_str("level", models::lower_text(*level));
    b.field_u32("sampling_ratio", models::sampling_ratio(*level));
    b.field_str("status", "ok");
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> set_storage_config(SettingsRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::StorageConfig>(ctx.request);
    if (!body) co_return std::move(body.error());
    // Only the database is checked, since this handler never touches the profile.
    if (!h.db) co_return Response::text(500, "save_storage_config: no database");
    db::Params params{db::Value(models::write_storage_config(*body))};
    auto done = co_await h.db->pool->execute(std::string(kSaveStorage), std::move(params));
    if (!done) co_return Response::text(500, "save_storage_config: " + done.error().message());
    {
        // Reached only once the row is written, so a failed write leaves the configuration in
        // memory unchanged.
        auto guard = co_await h.db->storage_config->write();
        *guard = *body;
    }
    CVT_INFO(kTarget, "💾 Storage config updated");
    co_return Response::json(200, R"({"status":"ok"})");
}

asio::awaitable<Response> set_setup_profile(SettingsRoutes h, RouteContext& ctx) {
    auto body = extract_json<models::SetProfileBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    auto kind = models::profile_kind_from_setup(body->profile);
    if (!kind) co_return Response::empty(400);
    if (!h.profile || !h.db) co_return no_profile();
    // The false lets the preset's missing key replace the stored one, where update_config would
    // have kept it.
    auto stored = co_await store_profile(h, preset(*kind), false);
    if (!stored) co_return save_failed(stored.error());
    co_return Response::empty(200);
}

}  // namespace

std::vector<NamedHandler> settings_action_handlers() {
    return {
        {"update_config", with_handles(settings_routes, update_config)},
        {"set_analysis_level", with_handles(settings_routes, set_analysis_level)},
        {"set_storage_config", with_handles(settings_routes, set_storage_config)},
        {"set_setup_profile", with_handles(settings_routes, set_setup_profile)},
    };
}

}  // namespace corvantide::api
