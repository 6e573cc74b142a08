/*
 * Covers the indicator store and the structures beneath it: IPv4 parsing, blank trimming, the
 * first-match index over networks and the hash map for single addresses. The store tests load a
 * whole set with replace_all and query it, through the locked lookup and the per-packet one. The
 * two index structures are compared with a plain scan or a standard map over many addresses, using
 * fixed inputs so that a failure repeats. The last test covers probe records, which are kept per
 * source and dropped by age.
 */
#include "threat_intel/store.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {
namespace {

using boost::asio::ip::make_address;
using models::Severity;
using models::ThreatCategory;

// The text is stored untouched, blanks included. The other fields are the same in each entry, so
// tests tell matches apart by source or by the matched text.
models::IocEntry entry(std::string text, std::string source = "test") {
    models::IocEntry e;
    e.ip_or_cidr = std::move(text);
    e.source = std::move(source);
    e.severity = Severity::High;
    e.category = ThreatCategory::MalwareC2;
    e.confidence = 90;
    e.threat_name = "name";
    e.description = "desc";
    e.report_url = "https://example.test/";
    return e;
}

// Gives the text of the entry that matched, or nothing on a miss, so one comparison covers both
// outcomes.
std::optional<std::string> matched(const IocStore& store, const char* ip) {
    auto m = store.lookup(make_address(ip));
    if (!m) return std::nullopt;
    return m->matched_cidr;
}

TEST(Ipv4Parse, AcceptsOnlyWholeDottedQuadsAndPrefixes) {
    struct Case {
        const char* text;
        bool address;
        bool network;
    };
    const Case cases[] = {
        {"203.0.113.7", true, false}, {"0.0.0.0", true, false},     {"255.255.255.255", true, false},
        {"300.1.1.1", false, false},  {"1.2.3", false, false},      {"1.2.3.4.5", false, false},
        {"01.2.3.4", false, false},   {"1.2.3.4 ", false, false},   {"", false, false},
        {"10.0.0.0/8", false, true},  {"1.2.3.4/0", false, true},   {"1.2.3.4/32", false, true},
        {"1.2.3.4/33", false, false}, {"1.2.3.4/", false, false},   {"2001:db8::/32", false, false},
        {"1.2.3.4/8x", false, false}, {"1.2.3.4/-1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4(c.text).has_value(), c.address) << c.text;
        EXPECT_EQ(parse_ipv4_network(c.text).has_value(), c.network) << c.text;
    }
}

TEST(TrimUnicodeSpace, RemovesAsciiAndWideSpaces) {
    EXPECT_EQ(trim_unicode_space(" \t1.2.3.4\r\n"), "1.2.3.4");
    // The wide blanks are UTF-8 sequences: no-break space and ideographic space here, em space and
    // line separator below. The literals are split because the digit 1 would otherwise extend the
    // hex escape.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0"
                                 "1.2.3.4"
                                 "\xE3\x80\x80"),
              "1.2.3.4");
    // Only the ends are trimmed; the blank between x and y stays.
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x83x y\xE2\x80\xA8"), "x y");
    EXPECT_EQ(trim_unicode_space("   "), "");
}

