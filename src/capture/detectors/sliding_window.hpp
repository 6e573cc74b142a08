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

// Oldest first. `in_order` stays true while every instant recorded came no earlier than the one
// before it: the expired observations are then a prefix, and pruning need not scan the list.
template <class V>
struct ObservationList : std::deque<Observation<V>> {
    bool in_order = true;
};

template <class V>
void prune_older_than(ObservationList<V>& list, Instant now, Duration window) {
    while (!list.empty() && age(now, list.front().at) > window) list.pop_front();
}

// Prunes, appends (value, now) and keeps at most `bound` newest observations (0: no bound).
template <class V>
void record_observation(ObservationList<V>& list, V value, Instant now, Duration window, std::size_t bound) {
    if (list.empty()) list.in_order = true;
    if (!list.empty() && now < list.back().at) list.in_order = false;
    if (list.in_order) {
        // Ages fall along the list, so whatever has expired comes first.
        while (!list.empty() && age(now, list.front().at) > window) list.pop_front();
    } else {
        // Not just the front: an instant later than `now` counts as age zero and may precede older ones.
        std::erase_if(static_cast<std::deque<Observation<V>>&>(list),
                      [&](const Observation<V>& o) { return age(now, o.at) > window; });
    }
    list.push_back(Observation<V>{std::move(value), now});
    while (bound != 0 && list.size() > bound) list.pop_front();
}

}  // namespace corvantide::capture::detectors
