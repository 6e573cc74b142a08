/*
 * Feeds the exfiltration detector outbound packets of chosen sizes and times, then checks when a
 * hit appears and what it says. Each test keeps one state object across its calls, so the order
 * and times of the uploads decide which packets are summed together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/detectors/cryptomining_detector.hpp"
#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/exfiltration_detector.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::Severity;
using models::ThreatCategory;
using testing::at;
using testing::TestPacket;

std::optional<DetectorHit> upload(ExfiltrationState& s, std::uint64_t bytes, double time,
                                  std::string remote = "203.0.113.200", std::string process = "rclone.exe") {
    auto p =
        TestPacket::outbound("192.168.1.10", 50000, std::move(remote), 443).owner(std::move(process), 12).size(bytes);
    return detect_exfiltration(s, p.fields(), at(time));
}

TEST(Exfiltration, ThresholdAndMessage) {
    ExfiltrationState s;
    // 52'428'799 is one byte short of 50 MiB (52,428,800), and the one-byte packet at 59 s
    // completes it. The message counts in millions of bytes, so the same sum reads 52 MB.
    EXPECT_FALSE(upload(s, 52'428'799, 0));
    auto hit = upload(s, 1, 59);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Exfiltration suspectée: 52 MB en 60s vers 203.0.113.200 (nouvelle dst: true)");
    EXPECT_EQ(hit->severity, Severity::High);
    EXPECT_EQ(hit->dedupe_key, "exfil|rclone.exe|203.0.113.200");
    // The hit carries the size of the packet that crossed the threshold, not the window's sum.
    EXPECT_EQ(hit->bytes, 1u);
    EXPECT_EQ(hit->dst_port, 443);
    EXPECT_EQ(hit->category, ThreatCategory::Exfiltration);
    EXPECT_FALSE(upload(s, 100'000'000, 60));  // same window (exactly 60 s old), already alerted

    // A later window to a destination known before it began: medium, "false".
    hit = upload(s, 60'000'000, 120.001);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->severity, Severity::Medium);
    EXPECT_EQ(hit->message, "Exfiltration suspectée: 60 MB en 60s vers 203.0.113.200 (nouvelle dst: false)");
}

TEST(Exfiltration, WindowsTumbleAndSumsArePerAddress) {
    ExfiltrationState s;
    EXPECT_FALSE(upload(s, 30'000'000, 0, "203.0.113.1"));
    // A sum kept per process would reach 60,000,000 bytes here and hit; kept per address, each
    // stays at 30,000,000.
    EXPECT_FALSE(upload(s, 30'000'000, 1, "203.0.113.2"));
    EXPECT_FALSE(upload(s, 30'000'000, 60.001, "203.0.113.1"));  // a new window discards the first sum
    auto hit = upload(s, 30'000'000, 61, "203.0.113.1");
    ASSERT_TRUE(hit);
    // The address was first sent to before this window began.
    EXPECT_EQ(hit->severity, Severity::Medium);
    EXPECT_EQ(hit->message, "Exfiltration suspectée: 60 MB en 60s vers 203.0.113.1 (nouvelle dst: false)");
}

}  // namespace
}  // namespace corvantide::capture::detectors
