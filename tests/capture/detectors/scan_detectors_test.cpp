/*
 * Checks the detectors that count different targets of one source or process within a sliding
 * window: ports for scans and closed-port probes, internal hosts for lateral movement. Each call
 * records its packet in a tracker and then judges the count, so the tests build up state with a
 * run of packets and look at the last result. An optional deduplicator lets the scan and probe
 * detectors return a short duplicate in place of a full hit. The detectors only consult it; the
 * caller has to admit a raised alert before later ones count as repeats.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/scan_detectors.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::AnalysisLevel;
using models::Severity;
using models::ThreatCategory;
using testing::at;
using testing::TestPacket;

// SYNs from one source to `ports` different ports, 10 ms apart; returns the last result.
std::optional<DetectorHit> scan(PortScanTracker& tracker, int ports, double start = 0.0, int first_port = 1) {
    std::optional<DetectorHit> last;
    for (int i = 0; i < ports; ++i) {
        auto p = TestPacket::inbound("198.51.100.7", 50000, "192.168.1.10", static_cast<std::uint16_t>(first_port + i));
        last = detect_port_scan(tracker, p.fields(), at(start + i * 0.01));
    }
    return last;
}

TEST(PortScan, ThresholdPerAnalysisLevel) {
    struct Case {
        AnalysisLevel level;
        int threshold;
    };
    for (const Case c :
         {Case{AnalysisLevel::Low, 30}, Case{AnalysisLevel::Medium, 15}, Case{AnalysisLevel::High, 10}}) {
        // The level reaches the detector through the thresholds that DetectorState gives its
        // trackers. The first run stops one port short, and port 9000, which the run did not use,
        // supplies the missing one at 1 s.
        DetectorState state(c.level);
        EXPECT_FALSE(scan(state.port_scan_tracker, c.threshold - 1)) << c.threshold;
        auto p = TestPacket::inbound("198.51.100.7", 50000, "192.168.1.10", 9000);
        EXPECT_TRUE(detect_port_scan(state.port_scan_tracker, p.fields(), at(1.0))) << c.threshold;
    }
}

TEST(PortScan, InboundHitTexts) {
    PortScanTracker tracker(15);
    auto hit = scan(tracker, 15);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->dedupe_key, "port_scan|198.51.100.7|inbound");
    EXPECT_EQ(hit->category, ThreatCategory::PortScan);
    EXPECT_EQ(hit->severity, Severity::High);
    // The number before "ports" is the full count. The list shows the ten lowest ports in
    // ascending order, and the suffix gives how many were left out: 15 - 10 = 5.
    EXPECT_EQ(hit->message, "Port scan ENTRANT (attaquant→nous): 15 ports en 10s [1,2,3,4,5,6,7,8,9,10…(+5)]");
    EXPECT_EQ(hit->indicator, "198.51.100.7");
    EXPECT_EQ(hit->src_ip, "198.51.100.7");
    EXPECT_EQ(hit->dst_ip, "198.51.100.7");  // the remote end of an inbound packet
    // The port is that of the packet that completed the scan, here the fifteenth.
    EXPECT_EQ(hit->dst_port, 15);
    EXPECT_EQ(hit->protocol, "TCP");
    EXPECT_TRUE(hit->wants_abuseipdb_score);
    EXPECT_FALSE(hit->record_probe);
}

TEST(PortScan, PortTextAtAndAroundTen) {
    PortScanTracker tracker(10);
    auto hit = scan(tracker, 10);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Port scan ENTRANT (attaquant→nous): 10 ports en 10s [1,2,3,4,5,6,7,8,9,10]");
    // Ten ports fit without a suffix; the eleventh is the first to be folded into one.
    PortScanTracker eleven(10);
    hit = scan(eleven, 11);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Port scan ENTRANT (attaquant→nous): 11 ports en 10s [1,2,3,4,5,6,7,8,9,10…(+1)]");
}

TEST(PortScan, BoundKeepsNewest256AndTextCutsAt50) {
    PortScanTracker tracker(15);
    // Of the 300 ports the 44 oldest are dropped, leaving 256. The suffix is worked out after the
    // list is cut to 50 ports, so it reads 50 - 10 = 40 and not 246, while the leading count still
    // says 256.
    auto hit = scan(tracker, 300);  // 3 s, all within the window
    ASSERT_TRUE(hit);
    // Ports 45..300 remain; the text shows the 10 lowest of them and the 50-port cut.
    EXPECT_EQ(hit->message,
              "Port scan ENTRANT (attaquant→nous): 256 ports en 10s [45,46,47,48,49,50,51,52,53,54…(+40)]");
}

TEST(PortScan, WindowEdge) {
    PortScanTracker tracker(3);
    auto syn = [&](std::uint16_t port, double t) {
        return detect_port_scan(tracker, TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", port).fields(), at(t));
    };
    EXPECT_FALSE(syn(1, 0.0));
    EXPECT_FALSE(syn(2, 5.0));
    EXPECT_TRUE(syn(3, 10.0));  // port 1 is exactly 10 s old and stays
    PortScanTracker later(3);
    EXPECT_FALSE(detect_port_scan(later, TestPacket::inbound("198.51.100.8", 1, "10.0.0.2", 1).fields(), at(0.0)));
    EXPECT_FALSE(detect_port_scan(later, TestPacket::inbound("198.51.100.8", 1, "10.0.0.2", 2).fields(), at(5.0)));
    // Port 1 is now 10.001 s old and has left the window, so ports 2 and 3 remain, one short of
    // the threshold of 3.
    EXPECT_FALSE(detect_port_scan(later, TestPacket::inbound("198.51.100.8", 1, "10.0.0.2", 3).fields(), at(10.001)));
}

TEST(PortScan, OutboundScanIsMediumWithoutScoreLookup) {
    PortScanTracker tracker(2);
    std::optional<DetectorHit> hit;
    // Two ports at the same instant are enough for a threshold of 2; no time has to pass between
    // them.
    for (std::uint16_t port : {80, 81}) {
        hit = detect_port_scan(tracker, TestPacket::outbound("192.168.1.10", 50000, "203.0.113.9", port).fields(),
                               at(0));
    }
    ASSERT_TRUE(hit);
    // An outbound scan is keyed by the local source address and its direction, so it cannot share
    // an alert key with an inbound scan.
    EXPECT_EQ(hit->dedupe_key, "port_scan|192.168.1.10|outbound");
    EXPECT_EQ(hit->severity, Severity::Medium);
    EXPECT_FALSE(hit->wants_abuseipdb_score);
    EXPECT_EQ(hit->message, "Port scan SORTANT (nous→externe): 2 ports en 10s [80,81]");
    EXPECT_EQ(hit->dst_ip, "203.0.113.9");
    EXPECT_EQ(hit->dst_port, 81);
}

// With the deduplication passed in, a SYN whose alert it would drop comes back as a duplicate that
// carries only its key and what the caller does for every hit (the score, the prober); the one it
// would raise is the same hit as without it.
TEST(ScanDedup, HitsDeduplicationWouldDropAreDuplicatesWithoutTexts) {
    struct Case {
        const char* label;
        // `raised` also picks the tracker: a null pointer runs the detector without deduplication
        // on the tracker kept for that purpose.
        std::function<std::optional<DetectorHit>(std::uint16_t port, double t, const AlertDeduplicator* raised)> syn;
        bool record_probe;
    };
    // Each run has its own tracker, so both see the same SYNs once and their results can be
    // compared step by step.
    PortScanTracker scans(3), scans_alone(3);
    ProbeTracker probes(3), probes_alone(3);
    const auto packet = [](std::uint16_t port) { return TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", port); };
    const std::vector<Case> cases = {
        {"port scan",
         [&](std::uint16_t port, double t, const AlertDeduplicator* raised) {
             return raised ? detect_port_scan(scans, packet(port).fields(), at(t), raised)
                           : detect_port_scan(scans_alone, packet(port).fields(), at(t));
         },
         false},
        {"closed-port probe",
         [&](std::uint16_t port, double t, const AlertDeduplicator* raised) {
             return raised ? detect_closed_port_probe(probes, packet(port).fields(), false, at(t), raised)
                           : detect_closed_port_probe(probes_alone, packet(port).fields(), false, at(t));
         },
         true},
    };
    for (const auto& c : cases) {
        // Each detector starts with no raised alerts, so its third port is the first alert to be
        // admitted.
        AlertDeduplicator raised;
        // Ports 1..5 at 0 s, then 6 and 7 as the 120 s window has passed (the third passes the
        // threshold, the rest stay above it).
        const std::vector<std::pair<std::uint16_t, double>> syns = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 121}};
        for (const auto& [port, t] : syns) {
            const auto with = c.syn(port, t, &raised);
            const auto alone = c.syn(port, t, nullptr);
            ASSERT_EQ(with.has_value(), alone.has_value()) << c.label << " port " << port;
            // Ports 1 and 2 stop here for both detectors. At 121 s they part: the scan's 10 s
            // window holds port 6 alone, so neither run hits, while the probe's 300 s window still
            // holds all six ports and hits again.
            if (!with) continue;
            // Ports 4 and 5 come 1 s and 2 s after the alert raised by port 3, inside the 120 s
            // deduplication window.
            const bool dropped = port == 4 || port == 5;
            EXPECT_EQ(with->duplicate, dropped) << c.label << " port " << port;
            if (dropped) {
                EXPECT_EQ(with->dedupe_key, alone->dedupe_key) << c.label;
                EXPECT_EQ(with->src_ip, "198.51.100.7") << c.label;
                EXPECT_TRUE(with->wants_abuseipdb_score) << c.label;
                EXPECT_EQ(with->record_probe, c.record_probe) << c.label;
                EXPECT_TRUE(with->message.empty()) << c.label;
            } else {
                EXPECT_EQ(*with, *alone) << c.label << " port " << port;
                // Admitting the alert is what turns the following hits into duplicates; without
                // this call ports 4 and 5 would come back as full hits.
                EXPECT_TRUE(raised.admit(with->dedupe_key, at(t))) << c.label;
            }
        }
    }
}

TEST(ClosedPortProbe, ThresholdOpenPortsAndText) {
    for (auto [level, threshold] :
         {std::pair{AnalysisLevel::Low, 6}, std::pair{AnalysisLevel::Medium, 3}, std::pair{AnalysisLevel::High, 2}}) {
        DetectorState state(level);
        std::optional<DetectorHit> hit;
        // Stops one probe short of the threshold. For Low that is five ports at 30 to 150 s, all
        // still within 300 s when the last probe comes at 250 s.
        for (int i = 1; i < threshold; ++i) {
            hit = detect_closed_port_probe(
                state.probe_tracker,
                TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", static_cast<std::uint16_t>(i)).fields(), false,
                at(i * 30.0));
            EXPECT_FALSE(hit);
        }
        // An open port never counts.
        EXPECT_FALSE(detect_closed_port_probe(
            state.probe_tracker, TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", 22).fields(), true, at(200)));
        // This probe completes the threshold. Had the open port 22 been recorded, the count would
        // already be one higher.
        hit = detect_closed_port_probe(
            state.probe_tracker, TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", 1000).fields(), false, at(250));
        ASSERT_TRUE(hit) << threshold;
        EXPECT_EQ(hit->severity, Severity::Medium);
        EXPECT_TRUE(hit->record_probe);
        EXPECT_TRUE(hit->wants_abuseipdb_score);
        EXPECT_EQ(hit->dedupe_key, "closed_port_probe|198.51.100.7");
        EXPECT_EQ(hit->dst_port, 1000);
    }
}

TEST(ClosedPortProbe, ElevenPortsText) {
    ProbeTracker tracker(2);
    std::optional<DetectorHit> hit;
    // Ports arrive from 11 down to 1, so the ascending text shows that the list is sorted and not
    // in order of arrival. The loop ends when the unsigned port reaches 0, before it could wrap.
    for (std::uint16_t port = 11; port >= 1; --port) {
        hit = detect_closed_port_probe(tracker, TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", port).fields(),
                                       false, at(0));
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message,
              "Probe furtif ENTRANT : 11 ports fermés testés en 300s [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, …(+1)]");
    ProbeTracker two(2);
    detect_closed_port_probe(two, TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", 445).fields(), false, at(0));
    hit = detect_closed_port_probe(two, TestPacket::inbound("198.51.100.7", 1, "10.0.0.2", 23).fields(), false,
                                   at(300));
    ASSERT_TRUE(hit);  // the first probe is exactly 300 s old
    EXPECT_EQ(hit->message, "Probe furtif ENTRANT : 2 ports fermés testés en 300s [23, 445]");
}

TEST(LateralMovement, FiveInternalHostsOnOnePort) {
    LateralContacts tracker;
    std::optional<DetectorHit> hit;
    // Four hosts, one a minute from 60 s to 240 s, stay one below the threshold of five.
    for (int host = 1; host <= 4; ++host) {
        auto p = TestPacket::outbound("192.168.1.10", 50000, "192.168.1." + std::to_string(100 + host), 445)
                     .owner("PsExec.exe", 77);
        hit = detect_lateral_movement(tracker, p.fields(), at(host * 60.0));
        EXPECT_FALSE(hit);
    }
    // The fifth host is in another private range and still counts with the others. At 300 s the
    // first contact is 240 s old, so all five lie within the window.
    auto p = TestPacket::outbound("192.168.1.10", 50000, "10.1.2.3", 445).owner("PsExec.exe", 77);
    hit = detect_lateral_movement(tracker, p.fields(), at(300));
    ASSERT_TRUE(hit);
    // Contacts are grouped by lower-case process name and port, and the key and message use that
    // form; process_name keeps the spelling of the packet.
    EXPECT_EQ(hit->dedupe_key, "lateral|psexec.exe|445");
    EXPECT_EQ(hit->message, "Lateral movement suspect: psexec.exe contacted 5 internal hosts on port 445 in 300s");
    EXPECT_EQ(hit->severity, Severity::High);
    EXPECT_EQ(hit->process_name, "PsExec.exe");
    EXPECT_EQ(hit->indicator, "10.1.2.3");
    EXPECT_EQ(hit->dst_port, 445);
}

TEST(LateralMovement, SameHostPortsAndRanges) {
    LateralContacts tracker;
    // Six packets exceed the threshold of five, but they go to one host, and different hosts are
    // what counts.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(detect_lateral_movement(
            tracker, TestPacket::outbound("192.168.1.10", 1, "192.168.1.20", 445).owner("a.exe").fields(), at(i)));
    }
    struct Case {
        std::string_view remote;
        std::uint16_t port;
        bool counted;
    };
    const Case cases[] = {{"172.31.255.255", 3389, true}, {"172.32.0.1", 3389, false}, {"8.8.8.8", 3389, false},
                          {"127.0.0.1", 22, false},       {"169.254.1.1", 22, false},  {"fd00::5", 22, true},
                          {"10.0.0.1", 80, false},        {"nonsense", 22, false}};
    for (const auto& c : cases) {
        LateralContacts t;
        std::optional<DetectorHit> hit;
        // Five distinct hosts: the case's host and four other internal hosts.
        for (int i = 0; i < 4; ++i) {
            // These four hosts bring a watched port to one below the threshold, so the result of
            // the fifth call depends on the row's own remote. On port 80 even these do not lead to
            // a hit.
            detect_lateral_movement(
                t, TestPacket::outbound("192.168.1.10", 1, "10.9.9." + std::to_string(i), c.port).owner("").fields(),
                at(i));
        }
        hit = detect_lateral_movement(
            t, TestPacket::outbound("192.168.1.10", 1, std::string(c.remote), c.port).owner("").fields(), at(5));
        EXPECT_EQ(hit.has_value(), c.counted) << c.remote << ":" << c.port;
        if (hit) {
            // An empty process name is grouped under "unknown", so packets without a known owner
            // are still counted.
            EXPECT_EQ(hit->dedupe_key, "lateral|unknown|" + std::to_string(c.port));
        }
    }
}

}  // namespace
}  // namespace corvantide::capture::detectors
