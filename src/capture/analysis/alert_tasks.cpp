/*
 * Builds the stored alert row and runs the database and AbuseIPDB work as coroutines on an
 * executor. Each task takes its arguments by value, so they live in the coroutine frame and the
 * caller may return before the task has run. An insert task logs a refusal through its gate and
 * then gives up its in-flight ticket. The report task checks an address before reporting it, while
 * the lookup task drops its answer. Callers pair alert_write_ticket with spawn_detached, taking
 * the ticket before the task starts.
 */
#include "capture/analysis/alert_tasks.hpp"

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/packet_context.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/spawn.hpp"
#include "db/alert_ops.hpp"
#include "threat_intel/abuse_ipdb.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {

namespace {

constexpr std::string_view LOG_TARGET = "corvantide_agent::capture";

// A database that refuses one insert (a full disk, a damaged file) refuses the next thousands too.
core::LogGate& threat_insert_failures() {
    // One gate for the life of the process, shared by all insert tasks of this kind. The
    // behavioural inserts have their own, so a burst of one failure line does not hold back the
    // other.
    static core::LogGate gate;
    return gate;
}
core::LogGate& behavioral_insert_failures() {
    static core::LogGate gate;
    return gate;
}

}  // namespace

// The row and the live event are built from the same three inputs but differ in content: the row
// carries the byte count, while the ASN owner's name, the baseline answer and the anomaly score go
// only into the event.
models::ThreatAlert make_alert_row(const AlertSubject& subject, const threat_intel::ThreatMatch& match,
                                   const AlertEnrichment& enrichment) {
    models::ThreatAlert row;
    row.src_ip = subject.src_ip;
    row.dst_ip = subject.dst_ip;
    row.dst_port = subject.dst_port;
    row.protocol = subject.protocol;
    row.process_name = subject.process_name;
    row.process_pid = subject.pid;
    row.category = match.category;
    row.severity = match.severity;
    row.threat_name = match.threat_name;
    row.source = match.source;
    row.confidence = match.confidence;
    row.actor = match.actor;
    row.matched_cidr = match.matched_cidr;
    row.country_code = enrichment.location.country_code;
    row.asn = enrichment.location.asn;
    row.is_vpn = enrichment.vpn.is_vpn;
    row.vpn_provider = enrichment.vpn.provider;
    row.abuseipdb_score = enrichment.abuseipdb_score;
    row.bytes = subject.bytes;
    return row;
}

boost::asio::awaitable<void> insert_threat_alert_task(std::shared_ptr<db::Database> db, models::ThreatAlert alert,
                                                      core::InFlight::Ticket ticket) {
    // The alert is a parameter held in the coroutine frame, so it stays valid while the insert is
    // suspended.
    auto status = co_await db::insert_threat_alert(*db, alert);
    if (!status) {
        CVT_GATED_ERROR(threat_insert_failures(), LOG_TARGET, "Failed to insert threat_alert: {}",
                        status.error().message());
    }
    // Released after success and failure alike, and only after the failure has been logged, so
    // whoever waits on the count does not see this write as finished too early.
    ticket = {};  // the row is settled
}

boost::asio::awaitable<void> insert_behavioral_alert_task(std::shared_ptr<db::Database> db, models::ThreatAlert alert,
                                                          core::InFlight::Ticket ticket) {
    auto status = co_await db::insert_threat_alert(*db, alert);
    if (!status) {
        CVT_GATED_ERROR(behavioral_insert_failures(), LOG_TARGET, "Failed to insert behavioral alert: {}",
                        status.error().message());
    }
    // As in the other insert task, a refused row also gives its ticket back; otherwise the count
    // would include a write that is already over.
    ticket = {};  // the row is settled
}

std::string abuseipdb_report_comment(const std::string& category, const std::string& process_name) {
    return fmt::format("Corvantide auto-detect: {} - {}", category, process_name);
}

boost::asio::awaitable<void> abuseipdb_report_task(std::string ip, std::string category, std::string process_name,
                                                   std::shared_ptr<threat_intel::AbuseIpDbClient> client) {
    auto check = co_await client->check(ip);
    // Without a score there is no telling whether the address was already reported, so a failed
    // check ends the task without a report.
    if (!check) {
        CVT_WARN(LOG_TARGET, "AbuseIPDB: check failed for {}", ip);
        co_return;
    }
    // The bound itself is still reported: a score of 24 goes on to the report, 25 stops here.
    if (check->abuse_confidence_score > kAbuseipdbAlreadyReportedAbove) {
        CVT_INFO(LOG_TARGET, "AbuseIPDB: {} score={}% (already reported)", ip, check->abuse_confidence_score);
        co_return;
    }
    std::vector<std::uint16_t> categories{kAbuseipdbReportCategory};
    // The address is passed without a move because the log lines below still need it.
    auto reported = co_await client->report(ip, std::move(categories),
                                            abuseipdb_report_comment(category, process_name));
    if (reported) {
        CVT_INFO(LOG_TARGET, "AbuseIPDB: reported {} → new score {}%", ip, *reported);
    } else {
        CVT_WARN(LOG_TARGET, "AbuseIPDB report failed for {}: {}", ip, reported.error().message());
    }
}

boost::asio::awaitable<void> abuseipdb_lookup_task(std::string ip,
                                                   std::shared_ptr<threat_intel::AbuseIpDbClient> client) {
    (void)co_await client->check(std::move(ip));
}

// The count goes up in this call, not when a task first runs, so a write still waiting on the
// executor is already counted. Without a counter the empty ticket lets the insert tasks run
// unchanged.
core::InFlight::Ticket alert_write_ticket(core::InFlight* alert_writes) {
    return alert_writes != nullptr ? alert_writes->enter() : core::InFlight::Ticket{};
}

// The handle is discarded, so nobody can await the task or learn its result; a task passed here
// has to report its own failures.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    (void)core::spawn(executor, std::move(task));
}

}  // namespace corvantide::capture::analysis