TEST(IocStore, MatchesExactEntriesBeforeNetworksAndEarliestNetworkFirst) {
    IocStore store;
    store.replace_all({
        entry(" 203.0.113.7 "),
        entry("203.0.113.8/32"),
        entry("10.1.2.3/8", "first"),
        entry("10.1.0.0/16", "second"),
        entry("10.1.2.3", "exact"),
        entry("198.51.100.0/25"),
        entry("198.51.100.128/25"),
        entry("172.16.0.0/12"),
        entry("172.16.5.0/24"),
    });
    EXPECT_EQ(store.len(), 9u);
    struct Case {
        const char* ip;
        std::optional<std::string> matched;
    };
    const Case cases[] = {
        {"203.0.113.7", " 203.0.113.7 "},  // exact, reported as stored, blanks included
        {"203.0.113.8", "203.0.113.8/32"},
        {"10.0.0.0", "10.1.2.3/8"},
        {"10.255.255.255", "10.1.2.3/8"},
        {"10.1.9.9", "10.1.2.3/8"},  // earlier network wins over the more specific one
        {"10.1.2.3", "10.1.2.3"},    // exact wins over every network
        {"11.0.0.0", std::nullopt},
        {"9.255.255.255", std::nullopt},
        {"198.51.100.1", "198.51.100.0/25"},
        {"198.51.100.200", "198.51.100.128/25"},
        {"172.16.5.9", "172.16.0.0/12"},
        {"172.31.255.255", "172.16.0.0/12"},
        {"172.32.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(matched(store, c.ip), c.matched) << c.ip;

    // The match carries the address that was looked up along with the fields of the entry that
    // won.
    auto m = store.lookup(make_address("10.1.2.3"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ip, "10.1.2.3");
    EXPECT_EQ(m->source, "exact");
    EXPECT_EQ(m->severity, Severity::High);
    EXPECT_EQ(m->category, ThreatCategory::MalwareC2);
    EXPECT_EQ(m->confidence, 90);
    EXPECT_EQ(m->threat_name, "name");
}

TEST(IocStore, IgnoresUnparsableAndIpv6Indicators) {
    IocStore store;
    store.replace_all({entry("2001:db8::/32"), entry("2001:db8::1"), entry("1.2.3.4/33"), entry("300.1.1.1"),
                       entry("5.6.7.8 botnet"), entry(""), entry("   "), entry("1.2.3.4.5.6.7.8.9")});
    EXPECT_EQ(store.len(), 0u);
    EXPECT_FALSE(store.lookup(make_address("5.6.7.8")));
    EXPECT_FALSE(store.lookup(make_address("1.2.3.4")));
    EXPECT_FALSE(store.lookup(make_address("2001:db8::1")));
}

TEST(IocStore, DuplicatesLastExactWinsAndNetworksAllKept) {
    IocStore store;
    store.replace_all(
        {entry("1.2.3.4", "old"), entry("1.2.3.4", "new"), entry("9.0.0.0/8", "a"), entry("9.0.0.0/8", "b")});
    EXPECT_EQ(store.len(), 3u);
    EXPECT_EQ(store.lookup(make_address("1.2.3.4"))->source, "new");
    EXPECT_EQ(store.lookup(make_address("9.9.9.9"))->source, "a");
}

TEST(IocStore, DefaultRouteMatchesEverythingButExactStillFirst) {
    IocStore store;
    store.replace_all({entry("0.0.0.0/0", "all"), entry("8.8.8.8", "exact")});
    EXPECT_EQ(store.lookup(make_address("1.1.1.1"))->matched_cidr, "0.0.0.0/0");
    EXPECT_EQ(store.lookup(make_address("255.255.255.255"))->matched_cidr, "0.0.0.0/0");
    EXPECT_EQ(store.lookup(make_address("8.8.8.8"))->source, "exact");
    EXPECT_FALSE(store.lookup(make_address("::ffff:1.1.1.1")));
}

TEST(IocStore, ReplaceAllSwapsTheWholeSet) {
    IocStore store;
    store.replace_all({entry("1.2.3.4"), entry("10.0.0.0/8")});
    store.replace_all({entry("5.6.7.8")});
    // Both kinds of entry must go, so an exact address and a network from the first set are each
    // looked up again.
    EXPECT_FALSE(store.lookup(make_address("1.2.3.4")));
    EXPECT_FALSE(store.lookup(make_address("10.0.0.1")));
    EXPECT_TRUE(store.lookup(make_address("5.6.7.8")));
    store.replace_all({});
    EXPECT_EQ(store.len(), 0u);
    EXPECT_FALSE(store.lookup(make_address("5.6.7.8")));
}

// The segment index must agree with a plain in-order scan of the networks on every address.
TEST(FirstMatchRanges, AgreesWithOrderedScan) {
    std::vector<Ipv4Network> nets;
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps and the seed is fixed, so each run builds the same networks and
    // probes.
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 300; ++i) {
        // rnd() % 13 is 0 to 12, which gives prefixes from /20 to /32.
        const std::uint8_t prefix = static_cast<std::uint8_t>(20 + rnd() % 13);
        nets.push_back({0x0A000000u | (rnd() & 0x0000FFFFu) << 4, prefix});
    }
    nets.push_back({0xFFFFFF00u, 24});
    // The default route comes last and takes only what no earlier network covers. With it in the
    // list every probe has a match, so misses are left to the next test.
    nets.push_back({0, 0});
    const FirstMatchRanges index(nets);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t ip = i < 10000 ? (0x0A000000u | (rnd() & 0x000FFFFFu)) : rnd();
        std::uint32_t expected = FirstMatchRanges::npos;
        for (std::uint32_t n = 0; n < nets.size(); ++n) {
            if (nets[n].contains(ip)) {
                expected = n;
                break;
            }
        }
        ASSERT_EQ(index.find(ip), expected) << format_ipv4(ip);
    }
    EXPECT_EQ(index.find(0xFFFFFFFFu), nets.size() - 2);
}

// Misses matter as much as hits: networks on and across the index's bucket edges (every 0.16.0.0),
// at both ends of the address space, nested and overlapping, probed at and around every edge.
TEST(FirstMatchRanges, AgreesWithOrderedScanAtEveryEdge) {
    const std::vector<Ipv4Network> nets = {
        *parse_ipv4_network("0.0.0.0/32"),    *parse_ipv4_network("255.255.255.255/32"),
        *parse_ipv4_network("1.16.0.0/12"),   *parse_ipv4_network("1.15.255.255/32"),
        *parse_ipv4_network("1.32.0.0/32"),   *parse_ipv4_network("16.0.0.0/4"),
        *parse_ipv4_network("20.5.0.0/16"),   *parse_ipv4_network("20.5.1.0/24"),
        *parse_ipv4_network("45.9.148.7/24"), *parse_ipv4_network("45.9.149.0/24"),
        *parse_ipv4_network("200.0.0.0/8"),   *parse_ipv4_network("200.255.255.0/24"),
        *parse_ipv4_network("128.0.0.0/1"),
    };
    const FirstMatchRanges index(nets);
    std::vector<std::uint32_t> probes;
    for (const auto& n : nets) {
        // Edges are widened to 64 bits so that 0 - 1 and 0xFFFFFFFF + 1 fall out of range and are
        // skipped, not wrapped round to the other end.
        for (const std::uint64_t edge : {std::uint64_t{n.first()}, std::uint64_t{n.last()}}) {
            for (int d = -1; d <= 1; ++d) {
                const auto p = static_cast<std::int64_t>(edge) + d;
                if (p >= 0 && p <= 0xFFFFFFFFll) probes.push_back(static_cast<std::uint32_t>(p));
            }
        }
    }
    // A step of 1 << 20 visits 4096 bucket starts, each with the address just before it. The
    // counter needs 64 bits, since a 32-bit one could never reach the end value.
    for (std::uint64_t bucket = 0; bucket < (std::uint64_t{1} << 32); bucket += 1u << 20) {
        probes.push_back(static_cast<std::uint32_t>(bucket));
        if (bucket > 0) probes.push_back(static_cast<std::uint32_t>(bucket - 1));
    }
    for (const std::uint32_t ip : probes) {
        std::uint32_t expected = FirstMatchRanges::npos;
        for (std::uint32_t n = 0; n < nets.size(); ++n) {
            if (nets[n].contains(ip)) {
                expected = n;
                break;
            }
        }
        ASSERT_EQ(index.find(ip), expected) << format_ipv4(ip);
    }
    EXPECT_EQ(FirstMatchRanges().find(0), FirstMatchRanges::npos);
    EXPECT_EQ(FirstMatchRanges({*parse_ipv4_network("10.0.0.0/8")}).find(0x0B000000u), FirstMatchRanges::npos);
}

// The text must parse, because the result is dereferenced unchecked.
platform::IpAddress address(const char* text) { return *platform::IpAddress::parse(text); }

// The per-packet lookup must answer as the locked one does, follow every replacement, and keep
// IPv6 (IPv4-mapped included) unmatched.
TEST(IocStore, PerPacketLookupAgreesWithLockedLookup) {
    IocStore store;
    store.replace_all({entry(" 203.0.113.7 "), entry("198.51.100.0/25"), entry("198.51.100.128/25"),
                       entry("10.0.0.0/8"), entry("10.1.0.0/16")});
    // The probes stand on both sides of each boundary, such as .127 and .128 between the two /25
    // networks, and include addresses that match nothing.
    for (const char* ip : {"203.0.113.7", "203.0.113.8", "198.51.100.0", "198.51.100.127", "198.51.100.128",
                           "198.51.100.255", "198.51.101.0", "10.1.2.3", "9.255.255.255", "11.0.0.0"}) {
        EXPECT_EQ(store.lookup_per_packet(address(ip)), store.lookup(make_address(ip))) << ip;
    }
    // Agreement alone would also hold if both lookups were wrong in the same way, so a few answers
    // are spelled out.
    EXPECT_EQ(store.lookup_per_packet(address("203.0.113.7"))->matched_cidr, " 203.0.113.7 ");
    EXPECT_EQ(store.lookup_per_packet(address("10.1.2.3"))->matched_cidr, "10.0.0.0/8");
    EXPECT_EQ(store.lookup_per_packet(address("10.1.2.3"))->ip, "10.1.2.3");
    EXPECT_FALSE(store.lookup_per_packet(address("::ffff:203.0.113.7")));
    EXPECT_FALSE(store.lookup_per_packet(address("::ffff:10.1.2.3")));

    // A thread that read one store reads the other's own set, and each sees its replacements.
    IocStore other;
    other.replace_all({entry("5.6.7.8")});
    // The order of these calls matters: the same thread has just read the first store, and now
    // switches to the other and back. An answer remembered per thread but not per store would show
    // up here.
    EXPECT_FALSE(other.lookup_per_packet(address("203.0.113.7")));
    EXPECT_TRUE(store.lookup_per_packet(address("203.0.113.7")));
    store.replace_all({entry("5.6.7.8")});
    EXPECT_FALSE(store.lookup_per_packet(address("203.0.113.7")));
    EXPECT_TRUE(store.lookup_per_packet(address("5.6.7.8")));
    store.replace_all({});
    EXPECT_FALSE(store.lookup_per_packet(address("5.6.7.8")));
    EXPECT_TRUE(other.lookup_per_packet(address("5.6.7.8")));
}

TEST(Ipv4IndexMap, AgreesWithAStandardMapAcrossGrowth) {
    Ipv4IndexMap flat;
    std::unordered_map<std::uint32_t, std::uint32_t> reference;
    std::uint32_t seed = 99;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // With 20000 inserts into 15000 possible keys, at least 5000 replace an existing value.
        const std::uint32_t key = seed % 15000;  // repeats on purpose
        const auto it = reference.find(key);
        // insert_or_assign returns the value it replaced, or npos for a new key. The reference is
        // updated only after the comparison, so it still holds the old value here.
        EXPECT_EQ(flat.insert_or_assign(key, i), it == reference.end() ? Ipv4IndexMap::npos : it->second);
        reference[key] = i;
    }
    EXPECT_EQ(flat.size(), reference.size());
    // Keys from 15000 up were never inserted, so the last thousand must all miss.
    for (std::uint32_t key = 0; key < 16000; ++key) {
        const auto it = reference.find(key);
        ASSERT_EQ(flat.find(key), it == reference.end() ? Ipv4IndexMap::npos : it->second) << key;
    }
}

