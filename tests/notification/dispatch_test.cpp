/*
 * Tests alert notifications from the severity filter and stored settings to real deliveries over
 * loopback HTTP and SMTP servers. The delivery tests build a manager from a config and options,
 * hand it alerts through notify, then compare what the two servers received with the lines written
 * to stdout. Waiting comes before checking, because the sends run beside the test: wait_idle for
 * the manager, wait_messages and wait_for_count for the servers. Several tests also check that
 * passwords, header values and URL tokens stay out of the log.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "fakes/smtp_server.hpp"
#include "notification/dispatch.hpp"
#include "notification/notification_manager.hpp"
#include "notification/notification_test_util.hpp"
#include "support/async_run.hpp"

namespace corvantide::notification {
namespace {

using namespace std::chrono_literals;
using models::NotificationConfig;
using test::FakeHttpServer;
using test::FakeResponse;
using test::FakeSmtpOptions;
using test::FakeSmtpServer;
using testing::lines_with;
using testing::sample_alert;

TEST(SeverityFilter, RanksAndMinimums) {
    struct Case {
        bool enabled;
        const char* minimum;
        const char* severity;
        bool passes;
    };
    // Matching is by exact lower-case name. An alert whose severity has no rank, such as "High" or
    // "warning", is refused even at minimum "low". A minimum without a rank does not refuse
    // everything: with "High" a high alert passes and a medium one does not, just as with "high".
    // The last row shows that a disabled config refuses a critical alert.
    const std::vector<Case> cases{
        {true, "high", "critical", true}, {true, "high", "high", true},      {true, "high", "medium", false},
        {true, "low", "medium", true},    {true, "critical", "high", false}, {true, "critical", "critical", true},
        {true, "High", "high", true},     {true, "High", "medium", false},   {true, "urgent", "high", true},
        {true, "low", "High", false},     {true, "low", "warning", false},   {false, "low", "critical", false},
    };
    for (const auto& c : cases) {
        NotificationConfig settings;
        settings.enabled = c.enabled;
        settings.min_severity = c.minimum;
        auto alert = sample_alert();
        alert.severity = c.severity;
        EXPECT_EQ(passes_filter(settings, alert), c.passes) << c.enabled << " " << c.minimum << " " << c.severity;
    }
    // Rank 0 is the most severe, so a smaller number means a graver alert. An unknown name gives
    // an empty result and not a number, which keeps it distinct from rank 0.
    EXPECT_EQ(severity_rank("critical"), 0);
    EXPECT_EQ(severity_rank("low"), 3);
    EXPECT_FALSE(severity_rank("CRITICAL"));
}

// Reading the config is an asynchronous operation. Running it to its end here lets the tests treat
// it as a plain call.
NotificationConfig settings_of(NotificationManager& m) { return test::run_async(m.current_config()); }

TEST(NotificationSettings, ReplacementsKeepTheSecretsUnlessResent) {
    auto manager = NotificationManager::create();
    // Each replacement is run to its end before the next statement, so a read that follows sees
    // the new settings.
    auto replace = [&](NotificationConfig c) { test::run_async(manager->replace_config(std::move(c))); };

    NotificationConfig empty_pass;
    // An empty password means "keep what is stored". With nothing stored it must leave the field
    // without a value, not hold an empty text.
    empty_pass.smtp_pass = "";
    replace(empty_pass);
    EXPECT_FALSE(settings_of(*manager).smtp_pass) << "no stored password: the field stays without value";

    NotificationConfig first;
    first.smtp_pass = "x";
    first.webhook_headers = {{"Authorization", "Bearer a"}, {"X-Two", "b"}};
    first.webhook_url = "http://127.0.0.1:9/h";
    first.smtp_host = "mail.example.org";
    first.email_from = "agent@example.org";
    replace(first);
    // With nothing stored before it, a complete record comes back exactly as given. It is the
    // starting point for the steps below.
    EXPECT_EQ(settings_of(*manager), first);

    struct Step {
        const char* name;
        std::optional<std::string> pass;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> expected_pass;
        std::vector<std::pair<std::string, std::string>> expected_headers;
    };
    // The steps build on each other, so their order matters. The first two keep "x", the third
    // stores "y", and the fourth therefore expects "y" although it sends no password itself.
    // Headers are kept when the new list is empty and otherwise replaced as a whole: sending
    // X-Only alone removes both Authorization and X-Two.
    const std::vector<Step> steps{
        {"null password, no headers", std::nullopt, {}, "x", first.webhook_headers},
        {"empty password", "", {}, "x", first.webhook_headers},
        {"new password", "y", {}, "y", first.webhook_headers},
        {"one header replaces all", std::nullopt, {{"X-Only", "c"}}, "y", {{"X-Only", "c"}}},
    };
    for (const auto& s : steps) {
        // Starts from a default record each time, so that only the password and headers of the
        // step are set and the other fields show what happens to values left out.
        NotificationConfig next;
        next.smtp_pass = s.pass;
        next.webhook_headers = s.headers;
        replace(next);
        const auto now = settings_of(*manager);
        EXPECT_EQ(now.smtp_pass, s.expected_pass) << s.name;
        EXPECT_EQ(now.webhook_headers, s.expected_headers) << s.name;
        // Everything else comes from the new record: a field left out loses its old value.
        EXPECT_FALSE(now.webhook_url) << s.name;
        EXPECT_FALSE(now.smtp_host) << s.name;
        EXPECT_FALSE(now.email_from) << s.name;
    }
}

TEST(NotificationSettings, UpdateLineCarriesTheSwitchesAndNoSecret) {
    auto manager = NotificationManager::create();
    NotificationConfig c;
    c.enabled = true;
    c.webhook_url = "https://hooks.example/T0KEN-in-path";
    c.email_recipients = {"soc@example.org"};
    // The password and the header value below both contain the word "secret", so one search of the
    // output covers the two. The token in the webhook path needs its own search.
    c.smtp_pass = "hunter2-secret";
    c.webhook_headers = {{"Authorization", "Bearer header-secret"}};
    ::testing::internal::CaptureStdout();
    test::run_async(manager->replace_config(c));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The line reports e-mail as off although a recipient is set, since this config names neither
    // a mail server nor a sender. Webhook counts as on from its URL alone.
    const auto lines = lines_with(out, "🔔 Notification config updated: ");
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(lines[0].ends_with(
        " INFO corvantide_agent::notification: 🔔 Notification config updated: enabled=true, webhook=true, email=false"))
        << lines[0];
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("T0KEN"), std::string::npos);
}

TEST(NotificationSettings, MaskedViewShowsOnlyWhetherSecretsAreSet) {
    // The default record fixes the view's key order, which is alphabetical, and the defaults:
    // disabled, minimum "high", port 587. Missing texts are null and missing lists are empty.
    EXPECT_EQ(json::to_text(masked_settings(NotificationConfig{})),
              R"({"email_from":null,"email_recipients":[],"enabled":false,"min_severity":"high","smtp_host":null,)"
              R"("smtp_pass":null,"smtp_pass_set":false,"smtp_port":587,"smtp_user":null,"webhook_headers":[],)"
              R"("webhook_headers_set":false,"webhook_url":null})");
    NotificationConfig c;
    c.webhook_url = "http://127.0.0.1:9/h";
    c.webhook_headers = {{"Authorization", "Bearer secret"}};
    c.email_recipients = {"a@example.org", "b@example.org"};
    c.smtp_host = "mail.example.org";
    c.smtp_port = 465;
    c.smtp_user = "agent";
    c.smtp_pass = "secret";
    c.email_from = "agent@example.org";
    c.enabled = true;
    // A minimum that has no rank is shown as stored, not replaced by the one the filter falls back
    // to.
    c.min_severity = "urgent";
    // The password stays null and the header list empty even when both are set; the two _set flags
    // carry that fact instead. The other fields, the webhook URL included, are shown in full.
    EXPECT_EQ(
        json::to_text(masked_settings(c)),
        R"({"email_from":"agent@example.org","email_recipients":["a@example.org","b@example.org"],"enabled":true,)"
        R"("min_severity":"urgent","smtp_host":"mail.example.org","smtp_pass":null,"smtp_pass_set":true,)"
        R"("smtp_port":465,"smtp_user":"agent","webhook_headers":[],"webhook_headers_set":true,)"
        R"("webhook_url":"http://127.0.0.1:9/h"})");
    // An empty password counts as not set, the same as a missing one.
    c.smtp_pass = "";
    c.webhook_headers.clear();
    const std::string text = json::to_text(masked_settings(c));
    EXPECT_NE(text.find(R"("smtp_pass_set":false)"), std::string::npos);
    EXPECT_NE(text.find(R"("webhook_headers_set":false)"), std::string::npos);
}

// A manager wired to a loopback webhook receiver and a STARTTLS mail server.
class DeliveryTest : public ::testing::Test {
protected:
    // GoogleTest calls this once before the suite's first test and the teardown after its last, so
    // the certificate outlives each test's mail server and the options that point to its file.
    static void SetUpTestSuite() { certificate_ = std::make_unique<test::TestCertificate>(); }
    static void TearDownTestSuite() { certificate_.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // certificate and the mail server without checking them again.
        ASSERT_TRUE(certificate_->ok());
        // The login given here must match smtp_user and smtp_pass in both_channels, or each
        // delivery ends in a refused login.
        mail_ = std::make_unique<FakeSmtpServer>(
            FakeSmtpOptions{.mode = FakeSmtpOptions::Mode::StartTls, .auth = "agent:pw-S3cr3t"}, *certificate_);
        ASSERT_NE(mail_->port(), 0) << mail_->failure();
        web_.set("/hook", FakeResponse::ok("{}"));
    }

    // A complete config in which both channels work. Tests copy it and then spoil or remove one
    // part, so what they observe comes from that part. It reads the servers' ports and can be
    // called only after SetUp. The minimum severity stays at its default, "high", which the
    // critical sample alert passes.
    NotificationConfig both_channels() const {
        NotificationConfig c;
        c.enabled = true;
        c.webhook_url = web_.url("/hook");
        c.email_recipients = {"soc@example.org"};
        c.smtp_host = "localhost";
        c.smtp_port = mail_->port();
        c.smtp_user = "agent";
        c.smtp_pass = "pw-S3cr3t";
        c.email_from = "Corvantide <agent@example.org>";
        return c;
    }

    NotificationOptions options(std::chrono::milliseconds webhook_timeout = 5s) const {
        NotificationOptions o;
        o.webhook_timeout = webhook_timeout;
        // Gives the client the test's own certificate to verify the STARTTLS connection against,
        // as no public authority has signed it.
        o.smtp.ca_file = certificate_->cert().string();
        o.smtp.hello_name = "agent.test";
        o.smtp.operation_timeout = 10s;
        return o;
    }

    // Sends one alert through a fresh manager and gives what it logged after its creation line.
    std::string run(const NotificationConfig& config, models::AlertNotification alert = sample_alert(),
                    std::chrono::milliseconds webhook_timeout = 5s) {
        // The manager is created before the capture begins, which keeps its creation line out of
        // the returned text.
        auto manager = NotificationManager::create(config, options(webhook_timeout));
        ::testing::internal::CaptureStdout();
        manager->notify(std::move(alert));
        // The capture may end only when the sends are over, or their outcome lines would be
        // missing. This is an EXPECT because the ASSERT macros return without a value and can't be
        // used in a function that returns a string.
        EXPECT_TRUE(manager->wait_idle(60s));
        return ::testing::internal::GetCapturedStdout();
    }

    static std::unique_ptr<test::TestCertificate> certificate_;
    // GoogleTest builds a new fixture object for each test, so request and message counts start at
    // zero in every test. Only the certificate is shared.
    FakeHttpServer web_;
    std::unique_ptr<FakeSmtpServer> mail_;
};

std::unique_ptr<test::TestCertificate> DeliveryTest::certificate_;

TEST_F(DeliveryTest, BothChannelsDeliverTheAlert) {
    const std::string out = run(both_channels());
    ASSERT_EQ(web_.count("/hook"), 1u);
    EXPECT_EQ(web_.requests_for("/hook")[0].body, models::serialize(sample_alert()));
    // The server takes in mail beside the test, so wait for the message before reading the list.
    ASSERT_TRUE(mail_->wait_messages(1, 10s));
    const auto mail = mail_->messages()[0];
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"soc@example.org"});
    EXPECT_EQ(mail.auth_login, "agent");
    // The line ends on both sides make this match a complete header line, neither a part of one
    // nor a folded one.
    EXPECT_NE(mail.data.find("\r\nSubject: [Corvantide] CRITICAL/port_scan alert: 10.0.0.5 -> 10.0.0.9:22\r\n"),
              std::string::npos);
    const auto body_at = mail.data.find("\r\n\r\n");
    // The offset of 4 skips the empty line that ends the headers. The body as received ends in
    // CRLF, although the composed text has none there, because SMTP's closing dot must stand on a
    // line of its own.
    EXPECT_EQ(mail.data.substr(body_at + 4),
              "Corvantide Security Alert\r\n\r\nSeverity: CRITICAL\r\nCategory: port_scan\r\nThreat: N/A\r\n"
              "Source IP: 10.0.0.5\r\nDestination: 10.0.0.9:22 (TCP)\r\nProcess: sshd\r\nAnomaly Score: 90\r\n"
              "Country: N/A\r\nVPN: No (N/A)\r\nTimestamp: 2025-03-14T09:30:01+00:00\r\n\r\n-- Corvantide Agent\r\n");

    const auto sent = lines_with(out, "🔔 Webhook notification sent: critical port_scan");
    const auto mailed = lines_with(out, "🔔 Email notification sent to 1 recipients");
    ASSERT_EQ(sent.size(), 1u) << out;
    ASSERT_EQ(mailed.size(), 1u) << out;
    EXPECT_NE(sent[0].find(" INFO corvantide_agent::notification: "), std::string::npos);
    EXPECT_EQ(out.find("pw-S3cr3t"), std::string::npos);
}

TEST_F(DeliveryTest, AMebibyteThreatNameWithMessageEndsInsideGoesOutWhole) {
    auto alert = sample_alert();
    // A line with a single dot ends the message data in SMTP. Sent as it is, the text would finish
    // the mail early and the server would read the rest as commands, beginning with MAIL FROM. The
    // 1,048,576 letters after it make a line far beyond the 998 bytes that a mail line may have.
    alert.threat_name = "\r\n.\r\nMAIL FROM:<x@evil.example>\r\n" + std::string(1 << 20, 'n');
    const std::string out = run(both_channels(), alert, 10s);
    // The output is cut to 2000 characters in the failure text, as it could hold the huge name.
    EXPECT_EQ(lines_with(out, "🔔 Webhook notification sent: critical port_scan").size(), 1u) << out.substr(0, 2000);
    EXPECT_EQ(lines_with(out, "🔔 Email notification sent to 1 recipients").size(), 1u) << out.substr(0, 2000);
    ASSERT_EQ(web_.count("/hook"), 1u);
    EXPECT_EQ(web_.requests_for("/hook")[0].body, models::serialize(alert));
    ASSERT_TRUE(mail_->wait_messages(1, 10s));
    const auto mails = mail_->messages();
    ASSERT_EQ(mails.size(), 1u) << "the embedded end of data must not split the message";
    // Quoted-printable breaks the long line into short ones, so the received data must be larger
    // than the name itself.
    EXPECT_NE(mails[0].data.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
    EXPECT_GT(mails[0].data.size(), 1u << 20);
}

TEST_F(DeliveryTest, OutcomeLinesOfEachStep) {
    struct Case {
        const char* name;
        std::function<void(NotificationConfig&, FakeHttpServer&)> setup;
        std::vector<std::string> expected;  // in order
        std::size_t mails;
    };
    // The expected lines name a webhook by scheme, host and port. Its path and query stay out of
    // the log, since they may carry a token.
    const std::string host = fmt::format("http://127.0.0.1:{}", web_.port());
    const std::vector<Case> cases{
        {"webhook 404, e-mail still sent",
         [](NotificationConfig& c, FakeHttpServer& w) { c.webhook_url = w.url("/missing?token=T0KEN"); },
         {"WARN corvantide_agent::notification: 🔔 Webhook returned status 404 Not Found: " + host,
          "INFO corvantide_agent::notification: 🔔 Email notification sent to 1 recipients"},
         1},
        {"header name with a space: no request",
         [](NotificationConfig& c, FakeHttpServer&) { c.webhook_headers = {{"Bad Name", "v"}}; },
         {"WARN corvantide_agent::notification: 🔔 Webhook failed for " + host + ": ",
          "🔔 Email notification sent to 1 recipients"},
         1},
        // The count is of the configured entries, the one left out included.
        {"one recipient not a mailbox",
         [](NotificationConfig& c, FakeHttpServer&) {
             // With the webhook removed, the output of this case and those below comes from e-mail
             // alone.
             c.webhook_url.reset();
             // The second entry holds two addresses but is treated as one bad entry, not split.
             // The mail still goes to the first entry.
             c.email_recipients = {"soc@example.org", "a@example.org, b@example.org"};
         },
         {"WARN corvantide_agent::notification: 🔔 Invalid recipient a@example.org, b@example.org: Invalid email user",
          "🔔 Email notification sent to 2 recipients"},
         1},
        {"two of three recipients not mailboxes",
         [](NotificationConfig& c, FakeHttpServer&) {
             c.webhook_url.reset();
             // A bad entry costs only itself: two warnings in the order of the list, then one mail
             // to the remaining address.
             c.email_recipients = {"nobody", "soc@example.org", "<x@y"};
         },
         {"🔔 Invalid recipient nobody: Missing domain or user", "🔔 Invalid recipient <x@y: Unbalanced angle bracket",
          "INFO corvantide_agent::notification: 🔔 Email notification sent to 3 recipients"},
         1},
        {"no recipient is a mailbox",
         [](NotificationConfig& c, FakeHttpServer&) {
             c.webhook_url.reset();
             // When no entry is usable there is no message to build, so both warnings are followed
             // by a build failure and nothing reaches the server.
             c.email_recipients = {"nobody", "<x@y"};
         },
         {"🔔 Invalid recipient nobody: Missing domain or user", "🔔 Invalid recipient <x@y: Unbalanced angle bracket",
          "WARN corvantide_agent::notification: 🔔 Failed to build email: missing destination address"},
         0},
        {"sender not a mailbox",
         [](NotificationConfig& c, FakeHttpServer&) {
             c.webhook_url.reset();
             c.email_from = "agent";
         },
         {"WARN corvantide_agent::notification: 🔔 Invalid from address: Missing domain or user"},
         0},
        {"wrong password",
         [](NotificationConfig& c, FakeHttpServer&) {
             c.webhook_url.reset();
             c.smtp_pass = "other";
         },
         {"WARN corvantide_agent::notification: 🔔 Email send failed: Login denied"},
         0},
        {"no sender: e-mail skipped silently",
         [](NotificationConfig& c, FakeHttpServer&) {
             c.webhook_url.reset();
             c.email_from.reset();
         },
         {},
         0},
    };
    for (const auto& c : cases) {
        web_.clear_requests();
        NotificationConfig config = both_channels();
        c.setup(config, web_);
        // The mail server lives through the whole table, so each case counts from what the earlier
        // ones left behind.
        const std::size_t mails_before = mail_->messages().size();
        const std::string out = run(config);
        // The e-mail lines in order; the webhook's sender runs beside the e-mail's, so its line may
        // come anywhere.
        std::size_t at = 0;
        for (const auto& line : c.expected) {
            const bool webhook = line.find("🔔 Webhook") != std::string::npos;
            // The search is for a fragment, so an expected text may stop before a part that can
            // vary, such as the reason after "Webhook failed for" and the host.
            const auto found = out.find(line, webhook ? 0 : at);
            ASSERT_NE(found, std::string::npos) << c.name << ": missing, or out of order: " << line << "\n" << out;
            if (!webhook) at = found + line.size();
        }
        // No expected lines means silence: the bell that starts each notification text must not
        // appear at all.
        if (c.expected.empty()) {
            EXPECT_EQ(out.find("🔔"), std::string::npos) << c.name << "\n" << out;
        }
        EXPECT_EQ(out.find("T0KEN"), std::string::npos) << c.name;
        if (c.mails > 0) {
            ASSERT_TRUE(mail_->wait_messages(mails_before + c.mails, 10s)) << c.name;
        }
        // The wait above shows that enough mail arrived, and this equality that there was no more.
        // Cases without mail need no wait, as run returns only after the manager was asked to go
        // idle.
        EXPECT_EQ(mail_->messages().size(), mails_before + c.mails) << c.name;
    }
    EXPECT_EQ(web_.count("/hook"), 0u) << "the invalid header kept its request from being sent";
}

TEST_F(DeliveryTest, FilteredAlertsSendAndLogNothing) {
    auto off = both_channels();
    off.enabled = false;
    auto below = both_channels();
    // The alert is high and the minimum critical, so it falls one rank short.
    below.min_severity = "critical";
    auto high = sample_alert();
    high.severity = "high";
    EXPECT_EQ(run(off).find("🔔"), std::string::npos);
    EXPECT_EQ(run(below, high).find("🔔"), std::string::npos);
    auto odd = sample_alert();
    // "High" has no rank and is refused, although the config's minimum is "high" and both channels
    // are on.
    odd.severity = "High";
    EXPECT_EQ(run(both_channels(), odd).find("🔔"), std::string::npos);
    EXPECT_EQ(web_.requests().size(), 0u);
    EXPECT_TRUE(mail_->messages().empty());
}

// The two channels send independently: the e-mail no longer waits for its alert's webhook.
TEST_F(DeliveryTest, ATimedOutWebhookIsReportedAndTheEmailGoesOutToo) {
    FakeResponse slow = FakeResponse::ok("");
    // The answer would come after an hour, so only the 500 ms limit passed to run can end the
    // request.
    slow.delay = 1h;
    web_.set("/hook", slow);
    const std::string out = run(both_channels(), sample_alert(), 500ms);
    EXPECT_EQ(lines_with(out, "🔔 Webhook failed for http://127.0.0.1:").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "🔔 Email notification sent to 1 recipients").size(), 1u) << out;
}

// A webhook that hangs once held every later alert, and every e-mail, behind it: one send at a time,
// so the 256th queued alert went out about 43 minutes late. Now it holds its own slots only.
TEST_F(DeliveryTest, AHungWebhookHoldsOnlyItsOwnSlots) {
    FakeResponse hung = FakeResponse::ok("");
    // The hang must be longer than the 9 s allowed for the mails below, and the client's limit of
    // 1 h longer than both. The first requests are then still waiting when the webhook count is
    // read.
    hung.delay = 10s;
    web_.set("/hook", hung);
    // Twice the number of slots, so that half of the alerts find every webhook slot taken while
    // their mails must still go out.
    constexpr std::size_t kAlerts = 2 * NotificationOptions::kDeliveriesInFlight;
    auto manager = NotificationManager::create(both_channels(), options(1h));
    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < kAlerts; ++i) {
        auto a = sample_alert();
        a.alert_id = fmt::format("alert-{}", i);
        manager->notify(a);
    }
    // Every alert's e-mail goes out while the webhook still holds its first requests.
    const bool mailed = mail_->wait_messages(kAlerts, 9s);
    // Read before the manager ends, because the hung requests must still hold their slots: one
    // request for each slot and none for the alerts behind them.
    const std::size_t hooks_meanwhile = web_.count("/hook");
    manager.reset();  // ends the hung requests
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Held back until the capture is over: a fatal check returns from the test at once and would
    // leave stdout captured.
    ASSERT_TRUE(mailed) << mail_->messages().size() << " e-mails\n" << out;
    EXPECT_EQ(mail_->messages().size(), kAlerts);
    EXPECT_EQ(hooks_meanwhile, NotificationOptions::kDeliveriesInFlight);
    EXPECT_TRUE(lines_with(out, "🔔 Webhook notification sent").empty()) << out;
}

// A webhook that keeps failing is reported at most once a second, each line counting the failures it
// stands for; without the limit every alert wrote its own line.
TEST_F(DeliveryTest, AWebhookThatKeepsFailingIsLoggedAtMostOnceASecond) {
    web_.set("/hook", FakeResponse::with_status(503));
    auto config = both_channels();
    // Without recipients no mail is sent, so the webhook alone decides the log and how long the
    // run takes.
    config.email_recipients.clear();
    constexpr std::size_t kAlerts = 40;
    auto manager = NotificationManager::create(config, options());
    ::testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kAlerts; ++i) manager->notify(sample_alert());
    ASSERT_TRUE(manager->wait_idle(60s));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(web_.count("/hook"), kAlerts);
    const auto lines = lines_with(out, "🔔 Webhook returned status 503 Service Unavailable: http://127.0.0.1:");
    ASSERT_FALSE(lines.empty()) << out;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // One line may come at once and one more for each full second: a run of 0.4 s allows 0 + 1 = 1
    // line, a run of 2.3 s allows 2 + 1 = 3.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1) << out;
    // The first failure is logged at once with the plain text.
    EXPECT_TRUE(lines[0].ends_with(
        fmt::format("🔔 Webhook returned status 503 Service Unavailable: http://127.0.0.1:{}", web_.port())))
        << lines[0];
    // Each line counts as one failure to begin with. A later line that ends in a count, " (N ...",
    // stands for N failures and adds N - 1. Three lines whose last two carry 5 and 7 give 3 + 4 +
    // 6 = 13. The sum is only bounded from above: more than 40 would mean that a failure was
    // counted twice.
    std::size_t counted = lines.size();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto open = lines[i].rfind(" (");
        if (open == std::string::npos) continue;
        counted += std::stoul(lines[i].substr(open + 2)) - 1;
    }
    EXPECT_LE(counted, kAlerts);
}

TEST_F(DeliveryTest, AFullQueueDropsTheOldestWithOneLineEach) {
    FakeResponse slow = FakeResponse::ok("");
    slow.delay = 1h;
    web_.set("/hook", slow);
    auto config = both_channels();
    config.email_recipients.clear();
    // The limit of 1 h keeps the requests from timing out, which would free a sender and let it
    // take an alert from the queue during the count.
    auto o = options(1h);
    o.queue_capacity = 3;
    auto manager = NotificationManager::create(config, o);
    ::testing::internal::CaptureStdout();
    // Taken one by one by the webhook's senders, which then wait on the webhook.
    std::size_t taken = 0;
    for (std::size_t i = 0; i < NotificationOptions::kDeliveriesInFlight; ++i) {
        auto first = sample_alert();
        first.alert_id = fmt::format("first-{}", i);
        manager->notify(first);
        // Waiting for each request before the next notify makes sure a sender has taken the alert
        // out of the queue. Sent in a burst, these alerts could overflow the three places
        // themselves and spoil the count of drops.
        taken = web_.wait_for_count("/hook", i + 1, 10s);
        if (taken != i + 1) break;
    }
    // All senders are busy, so these five stay queued. 0, 1 and 2 fill the three places, 3 pushes
    // out 0, and 4 pushes out 1. That leaves 2, 3 and 4 pending and two dropped.
    for (int i = 0; i < 5; ++i) {
        auto a = sample_alert();
        a.alert_id = fmt::format("queued-{}", i);
        manager->notify(a);
    }
    const std::size_t pending = manager->pending();
    const std::uint64_t dropped = manager->dropped();
    // Ending the manager ends the webhook requests in progress instead of waiting for them.
    const auto began = std::chrono::steady_clock::now();
    manager.reset();
    // The webhook would answer after an hour, so ending in under 10 s shows that the requests were
    // cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(taken, NotificationOptions::kDeliveriesInFlight) << out;
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(dropped, 2u);
    const auto lines = lines_with(out, "🔔 Notification queue full: dropped the oldest pending alert ");
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(lines[0].find(" WARN corvantide_agent::notification: "), std::string::npos);
    EXPECT_NE(lines[0].find("queued-0 (critical port_scan)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("queued-1 (critical port_scan)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvantide::notification
