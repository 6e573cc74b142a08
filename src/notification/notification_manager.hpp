#pragma once

// The notification component: the settings in force, and the bounded queue of alerts waiting for
// delivery with the senders of its own, one for the webhook and one for the e-mail, each with a few
// deliveries in flight on threads of its own. A slow webhook or mail server never holds a runtime
// thread or the capture thread, and holds up only its own channel's deliveries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "json/value.hpp"
#include "models/settings.hpp"
#include "models/threat_alert.hpp"
#include "notification/smtp_client.hpp"
#include "notification/webhook.hpp"

namespace corvantide::notification {

// A webhook URL is set.
bool webhook_configured(const models::NotificationConfig& config) noexcept;
// At least one recipient and a mail server are set.
bool email_configured(const models::NotificationConfig& config) noexcept;

// The settings as an API answer may show them: every field but the two secrets, which only say
// whether they are set (`smtp_pass` null, `webhook_headers` empty, `smtp_pass_set`, `webhook_headers_set`).
json::Value masked_settings(const models::NotificationConfig& config);

struct NotificationOptions {
    static constexpr std::size_t kDefaultQueueCapacity = 256;
    // Per channel: a receiver that hangs holds at most this many of its channel's deliveries.
    static constexpr std::size_t kDeliveriesInFlight = 4;

    // Alerts that a channel has still to take; when full, the oldest one is dropped (from every
    // channel that had not taken it yet).
    std::size_t queue_capacity = kDefaultQueueCapacity;
    std::chrono::milliseconds webhook_timeout = WebhookClient::kTotalTimeout;
    SmtpOptions smtp;  // its `stop` is the manager's own
};

class NotificationManager {
public:
    using ConfigHandle = std::unique_ptr<core::AsyncRwLock<models::NotificationConfig>>;

    // The manager with `config` in force and a webhook client limited to `options.webhook_timeout` per
    // request (the default client when that one cannot be built); logs the manager line with the three
    // switches of `config`.
    static std::shared_ptr<NotificationManager> create(models::NotificationConfig config = {},
                                                       NotificationOptions options = {});

    NotificationManager(models::NotificationConfig config, WebhookClient client, NotificationOptions options = {});
    // Drops what still waits, ends the sends in progress early and joins the senders.
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // Installs `config`, except that an absent or empty password and an empty header list keep the
    // stored ones; logs the update line.
    boost::asio::awaitable<void> replace_config(models::NotificationConfig config);
    // A copy of the settings in force.
    boost::asio::awaitable<models::NotificationConfig> current_config();

    // Queues the alert and returns at once, from any thread. The settings in force are copied when
    // the alert's turn comes and it is filtered; then each channel that has work sends it, the
    // webhook and the e-mail independently of each other.
    void notify(models::AlertNotification alert);

    // Waits until every queued alert has been handled and no send is in progress (true), or for at
    // most `timeout` (false).
    bool wait_idle(std::chrono::milliseconds timeout) const;
    // Alerts queued that a channel has still to take.
    std::size_t pending() const;
    std::uint64_t dropped() const;

    const ConfigHandle& config() const noexcept { return config_; }
    const WebhookClient& client() const noexcept { return client_; }

private:
    struct Worker;

    ConfigHandle config_;
    WebhookClient client_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace corvantide::notification
