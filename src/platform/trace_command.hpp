#pragma once

// The system's route-tracing tool, behind one call: whatever tool stands in on a platform, its caller gets
// the trace's lines in one form, `tracert`'s:
//   "  1  0.57ms  0.01ms  *  198.18.0.2"   hop number, the probes' times with the unit attached ("*" for a
//                                           probe that got no answer), then the hop's address
//   "  3  *  *  *  Request timed out."     a hop where no probe got an answer

#include <chrono>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace corvantide::platform {

struct TraceRequest {
    std::string target;  // an IP address in text form, checked by the caller
    int max_hops = 10;
    std::chrono::milliseconds probe_wait{4000};
    // The tool is killed when this passes; the lines it printed until then are kept.
    std::chrono::milliseconds deadline{45'000};
    // Asking for a stop kills the tool.
    std::stop_token stop;
};

struct TraceOutput {
    std::string lines;
    bool timed_out = false;
};

class TraceCommand {
public:
    virtual ~TraceCommand() = default;
    // Blocks until the tool has ended. Fails only when it cannot be started; a tool that ran and failed
    // gives the lines it printed (often none).
    virtual core::Result<TraceOutput> run(const TraceRequest& request) const = 0;
};

}  // namespace corvantide::platform
