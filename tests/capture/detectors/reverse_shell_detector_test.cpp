/*
 * Checks the detector that reports shells and system tools talking to public addresses. A
 * connection is tried first as a reverse shell and, when that gives no alert, as living off the
 * land. Both kinds of alert are remembered in one SystemToolAlerts object, which silences repeats
 * for 600 s. The tests therefore depend on the order and times of their calls, and a case that
 * must not be influenced by earlier ones needs a fresh object.
 */
#include <gtest/gtest.h>

#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/reverse_shell_detector.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::Severity;
using models::ThreatCategory;
using testing::at;
using testing::TestPacket;

// Each call stands for one packet of process 900. The result depends on what earlier calls left in
// `alerts`, so times should not run backwards within a test.
std::optional<DetectorHit> connect(SystemToolAlerts& alerts, std::string process, std::string remote,
                                   std::uint16_t port, double time, std::string protocol = "TCP") {
    auto p = TestPacket::outbound("192.168.1.10", 50000, std::move(remote), port).owner(std::move(process), 900);
    p.protocol = std::move(protocol);
    return detect_reverse_shell(alerts, p.fields(), at(time));
}

TEST(ReverseShell, ShellOnOddPortThenSystemToolThenQuiet) {
    SystemToolAlerts alerts;
    auto hit = connect(alerts, "CMD.EXE", "203.0.113.50", 4444, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->category, ThreatCategory::ReverseShell);
    EXPECT_EQ(hit->severity, Severity::Critical);
    // The key and message keep the process name as received; lower case is used just for the
    // memory that silences repeats.
    EXPECT_EQ(hit->dedupe_key, "revsh|CMD.EXE|203.0.113.50:4444");
    EXPECT_EQ(hit->message, "Reverse shell suspect: CMD.EXE -> 203.0.113.50:4444 (TCP)");
    EXPECT_EQ(hit->indicator, "203.0.113.50");
    EXPECT_EQ(hit->src_ip, "192.168.1.10");
    EXPECT_EQ(hit->dst_port, 4444);
    EXPECT_EQ(hit->pid, 900u);

    // The reverse-shell alert is silenced now, but cmd.exe is also a listed system tool, so the
    // same connection falls through to the second check and is reported under the other category.
    hit = connect(alerts, "cmd.exe", "203.0.113.50", 4444, 1);  // same lower-case memory key
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->category, ThreatCategory::LivingOffTheLand);
    EXPECT_EQ(hit->severity, Severity::High);
    EXPECT_EQ(hit->dedupe_key, "lotl|cmd.exe|203.0.113.50");
    EXPECT_EQ(hit->message, "LOTL: cmd.exe -> 203.0.113.50:4444 (TCP)");

    // Both memories are still live: the reverse-shell one is 599.9 s old and the system-tool one
    // 598.9 s. At 600 s the first has run out while the second is 599 s old, so the hit can only
    // be a reverse shell.
    EXPECT_FALSE(connect(alerts, "cmd.exe", "203.0.113.50", 4444, 599.9));
    hit = connect(alerts, "cmd.exe", "203.0.113.50", 4444, 600);  // reverse-shell key exactly 600 s old
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->category, ThreatCategory::ReverseShell);
}

