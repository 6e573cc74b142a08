#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unicode_space.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::threat_intel {

// An IPv4 network as written: the address keeps its host bits (10.1.2.3/8 stays 10.1.2.3/8).
struct Ipv4Network {
    std::uint32_t address = 0;  // host order
    std::uint8_t prefix = 0;    // 0..32

    std::uint32_t mask() const noexcept { return prefix == 0 ? 0u : ~0u << (32 - prefix); }
    std::uint32_t first() const noexcept { return address & mask(); }
    std::uint32_t last() const noexcept { return address | ~mask(); }
    bool contains(std::uint32_t ip) const noexcept { return ip >= first() && ip <= last(); }
};

// Whole-text parsers: a dotted quad (four decimal octets, at most 15 characters) and
// "a.b.c.d/len" with len 0..32 in decimal. Nothing else is accepted.
using platform::parse_ipv4;
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) noexcept;

// "a.b.c.d" of a host-order address.
std::string format_ipv4(std::uint32_t ip);

// The lists' readers trim and split at Unicode White_Space the way the rest of the agent does.
using core::find_unicode_space;
using core::trim_unicode_space;

// Calls `f(line)` for every line of `text`: lines end at "\n", one "\r" before it is dropped, and a
// last line without "\n" counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Answers "which is the earliest network, in insertion order, that contains this address" in
// logarithmic time: the networks are flattened into sorted disjoint segments, each labelled with
// the smallest index of the networks covering it. The answer equals a scan of the list in order.
class FirstMatchRanges {
public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    FirstMatchRanges() = default;
    explicit FirstMatchRanges(const std::vector<Ipv4Network>& networks);

    // The index (into the vector given to the constructor) of the first network containing `ip`, or npos.
    std::uint32_t find(std::uint32_t ip) const noexcept {
        if (buckets_.empty()) return npos;
        // Only the segments starting inside the address's bucket can be the last start at or below
        // it; every earlier start is below it and every later one above.
        const std::uint32_t bucket = ip >> kBucketShift;
        const std::uint32_t* first = starts_.data() + buckets_[bucket];
        const std::uint32_t* last = starts_.data() + buckets_[bucket + 1];
        while (first < last) {  // upper bound
            const std::uint32_t* mid = first + (last - first) / 2;
            if (*mid <= ip) {
                first = mid + 1;
            } else {
                last = mid;
            }
        }
        const auto at = static_cast<std::size_t>(first - starts_.data());
        return at == 0 ? npos : owners_[at - 1];
    }
    bool empty() const noexcept { return starts_.empty(); }

private:
    // The address space is cut into 4096 equal buckets: a search looks at a few segments of one
    // bucket, and the bucket table (16 KiB) stays in cache where a search over every segment would
    // walk many lines.
    static constexpr unsigned kBucketShift = 20;
    static constexpr std::size_t kBuckets = std::size_t{1} << (32 - kBucketShift);

    std::vector<std::uint32_t> starts_;   // segment starts, ascending
    std::vector<std::uint32_t> owners_;   // owner index per segment, npos where uncovered
    std::vector<std::uint32_t> buckets_;  // kBuckets + 1 entries: index of the first start in each bucket
};

// IPv4 address -> small index, open addressing with linear probing: one cache line per probe on the
// per-packet path, where a node-based map costs two. Most addresses looked up are in no list: a
// bitmap of the blocks (the addresses' top bits) that hold a key answers those from a table a
// sixteenth the size of the slots', and the sources of a flood fall in the few lines of it that
// cover their blocks.
class Ipv4IndexMap {
public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    // Sized for `expected` keys (it grows when needed).
    explicit Ipv4IndexMap(std::size_t expected = 0);

    // Inserts or replaces; returns the index previously stored under the key, or npos.
    std::uint32_t insert_or_assign(std::uint32_t key, std::uint32_t index);
    std::uint32_t find(std::uint32_t key) const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t index = npos;  // npos marks a free slot
    };
    std::size_t slot_of(std::uint32_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B1u) >> shift_);
    }
    std::uint32_t block_of(std::uint32_t key) const noexcept { return key >> block_shift_; }
    bool block_used(std::uint32_t key) const noexcept {
        const std::uint32_t b = block_of(key);
        return (blocks_[b >> 6] >> (b & 63)) & 1U;
    }
    void size_tables(std::size_t capacity, unsigned bits);
    void grow();

    std::vector<Slot> slots_;
    std::vector<std::uint64_t> blocks_;  // one bit per block of addresses: set when a key lies in it
    unsigned shift_ = 32;
    unsigned block_shift_ = 32;
    std::size_t size_ = 0;
};

}  // namespace corvantide::threat_intel
