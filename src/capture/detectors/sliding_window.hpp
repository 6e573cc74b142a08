#pragma once

// The windows of the per-packet detectors. A detector only needs to know what a key did within
// its window when that key is seen again, so a list is pruned then and not on a timer: the capture
// thread does the work only for keys that are active, and idle keys are dropped in bulk by the
// detector state's eviction. An observation exactly as old as the window stays and an instant
// later than now counts as age zero, so a clock that steps back loses nothing. A length bound keeps
// a flood on one key from growing its list without limit; the newest observations are the ones
// kept, since they decide the next alert.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Observations oldest first in a ring that keeps its storage: the first `Inline` observations of a
// key live in the map entry itself, and a busy key's ring grows by doubling and never shrinks, so
// recording into a window that slides (one in, some out) allocates nothing. `Inline` is a power
// of two.
template <class V, std::size_t Inline>
class ObservationRing {
    static_assert(Inline > 0 && (Inline & (Inline - 1)) == 0);

public:
    ObservationRing() = default;
    ObservationRing(ObservationRing&& other) noexcept { take(other); }
    ObservationRing& operator=(ObservationRing&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }
    ObservationRing(const ObservationRing& other) { copy_from(other); }
    ObservationRing& operator=(const ObservationRing& other) {
        if (this != &other) copy_from(other);
        return *this;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Observation<V>& operator[](std::size_t i) const noexcept { return data()[(head_ + i) & (capacity_ - 1)]; }
    const Observation<V>& front() const noexcept { return (*this)[0]; }
    const Observation<V>& back() const noexcept { return (*this)[size_ - 1]; }

    void pop_front() noexcept {
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }
    void push_back(Observation<V> o) {
        if (size_ == capacity_) grow();
        data()[(head_ + size_) & (capacity_ - 1)] = std::move(o);
        ++size_;
    }
    // Keeps the order of the observations that stay.
    template <class Pred>
    void erase_if(Pred&& drop) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            Observation<V>& o = at(i);
            if (drop(std::as_const(o))) continue;
            if (kept != i) at(kept) = std::move(o);
            ++kept;
        }
        size_ = static_cast<std::uint32_t>(kept);
    }

private:
    Observation<V>* data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
    const Observation<V>* data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
    Observation<V>& at(std::size_t i) noexcept { return data()[(head_ + i) & (capacity_ - 1)]; }

    void grow() {
        const std::uint32_t capacity = capacity_ * 2;
        auto bigger = std::make_unique<Observation<V>[]>(capacity);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
        heap_ = std::move(bigger);
        capacity_ = capacity;
        head_ = 0;
    }
    void take(ObservationRing& other) noexcept {
        heap_ = std::move(other.heap_);
        if (!heap_) inline_ = std::move(other.inline_);
        capacity_ = other.capacity_;
        head_ = other.head_;
        size_ = other.size_;
        other.capacity_ = Inline;
        other.head_ = other.size_ = 0;
    }
    void copy_from(const ObservationRing& other) {
        heap_.reset();
        capacity_ = Inline;
        head_ = size_ = 0;
        for (std::size_t i = 0; i < other.size(); ++i) push_back(other[i]);
    }

    std::array<Observation<V>, Inline> inline_{};
    std::unique_ptr<Observation<V>[]> heap_;
    std::uint32_t capacity_ = Inline;
    std::uint32_t head_ = 0;
    std::uint32_t size_ = 0;
};

// An ObservationRing with the same ordering note as ObservationList.
template <class V, std::size_t Inline>
struct ObservationWindow : ObservationRing<V, Inline> {
    bool in_order = true;
};

// As record_observation of an ObservationList: prunes, appends (value, now) and keeps at most
// `bound` newest observations (0: no bound). `gone(const V&)` is told every value that leaves.
template <class V, std::size_t Inline, class Gone>
void record_observation(ObservationWindow<V, Inline>& list, V value, Instant now, Duration window, std::size_t bound,
                        Gone&& gone) {
    if (list.empty()) list.in_order = true;
    if (!list.empty() && now < list.back().at) list.in_order = false;
    if (list.in_order) {
        while (!list.empty() && age(now, list.front().at) > window) {
            gone(list.front().value);
            list.pop_front();
        }
    } else {
        list.erase_if([&](const Observation<V>& o) {
            if (age(now, o.at) <= window) return false;
            gone(o.value);
            return true;
        });
    }
    // Dropping the oldest before appending leaves the same newest `bound` as appending first,
    // and the ring never needs room for one past the bound.
    while (bound != 0 && list.size() >= bound) {
        gone(list.front().value);
        list.pop_front();
    }
    list.push_back(Observation<V>{std::move(value), now});
}

template <class V, std::size_t Inline>
void record_observation(ObservationWindow<V, Inline>& list, V value, Instant now, Duration window, std::size_t bound) {
    record_observation(list, std::move(value), now, window, bound, [](const V&) {});
}

}  // namespace corvantide::capture::detectors
