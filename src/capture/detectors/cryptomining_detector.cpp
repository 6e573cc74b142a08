#include "capture/detectors/cryptomining_detector.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include <fmt/format.h>

#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

namespace {

static_assert(MINING_KEYWORDS.size() <= 32);

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// For each byte value, the keywords whose first letter it is in either case.
constexpr std::array<std::uint32_t, 256> first_letter_masks() {
    std::array<std::uint32_t, 256> masks{};
    for (std::size_t k = 0; k < MINING_KEYWORDS.size(); ++k) {
        const auto first = static_cast<unsigned char>(MINING_KEYWORDS[k][0]);
        masks[first] |= std::uint32_t{1} << k;
        if (first >= 'a' && first <= 'z') masks[first - 'a' + 'A'] |= std::uint32_t{1} << k;
    }
    return masks;
}
constexpr std::array<std::uint32_t, 256> FIRST_LETTER_MASKS = first_letter_masks();

constexpr bool keywords_have_three_letters() {
    for (const auto keyword : MINING_KEYWORDS)
        if (keyword.size() < 3) return false;
    return true;
}
static_assert(keywords_have_three_letters());

constexpr unsigned upper_ascii(unsigned c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// One bit per pair of bytes (first << 8 | second) that holds letters `at` and `at + 1` of some
// keyword in any ASCII case.
constexpr std::array<std::uint64_t, 1024> pair_bits(std::size_t at) {
    std::array<std::uint64_t, 1024> bits{};
    for (const auto keyword : MINING_KEYWORDS) {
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
constexpr std::array<std::uint64_t, 1024> FIRST_PAIR_BITS = pair_bits(0);
constexpr std::array<std::uint64_t, 1024> SECOND_PAIR_BITS = pair_bits(1);

bool has_pair(const std::array<std::uint64_t, 1024>& bits, unsigned pair) {
    return (bits[pair >> 6] >> (pair & 63) & 1U) != 0;
}

// Notes in `found` every keyword that starts at byte `i`.
void match_at(const char* bytes, std::size_t size, std::size_t i, std::uint32_t& found) {
    std::uint32_t candidates = FIRST_LETTER_MASKS[static_cast<unsigned char>(bytes[i])] & ~found;
    while (candidates != 0) {
        const int k = std::countr_zero(candidates);
        candidates &= candidates - 1;
        const std::string_view keyword = MINING_KEYWORDS[static_cast<std::size_t>(k)];
        if (keyword.size() > size - i) continue;
        std::size_t j = 1;
        while (j < keyword.size() && lower_ascii(bytes[i + j]) == keyword[j]) ++j;
        if (j == keyword.size()) found |= std::uint32_t{1} << k;
    }
}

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
    // Every keyword has three letters or more, so one that starts at byte i holds the pair at i
    // and the pair at i + 1, one of them at an even offset: reading the pairs at even offsets
    // alone finds every place worth a closer look, and random or binary payloads almost never
    // offer one, so the scan seldom leaves its straight path.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const unsigned pair = unsigned{static_cast<unsigned char>(bytes[i])} << 8 | static_cast<unsigned char>(bytes[i + 1]);
        if (has_pair(FIRST_PAIR_BITS, pair)) match_at(bytes, size, i, found);
        if (i > 0 && has_pair(SECOND_PAIR_BITS, pair)) match_at(bytes, size, i - 1, found);
    }
    if (found == 0) return std::nullopt;
    return MINING_KEYWORDS[static_cast<std::size_t>(std::countr_zero(found))];
}

std::optional<DetectorHit> detect_cryptomining(MiningHits& hits, const PacketFields& packet, Instant now) {
    const std::optional<std::string_view> keyword = find_mining_keyword(packet.payload);
    const bool mining_port =
        std::find(MINING_PORTS.begin(), MINING_PORTS.end(), packet.remote_port) != MINING_PORTS.end();
    if (!keyword && !mining_port) return std::nullopt;

    const std::string key = fmt::format("{}|{}|{}", ascii_lower(packet.process_name), packet.remote_ip, packet.remote_port);
    const std::size_t count = hits.hits.update(key, now, [&](std::vector<Instant>& times) {
        std::erase_if(times, [&](Instant t) { return age(now, t) > MINING_WINDOW; });
        times.push_back(now);
        return times.size();
    });

    std::string evidence;
    if (keyword) {
        evidence = fmt::format("payload:{}", *keyword);
    } else {
        if (count < MINING_PORT_HITS) return std::nullopt;
        evidence = fmt::format("port:{}", packet.remote_port);
    }

    DetectorHit hit = hit_toward_remote(packet);
    hit.dedupe_key = fmt::format("cryptominer|{}|{}|{}", packet.process_name, packet.remote_ip, packet.remote_port);
    hit.category = models::ThreatCategory::Cryptomining;
    hit.severity = models::Severity::High;
    hit.message = fmt::format("Cryptomining suspect: {} -> {}:{} ({})", packet.process_name, packet.remote_ip,
                              packet.remote_port, evidence);
    return hit;
}

}  // namespace corvantide::capture::detectors
