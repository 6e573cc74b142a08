// The real agent in a network namespace of its own: settings posted to its API, then the test
// message, reach a webhook receiver in the same namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_server.hpp"
#include "fakes/http_server.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "support/agent_process.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::notification {
namespace {

using namespace std::chrono_literals;
namespace http = api::testing::http;

TEST(NotificationAgent, TestMessageReachesTheConfiguredWebhook) {
    // Checked before anything is started, so a run without the rights counts as skipped, not
    // failed.
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and unshare to give the agent a private network namespace";
    }
    test::TempDir dir;
    test::AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}});
    ASSERT_TRUE(agent.wait_for_output("🌐 Corvantide", 60s)) << agent.stdout_text();

    // Written by the thread below and read after the join, so these need no lock.
    std::string failure;
    std::optional<test::RecordedRequest> received;
    std::string settings_answer;
    // Sockets opened by a thread that entered the agent's namespace stay in it.
    std::thread inside([&] {
        const int ns = ::open(("/proc/" + std::to_string(agent.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves the calling thread alone. That is why this work has a thread of its own: the
        // thread that runs gtest keeps its namespace.
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            failure = "cannot enter the agent's network namespace";
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        // Built after setns, so its listening socket belongs to the agent's namespace, where the
        // agent can reach it.
        test::FakeHttpServer hook;
        hook.set("/hook/T0KEN", test::FakeResponse::ok("{}"));
        std::optional<api::testing::Client> client;
        // The listener binds just after its log line.
        const bool listening = test::wait_until(
            [&] {
                // A refused connection throws. Swallowing it means "try again", every 50 ms for up
                // to 30 s; an exception that left the thread function would end the whole test
                // program.
                try {
                    client.emplace(7878);
                } catch (const std::exception&) {
                }
                return client.has_value();
            },
            30s, 50ms);
        if (!listening) {
            failure = "the agent's API did not accept connections";
            return;
        }
        // The URL path and the header value are both marked, so the log can be searched for them
        // at the end. With no recipients, the webhook is the one channel set up.
        const std::string body = R"({"webhook_url":")" + hook.url("/hook/T0KEN") +
                                 R"(","webhook_headers":[["X-Key","k-secret"]],"min_severity":"critical",)"
                                 R"("email_recipients":[],"smtp_port":587,"enabled":true})";
        auto set = client->request(http::verb::post, "/api/notifications/config",
                                   {{"Content-Type", "application/json"}}, body);
        if (set.status != 200) failure = "POST config answered " + std::to_string(set.status) + " " + set.body;
        // Read back after the POST to see how the API shows a stored header.
        settings_answer = client->request(http::verb::get, "/api/notifications/config").body;
        auto test = client->request(http::verb::post, "/api/notifications/test");
        if (test.status != 200) failure = "POST test answered " + std::to_string(test.status);
        // If no request comes within 30 s, received stays empty and the main thread prints the
        // agent's output.
        if (hook.wait_for_count("/hook/T0KEN", 1, 30s) == 1) received = hook.requests_for("/hook/T0KEN")[0];
    });
    inside.join();
    // A fatal assertion returns from the function it stands in and would end the thread's lambda,
    // not the test. Failures inside therefore travel as text and are asserted here.
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(received) << agent.stdout_text();
    EXPECT_EQ(received->header("X-Key"), "k-secret");
    auto alert = json::from_json<json::Value>(received->body);
    ASSERT_TRUE(alert) << received->body;
    EXPECT_EQ(*alert->find("alert_id")->as_string(), "test-001");
    EXPECT_EQ(*alert->find("severity")->as_string(), "critical");
    // One header was stored, yet the answer holds an empty list and a flag saying that headers
    // exist, without their values.
    EXPECT_NE(settings_answer.find(R"("webhook_headers":[],"webhook_headers_set":true)"), std::string::npos)
        << settings_answer;

    // The receiver can have the request before the agent logs the delivery. Waiting for that line
    // first makes the snapshot cover the whole delivery when it is searched for the token and the
    // header value.
    ASSERT_TRUE(agent.wait_for_output("🔔 Webhook notification sent: critical test", 10s)) << agent.stdout_text();
    const std::string out = agent.stdout_text();
    EXPECT_NE(out.find("🔔 Notification config updated: enabled=true, webhook=true, email=false"), std::string::npos);
    EXPECT_EQ(out.find("k-secret"), std::string::npos);
    EXPECT_EQ(out.find("T0KEN"), std::string::npos);
    agent.kill();
}

}  // namespace
}  // namespace corvantide::notification