TEST(ReverseShell, ListsPortsAndAddresses) {
    struct Case {
        std::string_view process;
        std::string_view remote;
        std::uint16_t port;
        std::optional<ThreatCategory> category;
        Severity severity;
    };
    using C = ThreatCategory;
    // Shells alert as reverse shells on ports such as 4444, but not on 443 or 8443. System tools
    // alert on 443 too, with High for names that are also shells (powershell.exe) and Medium for
    // the others (certutil.exe). Private, local, multicast and unparseable remotes give nothing.
    // Severity::Low in the rows without a category is a filler that is not compared.
    const Case cases[] = {
        {"python.exe", "203.0.113.9", 443, std::nullopt, Severity::Low},
        {"python.exe", "203.0.113.9", 4444, C::ReverseShell, Severity::Critical},
        {"certutil.exe", "203.0.113.9", 443, C::LivingOffTheLand, Severity::Medium},
        {"certutil.exe", "192.168.1.10", 443, std::nullopt, Severity::Low},
        {"certutil.exe", "10.0.0.5", 443, std::nullopt, Severity::Low},
        {"certutil.exe", "172.20.0.1", 443, std::nullopt, Severity::Low},
        {"certutil.exe", "172.32.0.1", 443, C::LivingOffTheLand, Severity::Medium},
        {"certutil.exe", "224.0.0.251", 5353, std::nullopt, Severity::Low},
        {"certutil.exe", "255.255.255.255", 67, std::nullopt, Severity::Low},
        {"certutil.exe", "0.0.0.0", 67, std::nullopt, Severity::Low},
        {"certutil.exe", "169.254.1.1", 80, std::nullopt, Severity::Low},
        {"certutil.exe", "ff02::1", 80, std::nullopt, Severity::Low},
        {"certutil.exe", "::1", 80, std::nullopt, Severity::Low},
        {"certutil.exe", "2001:db8::1", 80, C::LivingOffTheLand, Severity::Medium},
        {"certutil.exe", "example.com", 80, std::nullopt, Severity::Low},
        {"powershell.exe", "203.0.113.9", 443, C::LivingOffTheLand, Severity::High},
        {"bash.exe", "203.0.113.9", 8443, std::nullopt, Severity::Low},
        // The programs as this system names them, without ".exe".
        {"bash", "203.0.113.9", 4444, C::ReverseShell, Severity::Critical},
        {"python3", "203.0.113.9", 4444, C::ReverseShell, Severity::Critical},
        {"bash", "203.0.113.9", 443, std::nullopt, Severity::Low},
        {"bash", "10.0.0.5", 4444, std::nullopt, Severity::Low},
        {"curl", "203.0.113.9", 443, C::LivingOffTheLand, Severity::Medium},
        {"pwsh", "203.0.113.9", 443, C::LivingOffTheLand, Severity::High},
        {"python3.11", "203.0.113.9", 4444, std::nullopt, Severity::Low},
        {"unknown", "203.0.113.9", 4444, std::nullopt, Severity::Low},
        {"", "203.0.113.9", 4444, std::nullopt, Severity::Low},
    };
    for (const auto& c : cases) {
        SystemToolAlerts alerts;
        auto hit = connect(alerts, std::string(c.process), std::string(c.remote), c.port, 0);
        ASSERT_EQ(hit.has_value(), c.category.has_value()) << c.process << " " << c.remote << ":" << c.port;
        if (hit) {
            EXPECT_EQ(hit->category, *c.category) << c.process;
            EXPECT_EQ(hit->severity, c.severity) << c.process;
        }
    }
}

// One listed name, two processes' names: the memory keys by the lower-case name as received, so
// a copy named "bash.exe" does not silence the real bash for the same peer.
TEST(ReverseShell, NameWithAndWithoutExeKeepsMemoriesApart) {
    SystemToolAlerts alerts;
    auto real = connect(alerts, "bash", "203.0.113.7", 4444, 0);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->dedupe_key, "revsh|bash|203.0.113.7:4444");
    EXPECT_EQ(real->message, "Reverse shell suspect: bash -> 203.0.113.7:4444 (TCP)");
    auto copy = connect(alerts, "BASH.EXE", "203.0.113.7", 4444, 1);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->category, ThreatCategory::ReverseShell);
    EXPECT_EQ(copy->dedupe_key, "revsh|BASH.EXE|203.0.113.7:4444");
    // Unlike cmd.exe above, bash is not a listed system tool, so once its reverse-shell alert is
    // silenced there is no second check to fall through to and the result is empty.
    EXPECT_FALSE(connect(alerts, "Bash", "203.0.113.7", 4444, 2)) << "same lower-case name as the first";
    EXPECT_FALSE(connect(alerts, "bash.exe", "203.0.113.7", 4444, 3)) << "same lower-case name as the copy";

    auto curl = connect(alerts, "curl", "203.0.113.8", 443, 4);
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->category, ThreatCategory::LivingOffTheLand);
    EXPECT_EQ(curl->dedupe_key, "lotl|curl|203.0.113.8");
    // The port changed from 443 to 80 and the call is still silent, because the system-tool memory
    // leaves the port out.
    EXPECT_FALSE(connect(alerts, "curl", "203.0.113.8", 80, 5)) << "one system-tool alert per address and 600 s";
    EXPECT_TRUE(connect(alerts, "curl.exe", "203.0.113.8", 80, 6));
}

TEST(ReverseShell, PortsOfOneAddressShareTheSystemToolKey) {
    SystemToolAlerts alerts;
    // Reverse-shell memories include the port, so 4444 and 5555 each alert once. Neither of those
    // alerts fills the system-tool memory, which is why the third call can still report; the
    // fourth finds both memories taken.
    EXPECT_EQ(connect(alerts, "pwsh.exe", "198.51.100.1", 4444, 0)->category, ThreatCategory::ReverseShell);
    EXPECT_EQ(connect(alerts, "pwsh.exe", "198.51.100.1", 5555, 1)->category, ThreatCategory::ReverseShell);
    EXPECT_EQ(connect(alerts, "pwsh.exe", "198.51.100.1", 4444, 2)->category, ThreatCategory::LivingOffTheLand);
    EXPECT_FALSE(connect(alerts, "pwsh.exe", "198.51.100.1", 5555, 3));
    // The transport does not limit the check: a UDP packet alerts in the same way, and its
    // protocol is carried into the text and the hit.
    auto udp = connect(alerts, "wscript.exe", "198.51.100.2", 9999, 4, "UDP");
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->message, "Reverse shell suspect: wscript.exe -> 198.51.100.2:9999 (UDP)");
    EXPECT_EQ(udp->protocol, "UDP");
}

}  // namespace
}  // namespace corvantide::capture::detectors
