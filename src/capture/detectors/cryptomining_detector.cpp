#include "capture/detectors/cryptomining_detector.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "capture/detectors/text_util.hpp"
#include "core/env.hpp"

namespace corvantide::capture::detectors {

std::size_t MiningKeyHash::operator()(const MiningKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.process) ^ core::mix_bits(std::uint64_t{k.v4} << 16 | k.port);
    if (!k.other_address.empty()) h ^= std::hash<std::string>{}(k.other_address) * 31;
    return h;
}

namespace {

static_assert(kMiningKeywords.size() <= 32);

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// For each byte value, the keywords whose first letter it is in either case.
constexpr std::array<std::uint32_t, 256> first_letter_masks() {
    std::array<std::uint32_t, 256> masks{};
    for (std::size_t k = 0; k < kMiningKeywords.size(); ++k) {
        const auto first = static_cast<unsigned char>(kMiningKeywords[k][0]);
        masks[first] |= std::uint32_t{1} << k;
        if (first >= 'a' && first <= 'z') masks[first - 'a' + 'A'] |= std::uint32_t{1} << k;
    }
    return masks;
}
constexpr std::array<std::uint32_t, 256> kFirstLetterMasks = first_letter_masks();

constexpr bool keywords_have_three_letters() {
    for (const auto keyword : kMiningKeywords)
        if (keyword.size() < 3) return false;
    return true;
}
static_assert(keywords_have_three_letters());

constexpr unsigned upper_ascii(unsigned c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// One bit per pair of bytes (first << 8 | second) that holds letters `at` and `at + 1` of some
// keyword in any ASCII case.
constexpr std::array<std::uint64_t, 1024> pair_bits(std::size_t at) {
    std::array<std::uint64_t, 1024> bits{};
    for (const auto keyword : kMiningKeywords) {
        const unsigned a = static_cast<unsigned char>(keyword[at]);
        const unsigned b = static_cast<unsigned char>(keyword[at + 1]);
        for (unsigned x : {a, upper_ascii(a)})
            for (unsigned y : {b, upper_ascii(b)}) {
                const unsigned pair = x << 8 | y;
                bits[pair >> 6] |= std::uint64_t{1} << (pair & 63);
            }
    }
    return bits;
}
constexpr std::array<std::uint64_t, 1024> kFirstPairBits = pair_bits(0);
constexpr std::array<std::uint64_t, 1024> kSecondPairBits = pair_bits(1);

bool has_pair(const std::array<std::uint64_t, 1024>& bits, unsigned pair) {
    return (bits[pair >> 6] >> (pair & 63) & 1U) != 0;
}

// Notes in `found` every keyword that starts at byte `i`.
void match_at(const char* bytes, std::size_t size, std::size_t i, std::uint32_t& found) {
    std::uint32_t candidates = kFirstLetterMasks[static_cast<unsigned char>(bytes[i])] & ~found;
    while (candidates != 0) {
        const int k = std::countr_zero(candidates);
        candidates &= candidates - 1;
        const std::string_view keyword = kMiningKeywords[static_cast<std::size_t>(k)];
        if (keyword.size() > size - i) continue;
        std::size_t j = 1;
        while (j < keyword.size() && lower_ascii(bytes[i + j]) == keyword[j]) ++j;
        if (j == keyword.size()) found |= std::uint32_t{1} << k;
    }
}

// Every start worth a closer look, from `from` on, by the pair tables alone.
void scan_each_start(const char* bytes, std::size_t size, std::size_t from, std::uint32_t& found) {
    for (std::size_t s = from; s + 2 < size; ++s) {
        const unsigned pair = unsigned{static_cast<unsigned char>(bytes[s])} << 8 |
                              static_cast<unsigned char>(bytes[s + 1]);
        if (has_pair(kFirstPairBits, pair)) match_at(bytes, size, s, found);
    }
}

// Every keyword starts at byte s only if bytes s + 1 and s + 2, ASCII case folded, are a second
// and a third letter of some keyword. For each set of letters, a table indexed by the low four
// bits of a byte names the (at most two) letters with those bits, so one byte-wise table lookup
// and compare per table tests 32 bytes at once; random payloads pass both tests at about one
// position in 400, and those positions get the exact test.
struct LetterTables {
    std::array<std::uint8_t, 16> first{};
    std::array<std::uint8_t, 16> second{};
    bool has_second = false;
    bool fits = true;
};

constexpr LetterTables letter_tables(std::size_t at) {
    LetterTables t;
    for (const auto keyword : kMiningKeywords) {
        const auto letter = static_cast<std::uint8_t>(keyword[at]);
        const std::size_t low = letter & 0x0F;
        if (t.first[low] == letter || t.second[low] == letter) continue;
        if (t.first[low] == 0) {
            t.first[low] = letter;
        } else if (t.second[low] == 0) {
            t.second[low] = letter;
            t.has_second = true;
        } else {
            t.fits = false;
        }
    }
    return t;
}

constexpr bool lower_case_letters() {
    for (const auto keyword : kMiningKeywords)
        for (const char c : keyword)
            if (c < 'a' || c > 'z') return false;
    return true;
}
// Folding with 0x20 maps exactly the two cases of a letter onto the lower-case one, and leaves
// every byte with bit 0x20 set, so a zero table entry never matches.
static_assert(lower_case_letters());
constexpr LetterTables kSecondLetters = letter_tables(1);
constexpr LetterTables kThirdLetters = letter_tables(2);
static_assert(kSecondLetters.fits && kThirdLetters.fits);

#if defined(__x86_64__)
bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}

template <const LetterTables& Tables>
__attribute__((target("avx2"))) inline __m256i letters_in(__m256i folded, __m256i low) {
    const __m256i first = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Tables.first.data())));
    __m256i in = _mm256_cmpeq_epi8(folded, _mm256_shuffle_epi8(first, low));
    if constexpr (Tables.has_second) {
        const __m256i second = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(Tables.second.data())));
        in = _mm256_or_si256(in, _mm256_cmpeq_epi8(folded, _mm256_shuffle_epi8(second, low)));
    }
    return in;
}

