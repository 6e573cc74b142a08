/*
 * Builds a report of five named integrity checks and one overall status. Only the first check
 * looks at the system, by testing which capture library paths exist; the other four are fixed
 * entries marked not implemented. The overall status is worked out from the finished list, so
 * every check must be added before writing starts.
 */
#include <array>
#include <string>

#include <fmt/format.h>

#include "api/action_handlers.hpp"
#include "core/files.hpp"
#include "json/writer.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

// The capture library the agent loads, where Debian and other distributions install it.
constexpr std::array<const char*, 4> kCaptureLibraries{
    "/usr/lib/x86_64-linux-gnu/libpcap.so.0.8",
    "/usr/lib/x86_64-linux-gnu/libpcap.so.1",
    "/lib/x86_64-linux-gnu/libpcap.so.0.8",
    "/usr/lib/libpcap.so.0.8",
};

enum class IntegrityStatus { Ok, Warning, Critical, NotImplemented, NotApplicable };

// These texts are what clients receive, both for each check and for the overall status.
std::string_view status_text(IntegrityStatus s) {
    switch (s) {
        case IntegrityStatus::Ok: return "ok";
        case IntegrityStatus::Warning: return "warning";
        case IntegrityStatus::Critical: return "critical";
        case IntegrityStatus::NotImplemented: return "not_implemented";
        case IntegrityStatus::NotApplicable: return "not_applicable";
    }
    // Reached only by a value outside the enumerators; it also gives every path a return.
    return "not_applicable";
}

// One entry of the report; `name` is the stable identifier and `detail` the text meant for people.
struct Check {
    std::string name;
    IntegrityStatus status;
    std::string detail;
};

// The worst status wins, whatever the order of the checks. One Ok beside four NotImplemented gives
// Ok, and a single Critical outweighs everything else. NotImplemented and NotApplicable set no
// flag, so they never lower a result.
IntegrityStatus overall(const std::vector<Check>& checks) {
    bool critical = false, warning = false, ok = false;
    for (const auto& c : checks) {
        critical = critical || c.status == IntegrityStatus::Critical;
        warning = warning || c.status == IntegrityStatus::Warning;
        ok = ok || c.status == IntegrityStatus::Ok;
    }
    if (critical) return IntegrityStatus::Critical;
    // With neither an Ok nor a Warning nothing was really checked, so the result is
    // NotImplemented; an empty list ends here too.
    if (!ok && !warning) return IntegrityStatus::NotImplemented;
    if (warning) return IntegrityStatus::Warning;
    return IntegrityStatus::Ok;
}

asio::awaitable<Response> integrity_report(RouteContext&) {
    int present = 0;
    // One existing path is enough for the check to pass. The count is of paths found, so two paths
    // leading to the same file count as two.
    for (const char* path : kCaptureLibraries) {
        if (core::path_exists(path)) ++present;
    }
    std::vector<Check> checks;
    if (present > 0) {
        checks.push_back(
            {"npcap_present", IntegrityStatus::Ok, fmt::format("{} bibliothèque(s) Npcap présente(s).", present)});
    } else {
        checks.push_back({"npcap_present", IntegrityStatus::Critical,
                          "Aucune bibliothèque Npcap (wpcap.dll/Packet.dll) trouvée — capture impossible ou retirée."});
    }
    checks.push_back({"npcap_signature", IntegrityStatus::NotImplemented,
                      "À implémenter : vérification Authenticode (WinVerifyTrust) + hash des binaires Npcap."});
    checks.push_back({"counter_reconciliation", IntegrityStatus::NotImplemented,
                      "À implémenter : comparer paquets livrés (pcap_stats) vs compteurs NIC (GetIfTable2)."});
    checks.push_back({"capture_canary", IntegrityStatus::NotImplemented,
                      "À implémenter : émission d'un paquet canari et vérification de sa capture."});
    checks.push_back({"stack_filters", IntegrityStatus::NotImplemented,
                      "À implémenter : énumération des filtres NDIS/WFP et détection d'éléments inconnus."});
    // Field order, not the sorted order of generic values: the report is a record.
    json::Writer w = json::Writer::compact();
    // The JSON is assembled by hand: raw() supplies the punctuation and keys, string() the values.
    // Any change to the fields must keep braces and commas balanced here.
    w.raw(R"({"overall":)");
    w.string(status_text(overall(checks)));
    w.raw(R"(,"checks":[)");
    for (std::size_t i = 0; i < checks.size(); ++i) {
        // Every entry after the first starts with the separating comma, so none trails at the end.
        w.raw(i == 0 ? R"({"name":)" : R"(,{"name":)");
        w.string(checks[i].name);
        w.raw(R"(,"status":)");
        w.string(status_text(checks[i].status));
        w.raw(R"(,"detail":)");
        w.string(checks[i].detail);
        w.raw("}");
    }
    w.raw("]}");
    co_return Response::json(200, w.take());
}

}  // namespace

std::vector<NamedHandler> integrity_handlers() { return {{"integrity_report", without_handles(integrity_report)}}; }

}  // namespace corvantide::api
