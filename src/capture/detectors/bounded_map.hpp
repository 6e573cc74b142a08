#pragma once

// A concurrent map of per-key detector memory that outside traffic cannot grow without bound:
// keys not touched for longer than their idle period are dropped by `evict_idle`, and a map that
// passes its key cap evicts idle keys at once and, if still full, the least recently touched half.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "capture/detectors/detector_types.hpp"
#include "core/sharded_map.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::size_t DEFAULT_MAX_KEYS = 65'536;

template <class T>
class BoundedMap {
    struct Slot {
        T value{};
        Instant touched{};
        bool live = false;
    };

public:
    BoundedMap(Duration idle, std::size_t max_keys = DEFAULT_MAX_KEYS)
        : idle_(idle), max_keys_(std::max<std::size_t>(2, max_keys)) {}

    // Runs `f(T&)` on the key's entry (created empty when new) under its shard's write lock and
    // marks the key as touched at `now`.
    template <class F>
    decltype(auto) update(const std::string& key, Instant now, F&& f) {
        bool created = false;
        if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
            map_.upsert(key, [&](Slot& slot) {
                created = !slot.live;
                slot.live = true;
                slot.touched = now;
                f(slot.value);
            });
            after_update(created, now);
        } else {
            auto result = map_.upsert(key, [&](Slot& slot) {
                created = !slot.live;
                slot.live = true;
                slot.touched = now;
                return f(slot.value);
            });
            after_update(created, now);
            return result;
        }
    }

    // Runs `f(const T&)` under the shard's read lock when the key is present.
    template <class F>
    bool read(const std::string& key, F&& f) const {
        return map_.read(key, [&](const Slot& slot) { f(slot.value); });
    }

    std::optional<T> get(const std::string& key) const {
        auto slot = map_.get(key);
        if (!slot) return std::nullopt;
        return std::move(slot->value);
    }

    // Drops every key whose last touch is more than the idle period before `now`.
    std::size_t evict_idle(Instant now) {
        std::size_t removed =
            map_.retain([&](const std::string&, const Slot& slot) { return age(now, slot.touched) <= idle_; });
        keys_.store(map_.size(), std::memory_order_relaxed);
        return removed;
    }

    std::size_t size() const { return map_.size(); }
    std::size_t max_keys() const { return max_keys_; }
    Duration idle() const { return idle_; }

private:
    void after_update(bool created, Instant now) {
        if (!created) return;
        if (keys_.fetch_add(1, std::memory_order_relaxed) + 1 <= max_keys_) return;
        make_room(now);
    }

    void make_room(Instant now) {
        evict_idle(now);
        if (keys_.load(std::memory_order_relaxed) <= max_keys_ / 2) return;
        // Everything is recent: keep the most recently touched half (ties at the median go, so
        // the map shrinks even when a burst shares one instant).
        std::vector<Instant> touched;
        touched.reserve(map_.size());
        map_.for_each([&](const std::string&, const Slot& slot) { touched.push_back(slot.touched); });
        if (touched.empty()) return;
        auto middle = touched.begin() + static_cast<std::ptrdiff_t>(touched.size() / 2);
        std::nth_element(touched.begin(), middle, touched.end());
        const Instant cutoff = *middle;
        map_.retain([&](const std::string&, const Slot& slot) { return slot.touched > cutoff; });
        keys_.store(map_.size(), std::memory_order_relaxed);
    }

    core::ShardedMap<std::string, Slot> map_;
    Duration idle_;
    std::size_t max_keys_;
    std::atomic<std::size_t> keys_{0};
};

}  // namespace corvantide::capture::detectors
