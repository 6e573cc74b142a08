#pragma once

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash_mix.hpp"
#include "core/shared_spin_mutex.hpp"

namespace corvantide::core {

// A concurrent hash map made of shards, each a hash map behind its own reader-writer lock
// (a spinning one: see SharedSpinMutex). The shard's map is an unordered_map unless `Map` names
// another with its interface, such as an open-addressing one for a map that outside traffic grows
// fast. Entries may move when the map grows, so nothing outside a callback holds on to one.
// Callbacks run under the shard's lock: they must not block, await, or touch the same map.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>,
          class Map = std::unordered_map<K, V, Hash, Eq>>
class ShardedMap {
    // A line each: threads that take neighbouring shards' locks do not contend for one line.
    struct alignas(64) Shard {
        mutable SharedSpinMutex mutex;
        Map map;
    };

public:
    explicit ShardedMap(std::size_t shards = default_shards()) : shards_(std::max<std::size_t>(1, shards)) {}

    static std::size_t default_shards() {
        std::size_t n = std::max(1u, std::thread::hardware_concurrency()) * 4;
        std::size_t p = 1;
        while (p < n) p <<= 1;
        return p;
    }

    // Inserts or replaces; returns the value that was there.
    std::optional<V> insert(K key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
        if (inserted) return std::nullopt;
        // try_emplace did not consume `value` when the key existed
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    // Inserts only when absent; true when inserted.
    bool insert_if_absent(K key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        return s.map.try_emplace(std::move(key), std::move(value)).second;
    }

    std::optional<V> get(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    bool contains(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        return s.map.contains(key);
    }

    // Runs `f(V&)` on the entry, default-constructing it (or building it with `make`) when absent.
    template <class F>
    decltype(auto) upsert(const K& key, F&& f) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        return std::forward<F>(f)(s.map.try_emplace(key).first->second);
    }

    // Runs `f(V&)` on the entry when present; returns whether it was.
    template <class F>
    bool modify(const K& key, F&& f) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    // Runs `f(const V&)` on the entry when present, under the read lock.
    template <class F>
    bool read(const K& key, F&& f) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    std::optional<V> erase(const K& key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        s.map.erase(it);
        return old;
    }

    // Keeps the entries for which `keep(const K&, V&)` is true.
    template <class F>
    std::size_t retain(F&& keep) {
        std::size_t removed = 0;
        for (std::size_t i = 0; i < shards_.size(); ++i) removed += retain_in(i, keep);
        return removed;
    }

    // `retain` over shard `index` (< shard_count()) alone, so a sweep can stop between shards and
    // go on later.
    template <class F>
    std::size_t retain_in(std::size_t index, F&& keep) {
        Shard& s = shards_[index];
        std::size_t removed = 0;
        std::unique_lock lock(s.mutex);
        for (auto it = s.map.begin(); it != s.map.end();) {
            if (keep(it->first, it->second)) {
                ++it;
            } else {
                // Erasing leaves the other iterators valid in every map used here.
                auto dead = it++;
                s.map.erase(dead);
                ++removed;
            }
        }
        return removed;
    }

    std::size_t shard_count() const noexcept { return shards_.size(); }

    // The sum of the shards' sizes, each read under its own read lock.
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }
    bool empty() const { return size() == 0; }

    // Gives each shard's table the size its entries need now; the rehash moves them.
    void shrink_to_fit() {
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
            s.map.rehash(0);
        }
    }

    void clear() {
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
            s.map.clear();
        }
    }

    // Visits every entry shard by shard under each shard's read lock; not a point-in-time view
    // of the whole map.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }

    // A copy of every entry, taken shard by shard.
    std::vector<std::pair<K, V>> snapshot() const {
        std::vector<std::pair<K, V>> out;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            out.insert(out.end(), s.map.begin(), s.map.end());
        }
        return out;
    }

private:
    Shard& shard(const K& key) { return shards_[mix_bits(Hash{}(key)) % shards_.size()]; }
    const Shard& shard(const K& key) const { return shards_[mix_bits(Hash{}(key)) % shards_.size()]; }

    std::vector<Shard> shards_;
};

}  // namespace corvantide::core
