#pragma once

// Per-key observation lists, oldest first, pruned when the key gets a new observation: an
// observation exactly as old as the window stays, a negative age counts as zero, and a list with
// a length bound keeps only its newest observations.

#include <cstddef>
#include <deque>
#include <utility>

#include "capture/detectors/detector_types.hpp"

namespace corvantide::capture::detectors {

template <class V>
struct Observation {
    V value;
    Instant at;
};

template <class V>
using ObservationList = std::deque<Observation<V>>;

template <class V>
void prune_older_than(ObservationList<V>& list, Instant now, Duration window) {
    while (!list.empty() && age(now, list.front().at) > window) list.pop_front();
}

// Prunes, appends (value, now) and keeps at most `bound` newest observations (0: no bound).
template <class V>
void record_observation(ObservationList<V>& list, V value, Instant now, Duration window, std::size_t bound) {
    // Not just the front: an instant later than `now` counts as age zero and may precede older ones.
    std::erase_if(list, [&](const Observation<V>& o) { return age(now, o.at) > window; });
    list.push_back(Observation<V>{std::move(value), now});
    while (bound != 0 && list.size() > bound) list.pop_front();
}

}  // namespace corvantide::capture::detectors
