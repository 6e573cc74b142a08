/*
 * Decides whether an alert is worth sending and carries out the webhook and e-mail deliveries. The
 * caller runs passes_filter first and the two due checks next, since the send functions do not
 * filter. Each send function blocks until its delivery ends and reports the outcome only to the
 * log, so nothing comes back that a caller could use for a retry. Both channels share one stop
 * flag, kept in the SMTP options, and the gates that thin out repeated failure lines.
 */
#include "notification/dispatch.hpp"

#include <chrono>
#include <vector>

#include "core/log.hpp"
#include "notification/email_message.hpp"
#include "platform/http_client.hpp"

namespace corvantide::notification {

std::optional<int> severity_rank(std::string_view severity) noexcept {
    if (severity == "critical") return 0;
    if (severity == "high") return 1;
    if (severity == "medium") return 2;
    if (severity == "low") return 3;
    return std::nullopt;
}

bool passes_filter(const models::NotificationConfig& settings, const models::AlertNotification& alert) noexcept {
    if (!settings.enabled) return false;
    const auto rank = severity_rank(alert.severity);
    if (!rank) return false;
    // A lower rank is more severe: with a minimum of "medium" (2), "high" (1) passes and "low" (3)
    // does not. An unknown minimum becomes 1, so only "critical" and "high" pass.
    return *rank <= severity_rank(settings.min_severity).value_or(1);
}

bool webhook_due(const models::NotificationConfig& settings) noexcept { return settings.webhook_url.has_value(); }

bool email_due(const models::NotificationConfig& settings) noexcept {
    // Stricter than the guard in send_email, which does not look at the recipients; an empty list
    // would get as far as build_email and fail there.
    return !settings.email_recipients.empty() && settings.smtp_host && settings.email_from;
}

void send_webhook(const models::NotificationConfig& settings, const models::AlertNotification& alert,
                  const Delivery& delivery) {
    if (!settings.webhook_url) return;
    const std::string& url = *settings.webhook_url;
    // The webhook has no stop flag of its own and borrows the one in the SMTP options, so one
    // store ends both kinds of transfer.
    const auto outcome = post_webhook(delivery.webhook, url, settings.webhook_headers, models::serialize(alert),
                                      delivery.smtp.stop);
    switch (outcome.kind) {
        case WebhookOutcome::Kind::Delivered:
            CVT_INFO(kLogTarget, "🔔 Webhook notification sent: {} {}", alert.severity, alert.category);
            break;
        case WebhookOutcome::Kind::Status:
            CVT_GATED_WARN(delivery.gates->webhook_status, kLogTarget, "🔔 Webhook returned status {}: {}",
                           platform::http_status_text(outcome.status), loggable_url(url));
            break;
        case WebhookOutcome::Kind::Failed:
            CVT_GATED_WARN(delivery.gates->webhook_failed, kLogTarget, "🔔 Webhook failed for {}: {}",
                           loggable_url(url), outcome.error);
            break;
    }
}

void send_email(const models::NotificationConfig& settings, const models::AlertNotification& alert,
                const Delivery& delivery) {
    if (!settings.email_from || !settings.smtp_host) return;
    const std::string subject = email_subject(alert);
    const std::string body = email_body(alert);

    auto from = parse_mailbox(*settings.email_from);
    // Without a valid sender there is no message at all, whereas a recipient that does not parse
    // is only skipped below.
    if (!from) {
        CVT_WARN(kLogTarget, "🔔 Invalid from address: {}", from.error().message());
        return;
    }
    std::vector<Mailbox> to;
    for (const auto& text : settings.email_recipients) {
        auto box = parse_mailbox(text);
        if (!box) {
            CVT_WARN(kLogTarget, "🔔 Invalid recipient {}: {}", text, box.error().message());
            continue;
        }
        to.push_back(std::move(*box));
    }
    // When every recipient was skipped, the list is empty here and build_email answers with an
    // error, which is logged as a failed build.
    auto message = build_email(*from, to, subject, body, std::chrono::system_clock::now());
    if (!message) {
        CVT_WARN(kLogTarget, "🔔 Failed to build email: {}", message.error().message());
        return;
    }

    SmtpServer server{*settings.smtp_host, settings.smtp_port, settings.smtp_user, settings.smtp_pass};
    if (auto sent = smtp_send(server, *message, delivery.smtp); !sent) {
        CVT_GATED_WARN(delivery.gates->email_failed, kLogTarget, "🔔 Email send failed: {}", sent.error().message());
        return;
    }
    // Every configured entry, those that did not parse and were left out of the message included.
    CVT_INFO(kLogTarget, "🔔 Email notification sent to {} recipients", settings.email_recipients.size());
}

}  // namespace corvantide::notification
