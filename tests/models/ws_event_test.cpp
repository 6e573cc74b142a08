/*
 * Compares the JSON text of WebSocket events with literal strings, so that key order, type tags,
 * number forms and timestamps can't change unnoticed. Each test fills an event struct, turns it
 * into text through ws_event_json and checks the whole text or a telling part of it. The shared
 * helpers make the timestamps and unwrap the result. Values that JSON can't hold, such as NaN and
 * infinity, are expected as null.
 */
#include "models/ws_event.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvantide::models {
namespace {

using namespace std::chrono;

// Counts from the Unix epoch, so at(0) is 1970-01-01T00:00:00Z and at(1748766605) is
// 2025-06-01T08:30:05Z, the two moments that the expected texts use.
core::SysNanos at(std::int64_t secs, std::int64_t nanos = 0) {
    return core::SysNanos(seconds(secs) + nanoseconds(nanos));
}

// Taking WsEvent by value lets a test pass the plain event struct, which converts to WsEvent at
// the call.
std::string text(WsEvent e) { return ws_event_json(e).value(); }

TEST(WsEventJson, EveryVariantWithNamesAndNullsInPlace) {
    NewConnectionEvent conn;
    // The text holds a real quote, backslash and tab, and the raw string below expects each as a
    // two-character escape. The slash and the UTF-8 letter must pass through unchanged.
    conn.process = "a\"b\\c\td/é";
    conn.src_ip = "10.0.0.2";
    conn.dst_ip = "1.1.1.1";
    conn.src_port = 50000;
    conn.dst_port = 443;
    conn.protocol = "TCP";
    conn.direction = "outbound";
    // NaN has no form in JSON and must come out as null. The longitude, which is never set here,
    // gives null too, so a reader of the event can't tell the two apart.
    conn.latitude = std::numeric_limits<double>::quiet_NaN();
    // A fraction of whole milliseconds is written with three digits: 250,000,000 ns becomes .250.
    conn.timestamp = at(1748766605, 250'000'000);
    EXPECT_EQ(text(conn),
              R"({"type":"NewConnection","data":{"process":"a\"b\\c\td/é","command_line":"","src_ip":"10.0.0.2",)"
              R"("dst_ip":"1.1.1.1","src_port":50000,"dst_port":443,"protocol":"TCP","direction":"outbound",)"
              R"("country_code":null,"city":null,"latitude":null,"longitude":null,"bytes_sent":0,"bytes_recv":0,)"
              R"("is_vpn":false,"vpn_provider":null,"timestamp":"2025-06-01T08:30:05.250Z"}})");

    // A zero double keeps its decimal point, 0.0, while the integer counters print as 0. With no
    // nanoseconds the timestamp has no fraction at all.
    EXPECT_EQ(text(AppStatsUpdateEvent{"summary", "", 0, 0, 0.0, at(1748766605)}),
              R"({"type":"AppStatsUpdate","data":{"process":"summary","command_line":"","bytes_sent":0,)"
              R"("bytes_recv":0,"risk_score":0.0,"timestamp":"2025-06-01T08:30:05Z"}})");

    // This event's tag is in lower case with an underscore, unlike the other tags checked here, so
    // a tag can't be derived from the struct's name. A fraction of 100 ns needs all nine digits.
    EXPECT_EQ(text(HistoryPointEvent{1536, 20480, at(1748766605, 100)}),
              R"({"type":"history_point","data":{"up":1536,"down":20480,"ts":"2025-06-01T08:30:05.000000100Z"}})");

    FirewallAlertEvent fw{
        "a1", FirewallAlertKind::HighUpload, "app", "/usr/bin/app", "8.8.8.8", 53, "m", at(0), 30, false, std::nullopt};
    EXPECT_EQ(text(fw), R"({"type":"FirewallAlert","data":{"id":"a1","kind":"HighUpload","process":"app",)"
                        R"("exe_path":"/usr/bin/app","dst_ip":"8.8.8.8","dst_port":53,"message":"m",)"
                        R"("timestamp":"1970-01-01T00:00:00Z","timeout_secs":30,"resolved":false,"decision":null}})");
    // The decision is null until one is set, then it is written as the enumerator's name.
    fw.resolved = true;
    fw.decision = FirewallDecision::AlwaysBlock;
    EXPECT_NE(text(fw).find(R"("resolved":true,"decision":"AlwaysBlock"}})"), std::string::npos);

    // 0.5 is exact in binary, so the float prints without rounding digits. The infinite risk score
    // becomes null, as NaN does.
    EXPECT_EQ(text(SignatureUpdatedEvent{"app", 0.5f, std::numeric_limits<float>::infinity(), "Safe"}),
              R"({"type":"SignatureUpdated","data":{"app_name":"app","confidence":0.5,"risk_score":null,)"
              R"("classification":"Safe"}})");
    EXPECT_EQ(text(CommunityAlertEvent{"high", "m", std::nullopt, 3}),
              R"({"type":"CommunityAlert","data":{"severity":"high","message":"m","app_name":null,)"
              R"("seen_by_n_clients":3}})");
    // 123,456,700 ns does not fit six digits, so nine are written and the trailing zeros stay.
    EXPECT_EQ(text(HeartbeatEvent{at(1748766605, 123'456'700)}),
              R"({"type":"Heartbeat","data":{"ts":"2025-06-01T08:30:05.123456700Z"}})");
}

TEST(WsEventJson, ThreatDetectedKeepsMemberOrderAndSigns) {
    ThreatDetectedEvent t;
    t.process = "p";
    t.pid = 42;
    t.src_ip = "10.0.0.2";
    t.dst_ip = "6.6.6.6";
    t.dst_port = 4444;
    t.protocol = "TCP";
    t.category = "reverse_shell";
    t.severity = "critical";
    t.source = "behavioral";
    t.confidence = 90;
    // A negative age must keep its sign, which an unsigned conversion on the way to text would
    // lose.
    t.baseline_age_days = -3;
    t.baseline_freshness = std::nanf("");
    t.anomaly_score = 80;
    t.timestamp = at(1748766605);
    EXPECT_EQ(text(t),
              R"({"type":"ThreatDetected","data":{"process":"p","command_line":"","pid":42,"src_ip":"10.0.0.2",)"
              R"("dst_ip":"6.6.6.6","dst_port":4444,"protocol":"TCP","category":"reverse_shell","severity":"critical",)"
              R"("threat_name":null,"source":"behavioral","confidence":90,"actor":null,"matched_cidr":null,)"
              R"("country_code":null,"asn":null,"asn_org":null,"trusted_vendor":false,"baseline_known":false,)"
              R"("baseline_age_days":-3,"baseline_freshness":null,"anomaly_score":80,"abuseipdb_score":null,)"
              R"("is_vpn":false,"vpn_provider":null,"vpn_source":null,"timestamp":"2025-06-01T08:30:05Z"}})");
}

TEST(WsEventJson, ControlCharactersAreEscaped) {
    CommunityAlertEvent c{"low", std::string("a\x01\b\f\n\r", 6), "x", 0};
    EXPECT_NE(text(c).find(R"("message":"a\u0001\b\f\n\r")"), std::string::npos);
}

}  // namespace
}  // namespace corvantide::models
