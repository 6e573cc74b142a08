/*
 * Calls the integrity route and compares its JSON text in pieces: the four checks that answer
 * not_implemented are fixed text, while the first check depends on the capture library of the
 * machine running the test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "action_fixture.hpp"

namespace corvantide::api::testing {
namespace {

using IntegrityHandlers = ActionFixture;

TEST_F(IntegrityHandlers, IntegrityReportInFieldOrder) {
    auto r = call(Method::Get, "/api/integrity");
    ASSERT_EQ(r.status, 200);
    struct stat st{};
    // The opening of the body is compared only where this libpcap file exists; elsewhere the test
    // still pins status 200 and the tail.
    const bool installed = ::stat("/usr/lib/x86_64-linux-gnu/libpcap.so.0.8", &st) == 0;
    const std::string tail =
        R"({"name":"npcap_signature","status":"not_implemented","detail":"À implémenter : vérification Authenticode (WinVerifyTrust) + hash des binaires Npcap."},)"
        R"({"name":"counter_reconciliation","status":"not_implemented","detail":"À implémenter : comparer paquets livrés (pcap_stats) vs compteurs NIC (GetIfTable2)."},)"
        R"({"name":"capture_canary","status":"not_implemented","detail":"À implémenter : émission d'un paquet canari et vérification de sa capture."},)"
        R"({"name":"stack_filters","status":"not_implemented","detail":"À implémenter : énumération des filtres NDIS/WFP et détection d'éléments inconnus."}]})";
    if (installed) {
        EXPECT_TRUE(r.body.starts_with(R"({"overall":"ok","checks":[{"name":"npcap_present","status":"ok","detail":")"))
            << r.body;
        // The text between the opening and this ending is left open, so the two parts are matched
        // apart.
        EXPECT_NE(r.body.find(R"( bibliothèque(s) Npcap présente(s)."},)"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(r.body.ends_with(tail)) << r.body;
}

}  // namespace
}  // namespace corvantide::api::testing
