/*
 * Takes alerts from any thread without blocking on the network and delivers them in the
 * background. A pushed alert waits in a bounded queue until a coroutine on the worker's own
 * io_context has copied the current settings into it and decided which channels are due. Sender
 * threads then take it, one for each due channel, and send outside the lock. One mutex guards the
 * queue, the entry flags and the counters; the work condition wakes senders, and idle wakes those
 * waiting for the worker to finish. The settings sit behind a separate asynchronous lock that is
 * never awaited while the mutex is held.
 */
#include "notification/notification_manager.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "notification/dispatch.hpp"

namespace corvantide::notification {

namespace asio = boost::asio;

bool webhook_configured(const models::NotificationConfig& config) noexcept { return config.webhook_url.has_value(); }

// Looks only at the recipients and the mail server and serves the log lines; email_due, which
// decides on delivery, asks for a sender as well.
bool email_configured(const models::NotificationConfig& config) noexcept {
    return !config.email_recipients.empty() && config.smtp_host.has_value();
}

// The webhook headers and the SMTP password are left out of the result, and the two "_set" flags
// tell whether they are stored. This fits replace_config, which reads an empty password or header
// list as "keep the old one", so settings sent back in this form do not erase them.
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

// One queue of alerts feeds two channels, the webhook and the e-mail, each served by a few sender
// threads of its own. An alert leaves the queue once every channel that has work for it has taken
// it, so a channel whose receiver hangs holds back only its own deliveries: the other channel goes
// on taking later alerts. The settings are copied on a thread running an io_context of its own,
// where their asynchronous lock is awaited.
struct NotificationManager::Worker {
    // The first two values index the due and taken arrays of an entry; kChannels is their size.
    enum Channel : std::size_t { kWebhook = 0, kEmail = 1, kChannels = 2 };

    struct Entry {
        models::AlertNotification alert;
        std::optional<models::NotificationConfig> settings;  // set once prepared
        // Kept apart from settings because a filtered alert, or one whose settings could not be
        // read, is prepared and still has none.
        bool prepared = false;
        std::array<bool, kChannels> due{};    // the channel has work for it
        std::array<bool, kChannels> taken{};  // the channel has taken it
    };
    using EntryPtr = std::shared_ptr<Entry>;

    Worker(core::AsyncRwLock<models::NotificationConfig>& config, Delivery delivery, std::size_t capacity,
           std::size_t in_flight)
        : config(config), delivery(std::move(delivery)), capacity(capacity == 0 ? 1 : capacity) {
        // Replaces any stop flag that came with the options, so the destructor can end the
        // transfers of both channels.
        this->delivery.smtp.stop = &stop;
        // The threads start in the body, when every member they touch has been constructed.
        io_thread = std::thread([this] { io.run(); });
        const std::size_t per_channel = in_flight == 0 ? 1 : in_flight;
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t i = 0; i < per_channel; ++i) {
                senders.emplace_back([this, c] { send_loop(static_cast<Channel>(c)); });
            }
        }
    }

    // Discards the alerts still queued and cuts short the transfers under way. The order matters:
    // the preparing task must be finished before the guard is released, and every thread must be
    // joined before the members it uses go away.
    ~Worker() {
        {
            std::unique_lock lock(mutex);
            closing = true;
            queue.clear();
            stop = true;
            work.notify_all();
            // The wait releases the mutex, which lets the preparing task reach next_unprepared,
            // see closing and clear the flag.
            idle.wait(lock, [this] { return !preparing; });
        }
        for (auto& t : senders) t.join();
        // While the guard exists, io.run() does not return and the join below would never end.
        guard.reset();
        io_thread.join();
    }

    void push(models::AlertNotification alert) {
        // Carries the dropped entry out of the locked block, so the log line is written without
        // holding up the senders.
        EntryPtr lost;
        bool start = false;
        {
            std::lock_guard lock(mutex);
            if (closing) return;
            if (queue.size() >= capacity) {
                // A sender that already took this entry holds its own pointer and goes on. If the
                // webhook has taken it and the e-mail has not, only the e-mail is lost.
                lost = std::move(queue.front());
                queue.pop_front();
                ++dropped;
            }
            auto entry = std::make_shared<Entry>();
            entry->alert = std::move(alert);
            queue.push_back(std::move(entry));
            // Only the push that turns the flag from false to true starts a task, so at most one
            // preparing task exists at a time.
            start = !std::exchange(preparing, true);
        }
        if (lost) {
            CVT_WARN(kLogTarget, "🔔 Notification queue full: dropped the oldest pending alert {} ({} {})",
                     lost->alert.alert_id, lost->alert.severity, lost->alert.category);
        }
        if (start) asio::co_spawn(io, prepare(), asio::detached);
    }

    // The oldest entry that still waits for its settings; none ends the preparing task.
    EntryPtr next_unprepared() {
        std::lock_guard lock(mutex);
        if (!closing) {
            for (const auto& e : queue) {
                if (!e->prepared) return e;
            }
        }
        // Cleared under the same lock as the scan. A concurrent push either adds its entry before
        // the scan, which finds it, or sees false afterwards and starts a new task.
        preparing = false;
        idle.notify_all();
        return nullptr;
    }

    // Removes an entry once every due channel has taken it; the mutex must be held. With both
    // channels due and only the webhook served, it stays. If the entry was dropped from the queue
    // in the meantime, the erase finds nothing.
    void settle_locked(const EntryPtr& entry) {
        bool done = true;
        for (std::size_t c = 0; c < kChannels; ++c) done = done && (!entry->due[c] || entry->taken[c]);
        if (done) std::erase(queue, entry);
    }

    asio::awaitable<void> prepare() {
        while (auto entry = next_unprepared()) {
            std::optional<models::NotificationConfig> settings;
            try {
                // The read lock lasts only as long as this block, so it is gone before the mutex
                // is taken, and a slow delivery never delays a change of settings.
                auto guard = co_await config.read();
                settings = *guard;
            } catch (const std::exception& e) {
                CVT_ERROR(kLogTarget, "🔔 Notification failed: {}", e.what());
            }
            std::lock_guard lock(mutex);
            // Set even when reading the settings failed; otherwise next_unprepared would return
            // the same entry again and again.
            entry->prepared = true;
            if (settings && passes_filter(*settings, entry->alert)) {
                entry->due[kWebhook] = webhook_due(*settings);
                entry->due[kEmail] = email_due(*settings);
                entry->settings = std::move(settings);
            }
            settle_locked(entry);  // a filtered alert, or one no channel has work for, goes at once
            work.notify_all();
        }
    }

    // The oldest entry that `channel` has work for and has not taken yet.
    EntryPtr take_locked(Channel channel) {
        for (const auto& e : queue) {
            if (e->prepared && e->due[channel] && !e->taken[channel]) {
                // The copy is needed because settle_locked may erase the element that e refers to;
                // for the same reason the loop is left at once.
                EntryPtr entry = e;
                // Marked before sending, so no other sender of this channel picks it up and a
                // failed delivery is not tried again.
                entry->taken[channel] = true;
                settle_locked(entry);
                return entry;
            }
        }
        return nullptr;
    }

    void send_loop(Channel channel) {
        while (true) {
            EntryPtr entry;
            {
                std::unique_lock lock(mutex);
                // Closing is tested first, so no new alert is taken during shutdown; the entry is
                // then still null and the thread ends.
                work.wait(lock, [&] { return closing || (entry = take_locked(channel)) != nullptr; });
                if (!entry) return;
                // Raised under the same lock that took the entry, so wait_idle cannot see an empty
                // queue and a zero count while the delivery is about to start.
                ++in_flight;
            }
            // Sending needs no lock: the settings and the alert do not change once the entry is
            // prepared, and the shared pointer keeps them alive after it has left the queue. The
            // catch keeps the thread running and makes sure the count is lowered again.
            try {
                if (channel == kWebhook) {
                    send_webhook(*entry->settings, entry->alert, delivery);
                } else {
                    send_email(*entry->settings, entry->alert, delivery);
                }
            } catch (const std::exception& e) {
                CVT_ERROR(kLogTarget, "🔔 Notification failed: {}", e.what());
            }
            std::lock_guard lock(mutex);
            --in_flight;
            idle.notify_all();
        }
    }

    // An empty queue is not enough, since an entry leaves it when the last due channel takes it,
    // before its delivery is done.
    bool idle_locked() const { return queue.empty() && !preparing && in_flight == 0; }

    core::AsyncRwLock<models::NotificationConfig>& config;  // the manager's, which outlives its worker
    Delivery delivery;
    const std::size_t capacity;
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::condition_variable work;
    std::deque<EntryPtr> queue;  // in arrival order
    bool preparing = false;      // a preparing task runs or is about to
    bool closing = false;
    // Counts deliveries, not alerts: one being sent on both channels counts twice.
    std::size_t in_flight = 0;
    std::uint64_t dropped = 0;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread io_thread;
    std::vector<std::thread> senders;
};