// Examines every start below the returned one (0 when the payload is too short for a block).
__attribute__((target("avx2"))) std::size_t scan_blocks_avx2(const char* bytes, std::size_t size,
                                                             std::uint32_t& found) {
    const __m256i fold = _mm256_set1_epi8(0x20);
    const __m256i low_bits = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    // Block i tests the starts i - 1 to i + 30 through the bytes i to i + 32.
    for (; i + 33 <= size; i += 32) {
        const __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), fold);
        const __m256i y = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 1)), fold);
        const __m256i both = _mm256_and_si256(letters_in<kSecondLetters>(x, _mm256_and_si256(x, low_bits)),
                                              letters_in<kThirdLetters>(y, _mm256_and_si256(y, low_bits)));
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(both));
        if (i == 0) mask &= ~std::uint32_t{1};  // start -1
        while (mask != 0) {
            const auto k = static_cast<std::size_t>(std::countr_zero(mask));
            mask &= mask - 1;
            match_at(bytes, size, i + k - 1, found);
        }
    }
    return i == 0 ? 0 : i - 1;
}
#endif

}  // namespace

std::optional<std::string_view> find_mining_keyword(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    // Lossy UTF-8 decoding keeps every ASCII byte as it is, so searching the raw bytes finds
    // exactly the ASCII keywords the decoded text holds. One pass over the payload notes every
    // keyword present, ASCII case ignored (the keywords are lower case); the answer is the first
    // of them in list order, as a search keyword by keyword would give.
    const auto* bytes = reinterpret_cast<const char*>(payload.data());
    const std::size_t size = payload.size();
    std::uint32_t found = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
        const std::size_t examined = scan_blocks_avx2(bytes, size, found);
        if (examined > 0) {
            scan_each_start(bytes, size, examined, found);
            if (found == 0) return std::nullopt;
            return kMiningKeywords[static_cast<std::size_t>(std::countr_zero(found))];
        }
    }
