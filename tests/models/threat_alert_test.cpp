/*
 * Pins two results that other parts of the program can depend on to the digit and byte: the score
 * made from an alert's severity and confidence, and the JSON text of a notification. The score is
 * checked as a table with one column for each severity, the JSON as one whole string.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "models/incident.hpp"
#include "models/threat_alert.hpp"

namespace corvantide::models {
namespace {

TEST(AlertAnomalyScore, RuleOfEachSeverity) {
    struct Case {
        std::uint8_t confidence;
        std::uint8_t low, medium, high, critical;
    };
    // The expected values fit a base of 10, 30, 60 or 90 plus a share of the confidence, rounded
    // down, with an upper limit. At 95, low gains 95 / 10 = 9 and gives 19, while medium gains 95
    // / 5 = 19 and gives 49. At 255, the largest std::uint8_t, the four stop at 30, 60, 90 and
    // 100.
    const Case cases[] = {{0, 10, 30, 60, 90}, {95, 19, 49, 79, 99}, {100, 20, 50, 80, 100}, {255, 30, 60, 90, 100}};
    for (const Case& c : cases) {
        EXPECT_EQ(alert_anomaly_score(Severity::Low, c.confidence), c.low);
        EXPECT_EQ(alert_anomaly_score(Severity::Medium, c.confidence), c.medium);
        EXPECT_EQ(alert_anomaly_score(Severity::High, c.confidence), c.high);
        EXPECT_EQ(alert_anomaly_score(Severity::Critical, c.confidence), c.critical);
    }
}

TEST(AlertNotificationJson, FieldsInOrder) {
    AlertNotification n{"test-001",
                        "2026-01-01T00:00:00+00:00",
                        "critical",
                        "test",
                        "Test notification",
                        "192.168.1.100",
                        "10.0.0.1",
                        443,
                        "TCP",
                        "test_process",
                        95,
                        "FR",
                        false,
                        std::nullopt};
    // Comparing the whole text fixes the key order as well as the values, and shows that an absent
    // provider is written as null, not left out.
    EXPECT_EQ(serialize(n),
              R"({"alert_id":"test-001","timestamp":"2026-01-01T00:00:00+00:00","severity":"critical",)"
              R"("category":"test","threat_name":"Test notification","src_ip":"192.168.1.100","dst_ip":"10.0.0.1",)"
              R"("dst_port":443,"protocol":"TCP","process":"test_process","anomaly_score":95,"country_code":"FR",)"
              R"("is_vpn":false,"vpn_provider":null})");
}

}  // namespace
}  // namespace corvantide::models
