/*
 * Parses and formats IPv4 values and builds two structures that map an address to an index:
 * flattened segments for networks and a hash table for single addresses. FirstMatchRanges does its
 * work in the constructor and is only searched afterwards. Ipv4IndexMap can grow; its slots and
 * block bitmap are sized together, and each new key sets its block's bit, which `find` relies on
 * before it probes.
 */
#include "threat_intel/ip_ranges.hpp"

#include <algorithm>
#include <queue>
#include <string>

#include <fmt/format.h>

namespace corvantide::threat_intel {

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) noexcept {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parse_ipv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    const auto len = text.substr(slash + 1);
    // Two digits cover every valid length and keep `prefix` at 99 or below. A leading zero is
    // accepted: "08" reads as 8.
    if (len.empty() || len.size() > 2) return std::nullopt;
    unsigned prefix = 0;
    for (char c : len) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > 32) return std::nullopt;
    return Ipv4Network{*address, static_cast<std::uint8_t>(prefix)};
}

std::string format_ipv4(std::uint32_t ip) {
    // On the per-packet match path: written by hand into one small-string buffer.
    char buf[16];
    std::size_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (ip >> shift) & 0xFF;
        if (octet >= 100) buf[n++] = static_cast<char>('0' + octet / 100);
        // `% 10` keeps a zero in the middle: 105 writes 1, 0, 5, whereas 5 skips both upper
        // digits.
        if (octet >= 10) buf[n++] = static_cast<char>('0' + octet / 10 % 10);
        buf[n++] = static_cast<char>('0' + octet % 10);
        if (shift != 0) buf[n++] = '.';
    }
    return std::string(buf, n);
}

FirstMatchRanges::FirstMatchRanges(const std::vector<Ipv4Network>& networks) {
    if (networks.empty()) return;
    // Boundaries are 64-bit so that "last + 1" of a range ending at 255.255.255.255 is representable.
    std::vector<std::uint64_t> bounds;
    bounds.reserve(networks.size() * 2);
    std::vector<std::uint32_t> by_start(networks.size());
    for (std::uint32_t i = 0; i < networks.size(); ++i) {
        bounds.push_back(networks[i].first());
        bounds.push_back(std::uint64_t{networks[i].last()} + 1);
        by_start[i] = i;
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return networks[a].first() < networks[b].first(); });

    // Active networks keyed by index; ended ones are dropped lazily when they reach the top.
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> active;
    std::size_t next = 0;
    for (std::uint64_t bound : bounds) {
        if (bound > UINT32_MAX) break;  // nothing starts beyond the address space
        while (next < by_start.size() && networks[by_start[next]].first() == bound) active.push(by_start[next++]);
        while (!active.empty() && networks[active.top()].last() < bound) active.pop();
        const std::uint32_t owner = active.empty() ? npos : active.top();
        if (!owners_.empty() && owners_.back() == owner) continue;  // same owner: extend the previous segment
        starts_.push_back(static_cast<std::uint32_t>(bound));
        owners_.push_back(owner);
    }
    buckets_.resize(kBuckets + 1);
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        const std::uint64_t bucket_start = std::uint64_t{b} << kBucketShift;
        while (at < starts_.size() && starts_[at] < bucket_start) ++at;
        // A bucket without starts gets the same value as the next one, so the search range in
        // `find` is empty and the segment before it answers.
        buckets_[b] = static_cast<std::uint32_t>(at);
    }
    buckets_[kBuckets] = static_cast<std::uint32_t>(starts_.size());
}

// Doubles from 16 slots until the expected keys fill at most half: 100 keys give 256 slots and 8
// bits.
Ipv4IndexMap::Ipv4IndexMap(std::size_t expected) {
    std::size_t capacity = 16;
    unsigned bits = 4;
    while (capacity < expected * 2) {
        capacity <<= 1;
        ++bits;
    }
    size_tables(capacity, bits);
}

// Four block bits per slot: at the load the table allows, keys spread at random set an eighth of
// the bits at most.
void Ipv4IndexMap::size_tables(std::size_t capacity, unsigned bits) {
    slots_.assign(capacity, Slot{});
    // The top `bits` bits of the hash product pick the slot. 256 slots give a shift of 24, and 10
    // block bits make 1024 blocks in 16 words.
    shift_ = 32 - bits;
    const unsigned block_bits = std::min(32U, bits + 2);
    block_shift_ = 32 - block_bits;
    blocks_.assign(((std::size_t{1} << block_bits) + 63) / 64, 0);
}

void Ipv4IndexMap::grow() {
    std::vector<Slot> old = std::move(slots_);
    // `32 - shift_` recovers the current bit count; 16 slots have shift 28, hence 4 bits, and
    // become 32 slots with 5.
    size_tables(old.size() * 2, 32 - shift_ + 1);
    // Inserting the old keys again counts them anew and sets their bits in the cleared bitmap.
    size_ = 0;
    for (const Slot& s : old) {
        if (s.index != npos) insert_or_assign(s.key, s.index);
    }
}

// `index` must not be npos: the slot would still read as free.
std::uint32_t Ipv4IndexMap::insert_or_assign(std::uint32_t key, std::uint32_t index) {
    // Half the slots stay free, so every probe meets a free one and ends. With 16 slots, the ninth
    // key triggers growth.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.index == npos) {
            s = Slot{key, index};
            const std::uint32_t b = block_of(key);
            blocks_[b >> 6] |= std::uint64_t{1} << (b & 63);
            ++size_;
            return npos;
        }
        if (s.key == key) {
            const std::uint32_t previous = s.index;
            s.index = index;
            return previous;
        }
    }
}

std::uint32_t Ipv4IndexMap::find(std::uint32_t key) const noexcept {
    // A set bit only says that some key shares the block, so the probe still has to decide.
    if (!block_used(key)) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        // Keys are never erased, so a free slot proves that the key was not placed further along.
        if (s.index == npos) return npos;
        if (s.key == key) return s.index;
    }
}

}  // namespace corvantide::threat_intel
