#pragma once

// The notification component: the settings in force and the HTTP client of the webhook.

#include <chrono>
#include <memory>
#include <optional>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "models/settings.hpp"

namespace corvantide::notification {

// A webhook URL is set.
bool webhook_configured(const models::NotificationConfig& config) noexcept;
// At least one recipient and a mail server are set.
bool email_configured(const models::NotificationConfig& config) noexcept;

// The settings every webhook request is sent with. Default-built it leaves libcurl's defaults alone,
// which set no total time-out.
class WebhookClient {
public:
    static constexpr std::chrono::seconds kTotalTimeout{10};

    WebhookClient() = default;
    // A client whose requests end after `total_timeout` in all; refused for a time-out that is not
    // positive or that libcurl cannot take in milliseconds.
    static core::Result<WebhookClient> build(std::chrono::milliseconds total_timeout);

    // None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout() const noexcept { return total_timeout_; }

private:
    explicit WebhookClient(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}
    std::optional<std::chrono::milliseconds> total_timeout_;
};

class NotificationManager {
public:
    using ConfigHandle = std::shared_ptr<core::AsyncRwLock<models::NotificationConfig>>;

    // The manager with `config` in force and a webhook client limited to 10 s per request (the default
    // client when that one cannot be built); logs the manager line with the three switches of `config`.
    static std::shared_ptr<NotificationManager> create(models::NotificationConfig config = {});

    NotificationManager(models::NotificationConfig config, WebhookClient client);
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    const ConfigHandle& config() const noexcept { return config_; }
    const WebhookClient& client() const noexcept { return client_; }

private:
    ConfigHandle config_;
    WebhookClient client_;
};

}  // namespace corvantide::notification
