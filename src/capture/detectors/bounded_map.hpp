#pragma once

// A concurrent map of per-key detector memory that outside traffic cannot grow without bound:
// keys not touched for longer than their idle period are dropped by `evict_idle`, and a map that
// passes its key cap evicts idle keys at once and, if still full, the least recently touched half.
// Keys are texts by default; maps probed for every packet take small numeric keys instead, so a
// lookup neither formats nor hashes a text.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "capture/detectors/detector_types.hpp"
#include "core/hash_mix.hpp"
#include "core/shared_spin_mutex.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::size_t kDefaultMaxKeys = 65'536;

struct MixedKeyHash {
    using is_avalanching = void;  // the open-addressing shards use it as it is
    std::size_t operator()(std::uint64_t key) const noexcept { return core::mix_bits(key); }
};

// Shards of a map, each an open-addressing table behind its own spinning reader-writer lock
// (core::SharedSpinMutex): most packets probe a detector map, and a probe that misses reads one
// group of tags instead of walking a chain of nodes. Entries move when a shard grows, so nothing
// holds on to one outside a callback. Callbacks run under the lock: they must not block or touch
// the same map.
// Hands out storage on cache-line boundaries: an entry of 64 bytes then sits in one line, where the
// allocator's own 16-byte alignment would leave most entries across two.
template <class T>
struct LineAlignedAllocator {
    using value_type = T;
    LineAlignedAllocator() = default;
    template <class U>
    LineAlignedAllocator(const LineAlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kLine})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kLine}); }
    template <class U>
    friend bool operator==(const LineAlignedAllocator&, const LineAlignedAllocator<U>&) noexcept {
        return true;
    }
    static constexpr std::size_t kLine = std::max<std::size_t>(64, alignof(T));
};

// `Alloc` is the entries' allocator; the benchmark sets the plain one beside it.
template <class K, class V, class Hash, template <class> class Alloc = LineAlignedAllocator>
class LockedShards {
    struct alignas(64) Shard {
        mutable core::SharedSpinMutex lock;
        boost::unordered_flat_map<K, V, Hash, std::equal_to<K>, Alloc<std::pair<const K, V>>> map;
    };

public:
    LockedShards() : shards_(std::make_unique<Shard[]>(SHARDS)) {}

    // Runs `f(V&, bool created)` on the entry, default-constructing it when absent: one probe
    // finds the key or the place for it.
    template <class F>
    decltype(auto) upsert(const K& key, F&& f) {
        const std::size_t h = Hash{}(key);
        Shard& s = shard(h);
        std::unique_lock guard(s.lock);
        auto [it, created] = s.map.try_emplace(key);
        return std::forward<F>(f)(it->second, created);
    }