// The block bitmap answers most misses before the slots are read: it must never turn a key away.
// Keys at both ends of the address space, neighbours, keys sharing a block and keys alone in
// theirs, each looked up with its neighbours and the ends of its block, against a scan of the list.
TEST(Ipv4IndexMap, AgreesWithAScanOfItsKeysAtTheEdgesOfBlocks) {
    const std::vector<std::uint32_t> keys = {
        0x00000000, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000,  // ends and the middle
        0x0A000000, 0x0A000001, 0x0A0000FF, 0x0A000100,                          // neighbours
        0xC0A80101, 0xC0A8FFFF, 0xC0A90000, 0x0B0FFFFF, 0x0B100000,              // both sides of block edges
        0x0A000001, 0xFFFFFFFF, 0x00000000,                                      // given again: replaced
    };
    std::vector<std::uint32_t> probes;
    for (const std::uint32_t k : keys) {
        for (const std::uint32_t d : {0u, 1u, 2u, 255u, 256u, 1u << 12, 1u << 20, 1u << 24}) {
            probes.push_back(k + d);  // wraps past the top on purpose
            probes.push_back(k - d);
        }
        for (const unsigned bits : {8u, 12u, 16u, 20u, 24u}) {  // the ends of the blocks around the key
            // The mask covers the bits below the prefix. With 8 bits it is 0x00FFFFFF, so key
            // 0x0A000001 adds the probes 0x0A000000 and 0x0AFFFFFF.
            const std::uint32_t mask = ~0u >> bits;
            probes.push_back(k & ~mask);
            probes.push_back(k | mask);
        }
    }
    // These sizes lie on both sides of the 3015 distinct keys added below, and the answers must be
    // the same for each.
    for (const std::size_t expected : {std::size_t{0}, std::size_t{4}, std::size_t{1000}, std::size_t{70000}}) {
        SCOPED_TRACE(expected);
        Ipv4IndexMap map(expected);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        // There is no early exit, so the last entry for a key wins, just as an insert replaces the
        // earlier value.
        const auto scan = [&](std::uint32_t key) {
            std::uint32_t found = Ipv4IndexMap::npos;
            for (const auto& [k, index] : list)
                if (k == key) found = index;
            return found;
        };
        for (std::uint32_t i = 0; i < keys.size(); ++i) {
            // The list grows only after this check, so scan() gives the value being replaced: at i
            // = 15 the key 0x0A000001 comes again and 7 is expected.
            EXPECT_EQ(map.insert_or_assign(keys[i], i), scan(keys[i]));
            list.emplace_back(keys[i], i);
            // All probes run again after each insert, so a key lost to a later one is reported at
            // the step that lost it.
            for (const std::uint32_t p : probes) ASSERT_EQ(map.find(p), scan(p)) << std::hex << p << " after " << i;
        }
        // Growth rebuilds the bitmap: the first keys stay found among many in one block.
        for (std::uint32_t i = 0; i < 3000; ++i) {
            // Keys are seven apart, which leaves six absent addresses between neighbours. Values
            // start at 1000 to stay distinct from the first keys' 0 to 17.
            map.insert_or_assign(0x2D000000 + i * 7, 1000 + i);
            list.emplace_back(0x2D000000 + i * 7, 1000 + i);
        }
        // Filled in insertion order, this keeps the last value per key as scan() does, but without
        // walking some 3000 entries for each probe.
        std::unordered_map<std::uint32_t, std::uint32_t> last;
        for (const auto& [k, index] : list) last[k] = index;
        const auto latest = [&](std::uint32_t key) {
            const auto it = last.find(key);
            return it == last.end() ? Ipv4IndexMap::npos : it->second;
        };
        for (const std::uint32_t p : probes) ASSERT_EQ(map.find(p), latest(p)) << std::hex << p;
        // Runs from 16 addresses before the first dense key to just past the last, so present and
        // absent keys alternate within the same block.
        for (std::uint32_t p = 0x2CFFFFF0; p < 0x2D000000 + 3000 * 7 + 16; ++p) ASSERT_EQ(map.find(p), latest(p)) << p;
    }
}

