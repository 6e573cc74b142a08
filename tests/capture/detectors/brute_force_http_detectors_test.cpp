/*
 * Checks two detectors: one for repeated attempts on login ports, one for odd HTTP requests in
 * packet text. attempt and http each build a single packet and pass it on with a tracker owned by
 * the test, so counts build up over the calls of one test and a new tracker starts from nothing. A
 * suspicious marker raises a hit on the first request, while login attempts and HTTP writes must
 * reach twenty within their time window. Times are seconds given by the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/detectors/brute_force_http_detectors.hpp"
#include "capture/detectors/detector_test_packets.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::Severity;
using models::ThreatCategory;
using testing::at;
using testing::TestPacket;

// The remote address is fixed, so attempts on one port add up. The result tells only whether this
// attempt raised a hit.
std::optional<DetectorHit> attempt(BruteForceTracker& t, std::uint16_t dport, std::uint16_t sport, double time) {
    return detect_brute_force(t, TestPacket::inbound("198.51.100.7", sport, "192.168.1.10", dport).fields(), at(time));
}

TEST(BruteForce, CountAndSourcePortThresholds) {
    struct Case {
        const char* what;
        int attempts;
        int distinct_sources;
        std::uint16_t port;
        bool alert;
    };
    // Both limits must be met: 20 attempts and 10 different source ports. The second keeps
    // retransmissions, which reuse their source port, from counting as new attempts.
    const Case cases[] = {
        {"19 attempts", 19, 19, 3389, false},
        {"20 attempts from 20 ports", 20, 20, 3389, true},
        {"20 attempts from 10 ports", 20, 10, 22, true},
        {"20 attempts from 9 ports", 20, 9, 22, false},
        {"25 retransmissions", 25, 1, 22, false},
        {"not an authentication port", 40, 40, 8080, false},
    };
    for (const auto& c : cases) {
        BruteForceTracker t;
        std::optional<DetectorHit> hit;
        for (int i = 0; i < c.attempts; ++i) {
            // Source ports repeat in a cycle: 20 attempts from 10 ports use 40000 to 40009 twice.
            // At 5 s apart they end at 95 s, inside the 120 s window.
            hit = attempt(t, c.port, static_cast<std::uint16_t>(40000 + i % c.distinct_sources), i * 5.0);
        }
        EXPECT_EQ(hit.has_value(), c.alert) << c.what;
    }
}

TEST(BruteForce, HitTextsAndWindow) {
    BruteForceTracker t;
    std::optional<DetectorHit> hit;
    for (int i = 0; i < 20; ++i) hit = attempt(t, 3389, static_cast<std::uint16_t>(40000 + i), i * 6.0);
    ASSERT_TRUE(hit);  // first attempt at 0 s, last at 114 s
    EXPECT_EQ(hit->dedupe_key, "bruteforce|198.51.100.7|3389");
    EXPECT_EQ(hit->message, "Brute force suspect: 20 attempts on port 3389 in 120s");
    EXPECT_EQ(hit->category, ThreatCategory::BruteForce);
    EXPECT_EQ(hit->severity, Severity::High);
    // For an inbound attempt dst_ip holds the remote sender, not the local machine, while dst_port
    // is the local port that was tried.
    EXPECT_EQ(hit->dst_ip, "198.51.100.7");
    EXPECT_EQ(hit->dst_port, 3389);
    // At 120.5 s the first attempt (0 s) has aged out: 20 remain including the new one.
    hit = attempt(t, 3389, 50000, 120.5);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Brute force suspect: 20 attempts on port 3389 in 120s");
}

std::optional<DetectorHit> http(HttpWriteTimes& t, std::string_view body, double time = 0.0, std::uint16_t port = 80,
                                std::string process = "curl.exe") {
    auto p = TestPacket::outbound("192.168.1.10", 50000, "203.0.113.80", port).owner(std::move(process), 9).text(body);
    return detect_http_anomaly(t, p.fields(), at(time));
}

TEST(HttpAnomaly, SuspiciousMarkers) {
    struct Case {
        std::string_view body;
        std::uint16_t port;
        bool alert;
    };
    // The refused requests with cmd= show that a marker alone is not enough: the method must be an
    // accepted one, in upper case and set apart by white space, and the port must be a web port.
    const Case cases[] = {
        {"GET /index.php?cmd=whoami HTTP/1.1\r\nHost: x\r\n\r\n", 80, true},
        {"GET /index.html HTTP/1.1\r\nReferer: http://x/../../etc\r\n\r\n", 8080, true},  // marker in a header
        {"GET /ok HTTP/1.1\r\nHost: x\r\n", 80, false},
        {"get /index.php?cmd=whoami HTTP/1.1\r\n", 80, false},  // method must be upper case
        {"DELETE /x?cmd=1 HTTP/1.1\r\n", 80, false},
        {"GET\r\n", 80, false},                       // no target
        {"GET /WP-ADMIN/ HTTP/1.1\r\n", 8888, true},  // lower-cased copy is searched
        {"GET /.env HTTP/1.1\r\n", 8000, true},
        {"GET /?cmd=1 HTTP/1.1\r\n", 443, false},  // not a web port
        {"GET /etc/passwd HTTP/1.1\r\n", 80, true},
        {"GET\u00A0/?cmd=1 HTTP/1.1\r\n", 80, true},  // any Unicode white space separates
        {"GET/?cmd=1 HTTP/1.1\r\n", 80, false},       // method "GET/?cmd=1"
    };
    for (const auto& c : cases) {
        HttpWriteTimes t;
        EXPECT_EQ(http(t, c.body, 0, c.port).has_value(), c.alert) << c.body;
    }
}

TEST(HttpAnomaly, HitTextsAndPreview) {
    HttpWriteTimes t;
    auto hit = http(t, "GET /index.php?cmd=whoami HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->dedupe_key, "http|suspicious_path|curl.exe|203.0.113.80|80");
    EXPECT_EQ(hit->message, "HTTP anomaly suspicious_path: GET /index.php?cmd=whoami to 203.0.113.80:80");
    EXPECT_EQ(hit->severity, Severity::High);
    EXPECT_EQ(hit->category, ThreatCategory::HttpAnomaly);
    EXPECT_EQ(hit->indicator, "203.0.113.80");

    // 170 code points, two bytes each: the preview keeps exactly 160 of them.
    std::string target = "/shell/";
    while (target.size() < 7 + 163 * 2) target += "é";
    // The request line ends in a bare line feed here, which is accepted like CR LF.
    hit = http(t, "GET " + target + " HTTP/1.1\n", 1.0);
    ASSERT_TRUE(hit);
    const auto anomaly = build_http_anomaly(HttpAnomalyKind::SuspiciousPath, "p", "1.2.3.4", 80, "GET", target);
    // 7 ASCII characters and 153 of two bytes make 160 code points but 313 bytes, so a limit
    // counted in bytes would cut earlier and could split a character.
    EXPECT_EQ(anomaly.preview, target.substr(0, 7 + 153 * 2));
    EXPECT_NE(hit->message.find(anomaly.preview + " to"), std::string::npos);
}

TEST(HttpAnomaly, InvalidUtf8IsNotChecked) {
    HttpWriteTimes t;
    std::string body = "GET /?cmd=1 HTTP/1.1\r\n";
    // The request would raise a hit on its own; one invalid byte at the very end is enough to
    // leave the whole payload unchecked.
    body.push_back('\xFF');
    EXPECT_FALSE(http(t, body));
}

TEST(HttpAnomaly, PostBurstAtTwentyWithinSixtySeconds) {
    HttpWriteTimes t;
    // The path carries no marker, so only the burst rule can raise a hit. The POSTs run from 0 to
    // 54 s, and the PUT at 57 s counts with them as the twentieth.
    for (int i = 0; i < 19; ++i) EXPECT_FALSE(http(t, "POST /api/upload HTTP/1.1\r\n", i * 3.0, 80, "App.exe"));
    auto hit = http(t, "PUT /api/upload HTTP/1.1\r\n", 57.0, 80, "app.exe");  // same lower-case key
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->dedupe_key, "http|post_burst|app.exe|203.0.113.80|80");
    EXPECT_EQ(hit->message, "HTTP anomaly post_burst: PUT /api/upload to 203.0.113.80:80");
    // GETs never count toward the burst.
    HttpWriteTimes g;
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(http(g, "GET /api HTTP/1.1\r\n", i));
    // Writes spread wider than 60 s never reach twenty.
    HttpWriteTimes slow;
    // At 3.2 s apart, 19 writes span 57.6 s and 20 span 60.8 s, so the window holds 19 at most.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(http(slow, "PATCH /x HTTP/1.1\r\n", i * 3.2));
}

// Old instants are removed in place and the rest keep their order. At 100.5 s the one from 40 s is
// 60.5 s old and goes, while the one from 70 s stays.
TEST(HttpAnomaly, RetainRecentInstants) {
    std::vector<Instant> v{at(0), at(10), at(40), at(70)};
    retain_recent_instants(v, at(70));
    EXPECT_EQ(v, (std::vector<Instant>{at(10), at(40), at(70)}));  // 60 s old stays
    retain_recent_instants(v, at(100.5));
    EXPECT_EQ(v, (std::vector<Instant>{at(70)}));
}

}  // namespace
}  // namespace corvantide::capture::detectors