// The worker keeps a reference to the settings behind config_ and starts its threads at once, so
// config_ must be built before worker_ and destroyed after it.
NotificationManager::NotificationManager(models::NotificationConfig config, WebhookClient client,
                                         NotificationOptions options)
    : config_(std::make_unique<core::AsyncRwLock<models::NotificationConfig>>(std::move(config))),
      client_(std::move(client)),
      worker_(std::make_unique<Worker>(*config_, Delivery{client_, std::move(options.smtp)}, options.queue_capacity,
                                       NotificationOptions::kDeliveriesInFlight)) {}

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
        // An empty password or header list means "unchanged", so this call can replace the stored
        // ones but not clear them.
        if (!config.smtp_pass || config.smtp_pass->empty()) config.smtp_pass = old->smtp_pass;
        if (config.webhook_headers.empty()) config.webhook_headers = old->webhook_headers;
    }
    // Read before the move below, which leaves config unfit for the log line.
    const bool enabled = config.enabled;
    const bool webhook = webhook_configured(config);
    const bool email = email_configured(config);
    {
        // The read lock was released with the block above; asking for the write lock while still
        // holding it would wait for itself. Alerts prepared earlier keep the settings they copied.
        auto current = co_await config_->write();
        *current = std::move(config);
    }
    CVT_INFO(kLogTarget, "🔔 Notification config updated: enabled={}, webhook={}, email={}", enabled, webhook, email);
}

// A full copy, password and headers included; masked_settings gives the form without them.
asio::awaitable<models::NotificationConfig> NotificationManager::current_config() {
    auto guard = co_await config_->read();
    co_return *guard;
}

void NotificationManager::notify(models::AlertNotification alert) { worker_->push(std::move(alert)); }

// Blocks the calling thread until nothing is queued, being prepared or being sent, and returns
// false if the time runs out first.
bool NotificationManager::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(worker_->mutex);
    return worker_->idle.wait_for(lock, timeout, [this] { return worker_->idle_locked(); });
}

// Alerts that every due channel has taken are no longer counted, even while they are being sent.
std::size_t NotificationManager::pending() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->queue.size();
}

// Counts only alerts pushed out of a full queue, not those filtered out or discarded at shutdown.
std::uint64_t NotificationManager::dropped() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->dropped;
}

}  // namespace corvantide::notification