TEST(IocStore, ProbesAccumulatePerSourceAndIdleSourcesAreDropped) {
    IocStore store;
    // Times are passed in, so the test neither waits nor depends on the real clock.
    const auto t0 = IocStore::Clock::time_point{} + std::chrono::hours(100);
    store.record_probe("198.51.100.9", t0);
    store.record_probe("198.51.100.9", t0 + std::chrono::seconds(1));
    store.record_probe("198.51.100.9", t0 + std::chrono::seconds(2));
    store.record_probe("203.0.113.1", t0);
    auto one = store.dynamic().get("198.51.100.9");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->ip, "198.51.100.9");
    // Three probes from one source make a single record: hits and score add up, first_seen stays
    // at the first probe and last_seen moves to the latest.
    EXPECT_EQ(one->score, 75u);
    EXPECT_EQ(one->hits, 3u);
    EXPECT_EQ(one->first_seen, t0);
    EXPECT_EQ(one->last_seen, t0 + std::chrono::seconds(2));
    EXPECT_EQ(one->category, ThreatCategory::ClosedPortProbe);
    EXPECT_EQ(store.dynamic_threats().size(), 2u);

    EXPECT_EQ(store.prune_dynamic(t0 + IocStore::kDynamicWindow + std::chrono::seconds(1)), 1u);
    EXPECT_TRUE(store.dynamic().contains("198.51.100.9"));
    EXPECT_FALSE(store.dynamic().contains("203.0.113.1"));
}

}  // namespace
}  // namespace corvantide::threat_intel
