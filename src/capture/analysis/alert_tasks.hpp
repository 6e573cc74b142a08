#pragma once

// The work detection hands to the runtime so that the capture thread never waits on the database
// or the network: storing alerts, and the AbuseIPDB check, report and cache warm-up. Each task is
// spawned and never awaited; its failures end in its own log line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/stop_signal.hpp"
#include "models/threat_alert.hpp"

namespace corvantide::db {
class Database;
}
namespace corvantide::threat_intel {
class AbuseIpDbClient;
struct ThreatMatch;
}  // namespace corvantide::threat_intel

namespace corvantide::capture::analysis {

// The AbuseIPDB category reported for indicator matches.
inline constexpr std::uint16_t kAbuseipdbReportCategory = 14;
// A confidence above this counts as already reported.
inline constexpr std::uint8_t kAbuseipdbAlreadyReportedAbove = 24;

struct AlertSubject;
struct AlertEnrichment;

// The stored row of one alert: the packet's values, the match and the enrichment.
models::ThreatAlert make_alert_row(const AlertSubject& subject, const threat_intel::ThreatMatch& match,
                                   const AlertEnrichment& enrichment);

// "Failed to insert threat_alert: {}" on failure; each of the two failure lines at most once a second,
// carrying how many failures it stands for when that is more than one.
// The ticket, when counted, is held until the row is written or refused.
boost::asio::awaitable<void> insert_threat_alert_task(std::shared_ptr<db::Database> db, models::ThreatAlert alert,
                                                      core::InFlight::Ticket ticket = {});
// "Failed to insert behavioral alert: {}" on failure.
boost::asio::awaitable<void> insert_behavioral_alert_task(std::shared_ptr<db::Database> db, models::ThreatAlert alert,
                                                          core::InFlight::Ticket ticket = {});

// A ticket on the count of alert rows in flight; an empty one when nothing counts them (null).
core::InFlight::Ticket alert_write_ticket(core::InFlight* alert_writes);

// Checks the address and reports it (category 14, "Corvantide auto-detect: {category} - {process}")
// unless its confidence is above 24.
boost::asio::awaitable<void> abuseipdb_report_task(std::string ip, std::string category, std::string process_name,
                                                   std::shared_ptr<threat_intel::AbuseIpDbClient> client);
// Fills the client's cache for the address; every outcome is dropped.
boost::asio::awaitable<void> abuseipdb_lookup_task(std::string ip,
                                                   std::shared_ptr<threat_intel::AbuseIpDbClient> client);

// "Corvantide auto-detect: {} - {}"
std::string abuseipdb_report_comment(const std::string& category, const std::string& process_name);

// Starts a task on the executor and lets its handle go.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace corvantide::capture::analysis
