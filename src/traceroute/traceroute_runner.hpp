#pragma once

// Traces routes with the system's tool. Every caller of one runner for a target that is being traced
// shares that one run, and at most three of the runner's runs proceed at once; further runs wait in
// arrival order. Start-up makes one runner for the whole process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "models/traceroute_hop.hpp"

namespace corvantide::core {
class BlockingPool;
}
namespace corvantide::platform {
class TraceCommand;
}
namespace corvantide::threat_intel {
class GeoIp;
}

namespace corvantide::traceroute {

inline constexpr std::string_view kNoHops = "Traceroute returned no hops";
inline constexpr std::string_view kTimedOutNoHops = "Traceroute timed out (no hops captured)";
inline constexpr std::string_view kSpawnFailed = "Failed to spawn traceroute command";
inline constexpr std::string_view kNotAnAddress = "Traceroute target is not an IP address";

struct TracerouteResult {
    std::string target;  // as the caller passed it
    std::vector<models::TracerouteHop> hops;
    std::string completed_at;  // RFC 3339, UTC, offset "+00:00"

    friend bool operator==(const TracerouteResult&, const TracerouteResult&) = default;
};

struct RunnerSettings {
    std::size_t concurrent_runs = 3;
    int max_hops = 10;
    std::chrono::milliseconds probe_wait{4000};
    std::chrono::milliseconds deadline{45'000};
};

class TracerouteRunner {
public:
    // `pool` runs the tool and must outlive the runner.
    TracerouteRunner(std::shared_ptr<const platform::TraceCommand> command, core::BlockingPool& pool,
                     RunnerSettings settings = {});
    ~TracerouteRunner();
    TracerouteRunner(const TracerouteRunner&) = delete;
    TracerouteRunner& operator=(const TracerouteRunner&) = delete;

    // Fails with one of the texts above, the text of the run it shared, or "In-flight traceroute watch
    // closed for {}" when that run was abandoned before it had an outcome. `geoip` may be null (no
    // location). A caller abandoned while the tool runs kills the tool and frees its place.
    boost::asio::awaitable<core::Result<TracerouteResult>> run(std::string target,
                                                               std::shared_ptr<const threat_intel::GeoIp> geoip);

    // Targets being traced, and runs waiting for one of the places.
    std::size_t in_flight() const;
    std::size_t waiting() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvantide::traceroute
