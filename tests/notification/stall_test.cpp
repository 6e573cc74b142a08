// A burst of alerts while the mail server accepts connections and never answers: the queue stays
// bounded and the API keeps answering. The latencies are printed as a benchmark figure, not asserted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_server.hpp"
#include "fakes/smtp_server.hpp"
#include "notification/notification_manager.hpp"
#include "notification/notification_test_util.hpp"
#include "webui/dashboard_assets.hpp"

namespace corvantide::notification {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One entry in ms for each request, in the order sent; a failed request is counted in failures and
// has its time in ms as well.
struct Latencies {
    std::vector<double> ms;
    int failures = 0;

    std::string summary() const {
        // Must come first: with no entries, size() - 1 below would wrap round to a huge index.
        if (ms.empty()) return "no requests";
        // Sorts a copy, so ms keeps the order of the requests.
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        // The value at quantile q, with the index rounded down. For 200 entries, 0.5 * 199 = 99.5
        // gives index 99 and 0.99 * 199 = 197.01 gives 197; a single entry gives index 0.
        const auto at = [&](double q) {
            return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
        };
        return fmt::format("n={} p50={:.2f} ms p99={:.2f} ms max={:.2f} ms failures={}", sorted.size(), at(0.5),
                           at(0.99), sorted.back(), failures);
    }
};

// Requests on one keep-alive connection until `until` says stop.
Latencies measure(std::uint16_t port, const std::function<bool()>& until) {
    Latencies out;
    api::testing::Client client(port);
    const char* targets[] = {"/api/health", "/api/notifications/config"};
    // The stop condition is asked between requests, so one in progress is finished first and the
    // loop can run a little over. Even turns ask for the health page, odd ones for the
    // notification settings.
    for (std::size_t i = 0; !until(); ++i) {
        const auto began = Clock::now();
        auto reply = client.request(api::testing::http::verb::get, targets[i % 2]);
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        // Status 0 counts as no answer; a reply with any other status, an error included, counts
        // as answered.
        if (reply.status == 0) ++out.failures;
    }
    return out;
}

// Gives an empty string if the file cannot be read, which leaves a gap in the report and fails
// nothing.
std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(NotificationStall, BurstWithASilentMailServerKeepsTheQueueBoundedAndTheApiAnswering) {
    test::TestCertificate certificate;
    // The fake server takes a certificate even in Silent mode, where the exchange does not get as
    // far as TLS.
    ASSERT_TRUE(certificate.ok());
    test::FakeSmtpServer mail({.mode = test::FakeSmtpOptions::Mode::Silent}, certificate);
    ASSERT_NE(mail.port(), 0) << mail.failure();

    models::NotificationConfig settings;
    settings.enabled = true;
    settings.email_recipients = {"soc@example.org"};
    settings.smtp_host = "localhost";
    settings.smtp_port = mail.port();
    settings.email_from = "agent@example.org";
    // The service's own time-outs: each e-mail sender waits 60 s on its first e-mail.
    auto manager = NotificationManager::create(settings);

    state::AppState state;
    // The API serves the same manager that the burst fills, so its requests for the settings meet
    // a manager under load.
    state.notifier = manager;
    auto service = std::make_shared<const api::ApiService>(state, api::build_router(),
                                                           [](const api::Request& r) { return webui::serve_webui(r); });
    api::testing::TestServer server(service);

    // One second of requests before the burst gives the figures to compare with.
    const auto baseline_end = Clock::now() + 1s;
    const Latencies baseline = measure(server.port, [&] { return Clock::now() > baseline_end; });

    constexpr int kBurst = 10'000;
    // The atomic flag is the one value both threads use while the burst runs. max_pending and
    // notify_time are plain, because the main thread reads them after the join.
    std::atomic<bool> burst_done{false};
    std::size_t max_pending = 0;
    Clock::duration notify_time{};
    // Runs beside the measurement, so the API is asked while alerts are being queued.
    std::thread burst([&] {
        const auto began = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            auto alert = testing::sample_alert();
            alert.alert_id = fmt::format("burst-{}", i);
            manager->notify(std::move(alert));
            // Sampled after each notify, so the highest queue length seen during the burst is
            // kept, not just the one at its end.
            max_pending = std::max(max_pending, manager->pending());
        }
        notify_time = Clock::now() - began;
        burst_done = true;
    });
    // During the burst and for two seconds after it, while the e-mail senders are held by the mail server.
    Clock::time_point after_end = Clock::time_point::max();
    const Latencies during = measure(server.port, [&] {
        // time_point::max() stands for "end not known yet". The first check after the burst sets
        // the end two seconds ahead, and later checks leave it alone. This lambda runs on the main
        // thread, so after_end is not shared.
        if (burst_done && after_end == Clock::time_point::max()) after_end = Clock::now() + 2s;
        return Clock::now() > after_end;
    });
    burst.join();

    // The queue is checked twice: by the highest sample of the burst, and by its length now, after
    // the two further seconds.
    EXPECT_LE(max_pending, NotificationOptions::kDefaultQueueCapacity);
    EXPECT_LE(manager->pending(), NotificationOptions::kDefaultQueueCapacity);
    // All but the queue's worth and the e-mails in flight.
    EXPECT_GE(manager->dropped(), static_cast<std::uint64_t>(kBurst) - NotificationOptions::kDefaultQueueCapacity -
                                      NotificationOptions::kDeliveriesInFlight);
    EXPECT_EQ(baseline.failures, 0);
    EXPECT_EQ(during.failures, 0);
    // Without this, a measurement that sent nothing would pass with zero failures.
    EXPECT_GT(during.ms.size(), 0u);

    const std::string report = fmt::format(
        "notification stall: burst of {} alerts queued in {:.1f} ms, {} dropped, queue at most {}\n"
        "  API before: {}\n  API during and after: {}\n  loadavg: {}\n",
        kBurst, std::chrono::duration<double, std::milli>(notify_time).count(), manager->dropped(), max_pending,
        baseline.summary(), during.summary(), loadavg());
    std::cerr << report;
    ::testing::Test::RecordProperty("stall_report", report);
}

}  // namespace
}  // namespace corvantide::notification
