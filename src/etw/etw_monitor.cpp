#include "etw/etw_monitor.hpp"

namespace corvantide::etw {

std::vector<ProcessEvent> EtwMonitor::recent_events_after(MonotonicTime cutoff) const {
    std::vector<ProcessEvent> events;
    recent.for_each([&](std::uint32_t, const ProcessEvent& event) {
        // A record exactly at the cut-off is not "after" it.
        if (event.seen_at > cutoff) events.push_back(event);
    });
    return events;
}

}  // namespace corvantide::etw
