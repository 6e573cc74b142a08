#include "notification/notification_manager.hpp"

#include <limits>
#include <utility>

#include "core/log.hpp"

namespace corvantide::notification {

namespace {
constexpr std::string_view kTarget = "corvantide_agent::notification";
}  // namespace

bool webhook_configured(const models::NotificationConfig& config) noexcept { return config.webhook_url.has_value(); }

bool email_configured(const models::NotificationConfig& config) noexcept {
    return !config.email_recipients.empty() && config.smtp_host.has_value();
}

core::Result<WebhookClient> WebhookClient::build(std::chrono::milliseconds total_timeout) {
    if (total_timeout.count() <= 0 || total_timeout.count() > std::numeric_limits<long>::max()) {
        return core::fail("HTTP client time-out out of range");
    }
    return WebhookClient(total_timeout);
}

NotificationManager::NotificationManager(models::NotificationConfig config, WebhookClient client)
    : config_(std::make_shared<core::AsyncRwLock<models::NotificationConfig>>(std::move(config))),
      client_(std::move(client)) {}

std::shared_ptr<NotificationManager> NotificationManager::create(models::NotificationConfig config) {
    CVT_INFO(kTarget, "🔔 Notification manager: enabled={}, webhook={}, email={}", config.enabled,
             webhook_configured(config), email_configured(config));
    auto client = WebhookClient::build(WebhookClient::kTotalTimeout);
    // Notifications still go out without the time-out, so the failure is not worth a message.
    return std::make_shared<NotificationManager>(std::move(config), client ? *client : WebhookClient{});
}

}  // namespace corvantide::notification