#endif
    // Every keyword has three letters or more, so one that starts at byte i holds the pair at i
    // and the pair at i + 1, one of them at an even offset: reading the pairs at even offsets
    // alone finds every place worth a closer look.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const unsigned pair = unsigned{static_cast<unsigned char>(bytes[i])} << 8 |
                              static_cast<unsigned char>(bytes[i + 1]);
        if (has_pair(kFirstPairBits, pair)) match_at(bytes, size, i, found);
        if (i > 0 && has_pair(kSecondPairBits, pair)) match_at(bytes, size, i - 1, found);
    }
    if (found == 0) return std::nullopt;
    return kMiningKeywords[static_cast<std::size_t>(std::countr_zero(found))];
}

namespace {

constexpr std::array<std::string_view, 9> kHttpMethods{"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool begins_http_message(std::string_view text) noexcept {
    if (text.starts_with("HTTP/")) return true;
    return std::any_of(kHttpMethods.begin(), kHttpMethods.end(), [&](std::string_view method) {
        return text.size() > method.size() && text.starts_with(method) && text[method.size()] == ' ';
    });
}

}  // namespace

bool is_mining_text(std::span<const std::uint8_t> payload) noexcept {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const bool control = std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) {
        return (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F;
    });
    return !control && core::is_valid_utf8(text) && !begins_http_message(text);
}

std::optional<std::string_view> find_mining_vocabulary(std::span<const std::uint8_t> payload) {
    // The search comes first: it rejects nearly every payload faster than the text test would.
    const std::optional<std::string_view> keyword = find_mining_keyword(payload);
    if (!keyword || !is_mining_text(payload)) return std::nullopt;
    return keyword;
}

std::optional<DetectorHit> detect_cryptomining(MiningHits& hits, const PacketFields& packet, Instant now,
                                               MiningKeywordOnce* searched, const AlertDeduplicator* raised) {
    const std::optional<std::string_view> keyword = searched != nullptr ? searched->get()
                                                                        : find_mining_vocabulary(packet.payload);
    const bool mining_port = std::find(kMiningPorts.begin(), kMiningPorts.end(), packet.remote_port) !=
                             kMiningPorts.end();
    if (!keyword && !mining_port) return std::nullopt;

    // Rebuilt in place for every hit, so its texts keep their storage.
    thread_local MiningKey key;
    key.process.assign(packet.process_name);
    for (char& c : key.process) c = lower_ascii(c);
    key.port = packet.remote_port;
    if (packet.remote_ip.find(':') == std::string_view::npos) {
        key.v4 = packet.remote_v4;
        key.other_address.clear();
    } else {
        key.v4 = 0;
        key.other_address.assign(packet.remote_ip);
    }
    const std::size_t count = hits.hits.update(key, now, [&](std::vector<Instant>& times) {
        std::erase_if(times, [&](Instant t) { return age(now, t) > kMiningWindow; });
        times.push_back(now);
        return times.size();
    });

    if (!keyword && count < kMiningPortHits) return std::nullopt;
    // A miner's every packet passes once it has; the alert is raised once in the deduplication
    // window, and a dropped one leaves nothing to do.
    std::string dedupe_key = scratch_joined_key(std::string_view("cryptominer"), packet.process_name, packet.remote_ip,
                                                static_cast<std::uint64_t>(packet.remote_port));
    if (raised != nullptr && raised->drops(dedupe_key, now)) return std::nullopt;
    std::string evidence;
    if (keyword) {
        evidence = fmt::format("payload:{}", *keyword);
    } else {
        evidence = fmt::format("port:{}", packet.remote_port);
    }

    DetectorHit hit = hit_toward_remote(packet);
    hit.dedupe_key = std::move(dedupe_key);
    hit.category = models::ThreatCategory::Cryptomining;
    hit.severity = models::Severity::High;
    hit.message = fmt::format("Cryptomining suspect: {} -> {}:{} ({})", packet.process_name, packet.remote_ip,
                              packet.remote_port, evidence);
    return hit;
}

}  // namespace corvantide::capture::detectors
