#include "notification/notification_manager.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "notification/dispatch.hpp"

namespace corvantide::notification {

namespace asio = boost::asio;

bool webhook_configured(const models::NotificationConfig& config) noexcept { return config.webhook_url.has_value(); }

bool email_configured(const models::NotificationConfig& config) noexcept {
    return !config.email_recipients.empty() && config.smtp_host.has_value();
}

json::Value masked_settings(const models::NotificationConfig& c) {
    json::ObjectBuilder b;
    b.field_opt_str("webhook_url", c.webhook_url);
    b.field("webhook_headers", json::Array{});
    b.field_bool("webhook_headers_set", !c.webhook_headers.empty());
    b.field_str("min_severity", c.min_severity);
    json::Array recipients;
    for (const auto& r : c.email_recipients) recipients.emplace_back(r);
    b.field("email_recipients", std::move(recipients));
    b.field_opt_str("smtp_host", c.smtp_host);
    b.field_u16("smtp_port", c.smtp_port);
    b.field_opt_str("smtp_user", c.smtp_user);
    b.field("smtp_pass", json::Value());
    b.field_bool("smtp_pass_set", c.smtp_pass && !c.smtp_pass->empty());
    b.field_opt_str("email_from", c.email_from);
    b.field_bool("enabled", c.enabled);
    return std::move(b).finish();
}

// The worker thread runs an io_context of its own: the settings' asynchronous lock is awaited there,
// and the blocking sends hold only this thread.
struct NotificationManager::Worker {
    Worker(ConfigHandle config, Delivery delivery, std::size_t capacity)
        : config(std::move(config)), delivery(std::move(delivery)), capacity(capacity == 0 ? 1 : capacity) {
        this->delivery.smtp.stop = &stop;
        thread = std::thread([this] { io.run(); });
    }

    ~Worker() {
        {
            std::unique_lock lock(mutex);
            closing = true;
            queue.clear();
            stop = true;
            idle.wait(lock, [this] { return !draining; });
        }
        guard.reset();
        thread.join();
    }

    void push(models::AlertNotification alert) {
        std::optional<models::AlertNotification> lost;
        bool start = false;
        {
            std::lock_guard lock(mutex);
            if (closing) return;
            if (queue.size() >= capacity) {
                lost = std::move(queue.front());
                queue.pop_front();
                ++dropped;
            }
            queue.push_back(std::move(alert));
            start = !std::exchange(draining, true);
        }
        if (lost) {
            CVT_WARN(kLogTarget, "🔔 Notification queue full: dropped the oldest pending alert {} ({} {})",
                     lost->alert_id, lost->severity, lost->category);
        }
        if (start) asio::co_spawn(io, drain(), asio::detached);
    }

    std::optional<models::AlertNotification> next() {
        std::lock_guard lock(mutex);
        if (queue.empty() || closing) {
            draining = false;
            idle.notify_all();
            return std::nullopt;
        }
        auto alert = std::move(queue.front());
        queue.pop_front();
        return alert;
    }

    asio::awaitable<void> drain() {
        while (auto alert = next()) {
            try {
                models::NotificationConfig settings;
                {
                    auto guard = co_await config->read();
                    settings = *guard;
                }
                if (passes_filter(settings, *alert)) deliver(settings, *alert, delivery);
            } catch (const std::exception& e) {
                CVT_ERROR(kLogTarget, "🔔 Notification failed: {}", e.what());
            }
        }
    }

    ConfigHandle config;
    Delivery delivery;
    const std::size_t capacity;
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::deque<models::AlertNotification> queue;
    bool draining = false;  // a drain task runs or is about to
    bool closing = false;
    std::uint64_t dropped = 0;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
};

NotificationManager::NotificationManager(models::NotificationConfig config, WebhookClient client,
                                         NotificationOptions options)
    : config_(std::make_shared<core::AsyncRwLock<models::NotificationConfig>>(std::move(config))),
      client_(std::move(client)),
      worker_(std::make_unique<Worker>(config_, Delivery{client_, std::move(options.smtp)}, options.queue_capacity)) {}

NotificationManager::~NotificationManager() = default;

std::shared_ptr<NotificationManager> NotificationManager::create(models::NotificationConfig config,
                                                                 NotificationOptions options) {
    CVT_INFO(kLogTarget, "🔔 Notification manager: enabled={}, webhook={}, email={}", config.enabled,
             webhook_configured(config), email_configured(config));
    auto client = WebhookClient::build(options.webhook_timeout);
    // Notifications still go out without the time-out, so the failure is not worth a message.
    return std::make_shared<NotificationManager>(std::move(config), client ? *client : WebhookClient{},
                                                 std::move(options));
}

asio::awaitable<void> NotificationManager::replace_config(models::NotificationConfig config) {
    {
        auto old = co_await config_->read();
        if (!config.smtp_pass || config.smtp_pass->empty()) config.smtp_pass = old->smtp_pass;
        if (config.webhook_headers.empty()) config.webhook_headers = old->webhook_headers;
    }
    const bool enabled = config.enabled;
    const bool webhook = webhook_configured(config);
    const bool email = email_configured(config);
    {
        auto current = co_await config_->write();
        *current = std::move(config);
    }
    CVT_INFO(kLogTarget, "🔔 Notification config updated: enabled={}, webhook={}, email={}", enabled, webhook, email);
}

asio::awaitable<models::NotificationConfig> NotificationManager::current_config() {
    auto guard = co_await config_->read();
    co_return *guard;
}

void NotificationManager::notify(models::AlertNotification alert) { worker_->push(std::move(alert)); }

bool NotificationManager::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(worker_->mutex);
    return worker_->idle.wait_for(lock, timeout, [this] { return !worker_->draining && worker_->queue.empty(); });
}

std::size_t NotificationManager::pending() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->queue.size();
}

std::uint64_t NotificationManager::dropped() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->dropped;
}

}  // namespace corvantide::notification
