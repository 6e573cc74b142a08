#pragma once

// What happens to one alert once the notification worker takes it: the severity filter, then the
// webhook and the e-mail, each on its own sender, each outcome logged. Blocking; runs on the
// senders' own threads.

#include <memory>
#include <optional>
#include <string_view>

#include "core/log_gate.hpp"
#include "models/settings.hpp"
#include "models/threat_alert.hpp"
#include "notification/smtp_client.hpp"
#include "notification/webhook.hpp"

namespace corvantide::notification {

inline constexpr std::string_view kLogTarget = "corvantide_agent::notification";

// "critical" 0, "high" 1, "medium" 2, "low" 3, compared byte for byte; nothing for any other text.
std::optional<int> severity_rank(std::string_view severity) noexcept;

// Notifications are on and the alert's severity has a rank no worse than the minimum; a minimum
// without a rank counts as "high".
bool passes_filter(const models::NotificationConfig& settings, const models::AlertNotification& alert) noexcept;

// While a receiver is down every alert fails the same way; each kind of failure is logged at most
// once a second, the line counting the failures it stands for.
struct FailureGates {
    core::LogGate webhook_failed;
    core::LogGate webhook_status;
    core::LogGate email_failed;
};

struct Delivery {
    WebhookClient webhook;
    SmtpOptions smtp;  // its `stop` ends the webhook request early too
    // On the heap: the held-line timer knows the gates by address, and the delivery moves to its worker.
    std::unique_ptr<FailureGates> gates = std::make_unique<FailureGates>();
};

// A URL is set: the webhook step has work.
bool webhook_due(const models::NotificationConfig& settings) noexcept;
// Recipients, a mail server and a sender are set: the e-mail step has work.
bool email_due(const models::NotificationConfig& settings) noexcept;

// The webhook step; nothing without a URL. No filter here.
void send_webhook(const models::NotificationConfig& settings, const models::AlertNotification& alert,
                  const Delivery& delivery);

// The e-mail step; nothing without a sender or a mail server. No filter here.
void send_email(const models::NotificationConfig& settings, const models::AlertNotification& alert,
                const Delivery& delivery);

}  // namespace corvantide::notification