    // Runs `f(const V&)` on the entry when present, under the read lock.
    template <class F>
    bool read(const K& key, F&& f) const {
        const Shard& s = shard(Hash{}(key));
        std::shared_lock guard(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    std::optional<V> get(const K& key) const {
        const Shard& s = shard(Hash{}(key));
        std::shared_lock guard(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // Keeps the entries for which `keep(const K&, const V&)` is true; returns how many went.
    template <class F>
    std::size_t retain(F&& keep) {
        std::size_t removed = 0;
        for (std::size_t i = 0; i < SHARDS; ++i) {
            Shard& s = shards_[i];
            std::unique_lock guard(s.lock);
            removed += boost::unordered::erase_if(s.map,
                                                  [&](const auto& entry) { return !keep(entry.first, entry.second); });
            // A flood of sources grows a shard's table to its share of the key cap; once those keys
            // have gone, the table would otherwise keep that size for the rest of the run.
            if (s.map.bucket_count() >= kShrinkFromBuckets && s.map.size() < s.map.bucket_count() / 8) s.map.rehash(0);
        }
        return removed;
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < SHARDS; ++i) {
            const Shard& s = shards_[i];
            std::shared_lock guard(s.lock);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < SHARDS; ++i) {
            std::shared_lock guard(shards_[i].lock);
            n += shards_[i].map.size();
        }
        return n;
    }

private:
    static constexpr std::size_t SHARDS = 16;
    static constexpr std::size_t kShrinkFromBuckets = 1024;
    // The shard comes from the hash's high bits, the bucket from all of them.
    Shard& shard(std::size_t h) { return shards_[core::mix_bits(h) >> 60]; }
    const Shard& shard(std::size_t h) const { return shards_[core::mix_bits(h) >> 60]; }

    std::unique_ptr<Shard[]> shards_;
};

template <class T, class K = std::string, class Hash = std::hash<K>,
          template <class> class Alloc = LineAlignedAllocator>
class BoundedMap {
    struct Slot {
        T value{};
        Instant touched{};
    };

public:
    BoundedMap(Duration idle, std::size_t max_keys = kDefaultMaxKeys)
        : idle_(idle), max_keys_(std::max<std::size_t>(2, max_keys)) {}

    // Runs `f(T&)` on the key's entry (created empty when new) under its shard's write lock and
    // marks the key as touched at `now`.
    template <class F>
    decltype(auto) update(const K& key, Instant now, F&& f) {
        bool created = false;
        if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
            map_.upsert(key, [&](Slot& slot, bool inserted) {
                created = inserted;
                slot.touched = now;
                f(slot.value);
            });
            after_update(created, now);
        } else {
            auto result = map_.upsert(key, [&](Slot& slot, bool inserted) {
                created = inserted;
                slot.touched = now;
                return f(slot.value);
            });
            after_update(created, now);
            return result;
        }
    }

    // Runs `f(const T&)` under the shard's read lock when the key is present.
    template <class F>
    bool read(const K& key, F&& f) const {
        return map_.read(key, [&](const Slot& slot) { f(slot.value); });
    }

    std::optional<T> get(const K& key) const {
        auto slot = map_.get(key);
        if (!slot) return std::nullopt;
        return std::move(slot->value);
    }

    // Drops every key whose last touch is more than the idle period before `now`.
    std::size_t evict_idle(Instant now) {
        std::size_t removed = map_.retain([&](const K&, const Slot& slot) { return age(now, slot.touched) <= idle_; });
        keys_.store(map_.size(), std::memory_order_relaxed);
        return removed;
    }

    std::size_t size() const { return map_.size(); }
    std::size_t max_keys() const { return max_keys_; }
    // What one key holds in its shard's table, the key included.
    static constexpr std::size_t kEntryBytes = sizeof(std::pair<const K, Slot>);
    Duration idle() const { return idle_; }

private:
    void after_update(bool created, Instant now) {
        if (!created) return;
        if (keys_.fetch_add(1, std::memory_order_relaxed) + 1 <= max_keys_) return;
        make_room(now);
    }

    // One read of the keys' last touches and one sweep: the idle keys go, and if more than half the
    // cap would still be held, so does the least recently touched half of the rest (ties at the
    // median go, so the map shrinks even when a burst shares one instant). Idle keys were touched
    // before every other, so the median of the rest is the one a sweep of the idle keys first
    // would leave. A flood of new sources comes here every half cap of keys.
    void make_room(Instant now) {
        std::vector<Instant> touched;
        touched.reserve(keys_.load(std::memory_order_relaxed));
        map_.for_each([&](const K&, const Slot& slot) {
            if (age(now, slot.touched) <= idle_) touched.push_back(slot.touched);
        });
        std::optional<Instant> cutoff;
        if (touched.size() > max_keys_ / 2) {
            auto middle = touched.begin() + static_cast<std::ptrdiff_t>(touched.size() / 2);
            std::nth_element(touched.begin(), middle, touched.end());
            cutoff = *middle;
        }
        map_.retain([&](const K&, const Slot& slot) {
            return age(now, slot.touched) <= idle_ && (!cutoff || slot.touched > *cutoff);
        });
        keys_.store(map_.size(), std::memory_order_relaxed);
    }

    LockedShards<K, Slot, Hash, Alloc> map_;
    Duration idle_;
    std::size_t max_keys_;
    std::atomic<std::size_t> keys_{0};
};

}  // namespace corvantide::capture::detectors
