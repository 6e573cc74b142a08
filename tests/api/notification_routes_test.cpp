/*
 * Drives the notification settings and test-message routes through a complete service, then looks
 * past the HTTP answers into the manager that stores the settings. The fixture keeps one shared
 * manager and hands the same one to the service, so a POST can be checked both by the next GET,
 * which hides secrets, and by reading the stored configuration. Refused bodies must leave that
 * configuration at its defaults. A separate test fixes the clock value to pin the serialized test
 * alert.
 */
#include "api/notification_routes.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "notification/notification_manager.hpp"
#include "service_harness.hpp"
#include "webui/dashboard_assets.hpp"

namespace corvantide::api {
namespace {

using testing::make_request;
using testing::run;

// The POST route needs this content type: the same route answers 415 to a request made without
// this list.
const std::vector<Header> kJson{{"Host", "127.0.0.1:7878"}, {"Content-Type", "application/json"}};

class NotificationRoutes : public ::testing::Test {
protected:
    // The manager stays in manager_ after the state is moved into the service, because the secrets
    // a GET masks can only be checked on the stored configuration.
    NotificationRoutes() {
        // No webhook and no mail server: a test alert is taken by the worker and goes nowhere.
        manager_ = notification::NotificationManager::create();
        state::AppState state;
        state.notifier = manager_;
        service_ = std::make_unique<ApiService>(std::move(state), build_router(),
                                                [](const Request& r) { return webui::serve_webui(r); });
    }

    Response get() { return run(*service_, make_request(Method::Get, "/api/notifications/config")); }
    Response post(std::string body) {
        return run(*service_, make_request(Method::Post, "/api/notifications/config", kJson), std::move(body));
    }

    std::shared_ptr<notification::NotificationManager> manager_;
    std::unique_ptr<ApiService> service_;
};

// Goes through three stages in order: the defaults, a POST with two secrets, and a POST of the
// masked answer itself. The last stage is what a settings page does when it saves a form it has
// just loaded.
TEST_F(NotificationRoutes, DefaultsThenMaskedSecretsAfterAPost) {
    auto before = get();
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.header("Content-Type"), "application/json");
    EXPECT_EQ(before.body,
              R"({"email_from":null,"email_recipients":[],"enabled":false,"min_severity":"high","smtp_host":null,)"
              R"("smtp_pass":null,"smtp_pass_set":false,"smtp_port":587,"smtp_user":null,"webhook_headers":[],)"
              R"("webhook_headers_set":false,"webhook_url":null})");

    auto set = post(R"({"webhook_url":"http://127.0.0.1:9/h","webhook_headers":[["Authorization","Bearer s3cret"]],)"
                    R"("min_severity":"medium","email_recipients":["soc@example.org"],"smtp_port":465,)"
                    R"("smtp_pass":"x","enabled":true})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"ok":true})");

    const std::string shown = get().body;
    // The password comes back as null and the header list as empty, while the two _set flags turn
    // true. A client learns that the secrets exist without seeing their values.
    EXPECT_EQ(shown,
              R"({"email_from":null,"email_recipients":["soc@example.org"],"enabled":true,"min_severity":"medium",)"
              R"("smtp_host":null,"smtp_pass":null,"smtp_pass_set":true,"smtp_port":465,"smtp_user":null,)"
              R"("webhook_headers":[],"webhook_headers_set":true,"webhook_url":"http://127.0.0.1:9/h"})");

    // The masked answer sent back unchanged keeps both secrets.
    EXPECT_EQ(post(shown).status, 200);
    // Reads the stored values, since the answer looks the same for a masked secret whatever its
    // text. The body just posted held a null password and no headers, yet "x" and the one
    // Authorization pair must still be there.
    auto stored = manager_->config()->try_read();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)->smtp_pass, std::optional<std::string>("x"));
    EXPECT_EQ((*stored)->webhook_headers.size(), 1u);
    EXPECT_EQ(get().body, shown);
}

