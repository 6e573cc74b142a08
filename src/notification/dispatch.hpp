#pragma once

// What happens to one alert once the notification worker takes it: the severity filter, then the
// webhook, then the e-mail, each outcome logged. Blocking; runs on the worker's own thread.

#include <optional>
#include <string_view>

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

struct Delivery {
    WebhookClient webhook;
    SmtpOptions smtp;  // its `stop` ends the webhook request early too
};

// The webhook step when a URL is set, then the e-mail step when recipients, a mail server and a
// sender are set. No filter here.
void deliver(const models::NotificationConfig& settings, const models::AlertNotification& alert,
             const Delivery& delivery);

// Nothing without a sender or a mail server.
void send_email(const models::NotificationConfig& settings, const models::AlertNotification& alert,
                const SmtpOptions& options);

}  // namespace corvantide::notification
