// The settings as the running agent holds them: the profile (its key only as a flag), the storage
// switches, the analysis level and the first-run state.

#include "api/views/support.hpp"
#include "core/async_rwlock.hpp"
#include "db/database.hpp"
#include "json/writer.hpp"
#include "models/enums.hpp"
#include "models/settings.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct SettingsViews {
    // Either handle may be null; the handlers then answer from default-constructed settings.
    std::shared_ptr<db::Database> db;
    models::ProfileHandle profile;
};

SettingsViews settings_views(const state::AppState& state) { return {state.db, state.profile}; }

// Copies the whole profile under the read lock, which is released when this coroutine ends, so no
// handler holds the lock while it writes its answer. The reference parameter is sound because
// callers await the call at once and keep their own SettingsViews alive in their frames.
asio::awaitable<models::ProfileConfig> profile_copy(const SettingsViews& h) {
    if (!h.profile) co_return models::ProfileConfig{};
    auto guard = co_await h.profile->read();
    co_return *guard;
}

asio::awaitable<Response> get_config(SettingsViews h, RouteContext&) {
    const models::ProfileConfig p = co_await profile_copy(h);
    auto w = json::Writer::answer();
    json::ObjectWriter o(w);
    o.field_str("profile", models::to_text(p.profile));
    o.field_bool("firewall_enabled", p.firewall_enabled);
    o.field_bool("stateful_mode", p.stateful_mode);
    o.field_bool("interactive_alerts", p.interactive_alerts);
    o.field_u64("alert_timeout_secs", p.alert_timeout_secs);
    o.field_bool("alert_default_block", p.alert_default_block);
    o.field_bool("sync_enabled", p.sync_enabled);
    o.field_bool("log_payload_entropy", p.log_payload_entropy);
    o.field_str_list("blocked_countries", p.blocked_countries);
    o.field_u64("max_upload_alert_mb", p.max_upload_alert_mb);
    o.field_str("analysis_level", models::to_text(p.analysis_level));
    // The key itself is never sent: this field is a constant null, and the flag after it tells
    // whether a key is stored. An empty stored key counts as not set.
    o.field_null("abuse_ipdb_api_key");
    o.field_bool("abuse_ipdb_api_key_set", p.abuse_ipdb_api_key && !p.abuse_ipdb_api_key->empty());
    o.end();
    co_return json_text_ok(w.take());
}

asio::awaitable<Response> get_storage_config(SettingsViews h, RouteContext&) {
    models::StorageConfig config;  // every switch on: what a busy lock answers
    if (h.db && h.db->storage_config) {
        // try_read does not wait, so this request never queues behind a writer. The outer
        // dereference chain goes through the optional guard to the guarded value, which is copied
        // before the guard is released at the end of the statement.
        if (auto guard = h.db->storage_config->try_read()) config = **guard;
    }
    auto w = json::Writer::answer();
    models::write_value(w, config);
    co_return json_text_ok(w.take());
}

asio::awaitable<Response> get_analysis_level(SettingsViews h, RouteContext&) {
    // The level is read once and all three values below derive from it, so they agree even if the
    // profile changes during the request.
    const models::AnalysisLevel level = (co_await profile_copy(h)).analysis_level;
    co_return json_ok(object_of(kv("description", json::Value(models::analysis_level_description(level))),
                                kv("level", json::Value(models::lower_text(level))),
                                kv("sampling_ratio", json::Value(models::sampling_ratio(level)))));
}

// Only the profile's kind is looked up; "configured" is a constant true and does not depend on the
// profile. Without a profile handle, the kind is that of a default ProfileConfig.
asio::awaitable<Response> setup_status(SettingsViews h, RouteContext&) {
    const models::ProfileKind kind = (co_await profile_copy(h)).profile;
    auto w = json::Writer::answer();
    json::ObjectWriter o(w);
    o.field_bool("configured", true);
    o.field_str("profile", models::to_text(kind));
    o.end();
    co_return json_text_ok(w.take());
}

}  // namespace

// Every handler gets its own SettingsViews from settings_views, holding shared handles and not
// settings values, so each request reads the settings as they stand at that moment.
std::vector<NamedHandler> settings_handlers() {
    return {
        {"get_config", with_handles(settings_views, get_config)},
        {"get_storage_config", with_handles(settings_views, get_storage_config)},
        {"get_analysis_level", with_handles(settings_views, get_analysis_level)},
        {"setup_status", with_handles(settings_views, setup_status)},
    };
}

}  // namespace corvantide::api::views
