/*
 * Checks what a notification manager reports and holds right after it is created, and which
 * time-outs its webhook client accepts. Standard output is captured around create(), then searched
 * for the start-up line with lines_with, while config_held_by reads the settings back from the
 * manager. The capture must begin before create() and end before the checks, because the line is
 * written during creation. No message is sent here, so the host names need not exist.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification_manager.hpp"
#include "notification/notification_test_util.hpp"

namespace corvantide::notification {
namespace {

using namespace std::chrono_literals;
using models::NotificationConfig;

using testing::lines_with;

// Returns a copy, made while the read guard is still held, so callers compare settings without
// keeping the lock. The first dereference unwraps the result of try_read, the second goes through
// the guard.
NotificationConfig config_held_by(const NotificationManager& manager) {
    auto guard = manager.config()->try_read();
    EXPECT_TRUE(guard);
    return **guard;
}

TEST(NotificationManager, DefaultSettingsLogOneLineAndBoundTheWebhookClient) {
    ::testing::internal::CaptureStdout();
    auto manager = NotificationManager::create();
    const std::string out = ::testing::internal::GetCapturedStdout();

    const NotificationConfig config = config_held_by(*manager);
    // The comparison covers the whole struct against its own defaults; the lines after it pin
    // those defaults to fixed values, so a changed default fails here.
    EXPECT_EQ(config, NotificationConfig{});
    EXPECT_FALSE(config.webhook_url);
    EXPECT_TRUE(config.webhook_headers.empty());
    EXPECT_EQ(config.min_severity, "high");
    EXPECT_TRUE(config.email_recipients.empty());
    EXPECT_FALSE(config.smtp_host);
    EXPECT_EQ(config.smtp_port, 587);
    EXPECT_FALSE(config.smtp_user);
    EXPECT_FALSE(config.smtp_pass);
    EXPECT_FALSE(config.email_from);
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(manager->client().total_timeout(), std::chrono::milliseconds(10s));

    const auto lines = lines_with(out, "🔔 Notification manager: ");
    ASSERT_EQ(lines.size(), 1u) << out;
    // Only the end of the line is compared, which leaves its beginning open.
    EXPECT_TRUE(lines[0].ends_with(
        " INFO corvantide_agent::notification: 🔔 Notification manager: enabled=false, webhook=false, email=false"))
        << lines[0];
}

// The line reports switches, not values. webhook is true as soon as a URL is present, even an
// empty one, while email needs both recipients and a mail server: either of them alone gives
// email=false.
TEST(NotificationManager, LineReportsTheSwitchesOfTheGivenSettings) {
    struct Case {
        const char* name;
        NotificationConfig config;
        const char* expected;
    };
    NotificationConfig all;
    all.enabled = true;
    all.webhook_url = "https://hooks.example/alert";
    all.email_recipients = {"soc@example.org"};
    all.smtp_host = "mail.example.org";
    // This password and the header value below both contain the word "secret", so the one search
    // at the end of the loop finds either of them in the log.
    all.smtp_pass = "hunter2-secret";
    all.webhook_headers = {{"Authorization", "Bearer header-secret"}};
    NotificationConfig recipients_only;
    recipients_only.email_recipients = {"soc@example.org"};
    NotificationConfig host_only;
    host_only.smtp_host = "mail.example.org";
    NotificationConfig empty_url;
    empty_url.webhook_url = "";
    const std::vector<Case> cases = {
        {"everything set", all, "enabled=true, webhook=true, email=true"},
        {"recipients without a mail server", recipients_only, "enabled=false, webhook=false, email=false"},
        {"mail server without recipients", host_only, "enabled=false, webhook=false, email=false"},
        {"an empty URL is still a URL", empty_url, "enabled=false, webhook=true, email=false"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto manager = NotificationManager::create(c.config);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The settings must also arrive in the manager unchanged, secrets included; they are kept
        // out of the log, not out of the configuration.
        EXPECT_EQ(config_held_by(*manager), c.config) << c.name;
        const auto lines = lines_with(out, "🔔 Notification manager: ");
        ASSERT_EQ(lines.size(), 1u) << c.name << out;
        EXPECT_TRUE(lines[0].ends_with(c.expected)) << c.name << ": " << lines[0];
        // Secrets never reach the log.
        EXPECT_EQ(out.find("secret"), std::string::npos) << c.name;
    }
}

// Zero and negative times give no client, and 1 ms is accepted as given. A default-constructed
// client is a separate case: it has no total time-out at all.
TEST(WebhookClient, RefusesTimeoutsItCannotApply) {
    EXPECT_FALSE(WebhookClient::build(0ms));
    EXPECT_FALSE(WebhookClient::build(-1ms));
    auto ok = WebhookClient::build(1ms);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->total_timeout(), 1ms);
    EXPECT_FALSE(WebhookClient{}.total_timeout());
}

}  // namespace
}  // namespace corvantide::notification