// Each refused body must come back as plain text with its own message, and none may change a
// setting, not even through the valid fields it carries next to the bad one.
TEST_F(NotificationRoutes, RefusedBodiesLeaveTheSettingsAlone) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string text;
    };
    // Ends with a comma and leaves out the port and the enabled flag, so that a case can append
    // just those two, right or wrong.
    const std::string base = R"("webhook_headers":[],"min_severity":"high","email_recipients":[],)";
    const std::vector<Case> cases{
        {"empty object", "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `webhook_headers` at line 1 column 2"},
        {"no enabled", "{" + base + R"("smtp_port":587})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `enabled`"},
        {"port 70000", "{" + base + R"("smtp_port":70000,"enabled":true})", 422,
         "Failed to deserialize the JSON body into the target type: smtp_port: invalid value: integer `70000`, expected u16"},
        {"port -1", "{" + base + R"("smtp_port":-1,"enabled":true})", 422,
         "Failed to deserialize the JSON body into the target type: smtp_port: invalid value: integer `-1`, expected u16"},
        {"enabled as a string", "{" + base + R"("smtp_port":587,"enabled":"true"})", 422,
         "Failed to deserialize the JSON body into the target type: enabled: invalid type: string \"true\", expected a boolean"},
        {"header with a name only",
         R"({"webhook_headers":[["X-Name"]],"min_severity":"high","email_recipients":[],"smtp_port":587,"enabled":true})",
         422,
         "Failed to deserialize the JSON body into the target type: webhook_headers[0]: invalid length 1, expected a tuple of size 2"},
        {"array form too short", "[null]", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct NotificationConfig with 10 elements"},
        {"not JSON", "{", 400, "Failed to parse the request body as JSON: EOF while parsing an object"},
    };
    // Broken JSON such as "{" gives 400, while JSON that parses but does not fit the settings
    // gives 422. A port of 70000 is the second kind, being above the u16 limit of 65535.
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Only the start is compared, because most rows leave out the line and column that may
        // follow the message.
        EXPECT_TRUE(r.body.starts_with(c.text)) << c.name << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), kTextPlain) << c.name;
    }
    // The body "{}" gives 422 in the table above; here the absent content type is reported
    // instead, so that check comes before the parsing.
    auto no_type = run(*service_, make_request(Method::Post, "/api/notifications/config"), "{}");
    EXPECT_EQ(no_type.status, 415);
    auto stored = manager_->config()->try_read();
    ASSERT_TRUE(stored);
    // Equality with a default-constructed configuration covers all the bodies sent so far, because
    // any field taken from one of them would remain set.
    EXPECT_EQ(**stored, models::NotificationConfig{});
}

TEST_F(NotificationRoutes, AnUnknownSeverityWordAndTheArrayFormAreTakenAsSent) {
    // The settings may also come as an array of ten values in a fixed order: the severity word is
    // third, the mail host fifth and the port sixth. The severity is stored as sent, even when it
    // is a word like "urgent".
    auto r = post(R"(["http://h/x",[["A","b"]],"urgent",["a@b.c"],"mail",25,null,null,null,false])");
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = manager_->config()->try_read();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)->min_severity, "urgent");
    EXPECT_EQ((*stored)->smtp_host, std::optional<std::string>("mail"));
    EXPECT_EQ((*stored)->smtp_port, 25);
}

TEST_F(NotificationRoutes, TestMessageAnswersAtOnceEnabledOrNot) {
    // The first pass runs with the default settings, where enabled is false; the POST at the end
    // of the loop switches it on for the second pass. The answer must be the same both times.
    for (int i = 0; i < 2; ++i) {
        auto r = run(*service_, make_request(Method::Post, "/api/notifications/test"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"message":"Test notification sent","ok":true})");
        post(R"({"webhook_headers":[],"min_severity":"high","email_recipients":[],"smtp_port":587,"enabled":true})");
    }
    // The answer does not wait for the worker, so the test gives it up to ten seconds to finish
    // what was queued.
    EXPECT_TRUE(manager_->wait_idle(std::chrono::seconds(10)));
}

TEST(TestAlert, FixedValuesAndANumericUtcOffset) {
    // Milliseconds since the epoch: 1741944601250 is 2025-03-14 09:30:01.250 UTC. The expected
    // text keeps the three decimals and writes the offset as +00:00 instead of Z.
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741944601250));
    const auto a = test_alert(now);
    EXPECT_EQ(models::serialize(a),
              R"({"alert_id":"test-001","timestamp":"2025-03-14T09:30:01.250+00:00","severity":"critical",)"
              R"("category":"test","threat_name":"Test notification","src_ip":"192.168.1.100","dst_ip":"10.0.0.1",)"
              R"("dst_port":443,"protocol":"TCP","process":"test_process","anomaly_score":95,"country_code":"FR",)"
              R"("is_vpn":false,"vpn_provider":null})");
}

}  // namespace
}  // namespace corvantide::api
