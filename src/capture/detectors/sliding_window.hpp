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
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <type_traits>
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
// of two. A grown ring keeps nothing inline, so its heap pointer shares the inline room, and
// `Index` (the type of the ring's length) may be narrow for a window whose bound fits it: a flood
// of new keys costs the size of an entry in cache misses, and these two keep it within one line.
template <class V, std::size_t Inline, class Index = std::uint32_t>
class ObservationRing {
    static_assert(Inline > 0 && (Inline & (Inline - 1)) == 0);
    static_assert(std::is_unsigned_v<Index>);

public:
    // The longest ring `Index` can describe: a power of two whose length still fits.
    static constexpr std::size_t kMaxCapacity = (std::size_t{std::numeric_limits<Index>::max()} >> 1) + 1;
    static_assert(Inline <= kMaxCapacity);

    ObservationRing() : inline_{} {}
    ~ObservationRing() { release(); }
    ObservationRing(ObservationRing&& other) noexcept : inline_{} { take(other); }
    ObservationRing& operator=(ObservationRing&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }
    ObservationRing(const ObservationRing& other) : inline_{} { copy_from(other); }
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
        head_ = static_cast<Index>((head_ + 1) & (capacity_ - 1));
        --size_;
    }
    // The caller's bound keeps the length within kMaxCapacity.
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
        size_ = static_cast<Index>(kept);
    }

private:
    bool on_heap() const noexcept { return capacity_ > Inline; }
    Observation<V>* data() noexcept { return on_heap() ? heap_ : inline_.data(); }
    const Observation<V>* data() const noexcept { return on_heap() ? heap_ : inline_.data(); }
    Observation<V>& at(std::size_t i) noexcept { return data()[(head_ + i) & (capacity_ - 1)]; }

    void grow() {
        assert(std::size_t{capacity_} * 2 <= kMaxCapacity);
        const std::size_t capacity = std::size_t{capacity_} * 2;
        auto bigger = std::make_unique<Observation<V>[]>(capacity);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
        release();
        std::construct_at(&heap_, bigger.release());
        capacity_ = static_cast<Index>(capacity);
        head_ = 0;
    }
    // Back to an empty inline ring.
    void reset() noexcept {
        release();
        std::construct_at(&inline_);
        capacity_ = Inline;
        head_ = size_ = 0;
    }
    // Ends the lifetime of whichever member is live; the caller starts one again.
    void release() noexcept {
        if (on_heap()) {
            delete[] heap_;
        } else {
            std::destroy_at(&inline_);
        }
    }
    void take(ObservationRing& other) noexcept {
        if (other.on_heap()) {
            release();
            std::construct_at(&heap_, other.heap_);
            std::construct_at(&other.inline_);
        } else {
            reset();
            inline_ = std::move(other.inline_);
        }
        capacity_ = other.capacity_;
        head_ = other.head_;
        size_ = other.size_;
        other.capacity_ = Inline;
        other.head_ = other.size_ = 0;
    }
    void copy_from(const ObservationRing& other) {
        reset();
        for (std::size_t i = 0; i < other.size(); ++i) push_back(other[i]);
    }

    union {
        std::array<Observation<V>, Inline> inline_;  // live while capacity_ == Inline
        Observation<V>* heap_;                       // live once grown
    };
    Index capacity_ = Inline;
    Index head_ = 0;
    Index size_ = 0;
};

// An ObservationRing with the same ordering note as ObservationList.
template <class V, std::size_t Inline, class Index = std::uint32_t>
struct ObservationWindow : ObservationRing<V, Inline, Index> {
    bool in_order = true;
};

// As record_observation of an ObservationList: prunes, appends (value, now) and keeps at most
// `bound` newest observations (0: no bound). `gone(const V&)` is told every value that leaves.
template <class V, std::size_t Inline, class Index, class Gone>
void record_observation(ObservationWindow<V, Inline, Index>& list, V value, Instant now, Duration window,
                        std::size_t bound, Gone&& gone) {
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

template <class V, std::size_t Inline, class Index>
void record_observation(ObservationWindow<V, Inline, Index>& list, V value, Instant now, Duration window,
                        std::size_t bound) {
    record_observation(list, std::move(value), now, window, bound, [](const V&) {});
}

}  // namespace corvantide::capture::detectors
