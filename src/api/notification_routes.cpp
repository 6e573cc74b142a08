/*
 * Reads and replaces the notification settings and sends a sample alert, all through the shared
 * notification manager. Settings leave only in masked form, and an incoming body replaces them
 * through the manager. Each handler checks for the manager before using it.
 */
#include "api/notification_routes.hpp"

#include "api/body.hpp"
#include "core/time_text.hpp"
#include "json/value.hpp"
#include "notification/notification_manager.hpp"

namespace corvantide::api {

namespace {

// Start-up always builds the manager; a state without one (a test's) cannot hold settings.
Response no_manager() { return Response::text(500, "notification manager unavailable"); }

}  // namespace

// Takes the current settings from the manager as a value and masks that, so the settings in use
// are not altered by the masking.
boost::asio::awaitable<Response> get_notification_config(std::shared_ptr<notification::NotificationManager> manager,
                                                         RouteContext&) {
    if (!manager) co_return no_manager();
    const models::NotificationConfig settings = co_await manager->current_config();
    co_return Response::json(200, json::to_text(notification::masked_settings(settings)));
}

// Body errors are answered before the missing manager is noticed. The parsed settings are moved
// into the manager, so `body` must not be read afterwards.
boost::asio::awaitable<Response> set_notification_config(std::shared_ptr<notification::NotificationManager> manager,
                                                         RouteContext& ctx) {
    auto body = extract_json<models::NotificationConfig>(ctx.request);
    if (!body) co_return std::move(body.error());
    if (!manager) co_return no_manager();
    co_await manager->replace_config(std::move(*body));
    co_return Response::json(200, R"({"ok":true})");
}

// Takes the time as a parameter, which makes the result depend on its argument alone. Every other
// field is a fixed sample value.
models::AlertNotification test_alert(std::chrono::system_clock::time_point now) {
    models::AlertNotification a;
    a.alert_id = "test-001";
    // The clock's own tick differs between platforms, so the time is converted to nanoseconds
    // before it is formatted.
    a.timestamp = core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
    a.severity = "critical";
    a.category = "test";
    a.threat_name = "Test notification";
    a.src_ip = "192.168.1.100";
    a.dst_ip = "10.0.0.1";
    a.dst_port = 443;
    a.protocol = "TCP";
    a.process = "test_process";
    a.anomaly_score = 95;
    a.country_code = "FR";
    a.is_vpn = false;
    return a;
}

boost::asio::awaitable<Response> test_notification(std::shared_ptr<notification::NotificationManager> manager,
                                                   RouteContext&) {
    if (!manager) co_return no_manager();
    // Nothing is awaited or returned here, so the answer below says that the alert was handed
    // over, not that any channel delivered it.
    manager->notify(test_alert(std::chrono::system_clock::now()));
    json::ObjectBuilder answer;
    answer.field_str("message", "Test notification sent");
    answer.field_bool("ok", true);
    co_return Response::json(200, json::to_text(std::move(answer).finish()));
}

std::vector<NamedHandler> notification_handlers() {
    return {
        {"get_notification_config", with_handles(&state::AppState::notifier, get_notification_config)},
        {"set_notification_config", with_handles(&state::AppState::notifier, set_notification_config)},
        {"test_notification", with_handles(&state::AppState::notifier, test_notification)},
    };
}

}  // namespace corvantide::api
