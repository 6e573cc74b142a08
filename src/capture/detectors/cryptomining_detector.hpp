#pragma once

// Local processes talking to cryptocurrency mining pools: a payload naming mining vocabulary
// (pool protocol, coins, pool operators) alerts at once; traffic to a port mining pools use
// alerts after five hits within 300 s for one process, address and port.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::array<std::string_view, 12> kMiningKeywords{"stratum",   "mining",   "xmr",      "monero",
                                                                  "pool",      "nanopool", "minexmr",  "supportxmr",
                                                                  "ethermine", "nicehash", "hashrate", "worker"};
inline constexpr std::array<std::uint16_t, 22> kMiningPorts{3032,  3256,  3333,  3334,  3335,  3336,  3337,  4444,
                                                            5555,  7777,  8888,  9999,  14433, 14444, 18081, 18082,
                                                            18083, 18084, 18085, 18089, 18090, 20000};
inline constexpr Duration kMiningWindow = std::chrono::seconds(300);
inline constexpr std::size_t kMiningPortHits = 5;

// Lower-case process name, remote address and remote port.
struct MiningKey {
    std::string process;
    std::uint32_t v4 = 0;  // the remote address when it is IPv4
    std::uint16_t port = 0;
    std::string other_address;  // the remote address text when it is not IPv4
    friend bool operator==(const MiningKey&, const MiningKey&) = default;
};
struct MiningKeyHash {
    std::size_t operator()(const MiningKey& k) const noexcept;
};

struct MiningHits {
    BoundedMap<std::vector<Instant>, MiningKey, MiningKeyHash> hits{kMiningWindow};
};

// The first keyword of the list found in the payload, compared without regard to ASCII case.
std::optional<std::string_view> find_mining_keyword(std::span<const std::uint8_t> payload);

// Whether a payload is text that can speak the pool protocol: valid UTF-8, no control byte but tab,
// CR and LF, and not the start of an HTTP message (a request line's method and blank, or "HTTP/").
// Downloads, TLS and SSH carry the keywords' letters by chance, and web paths name "pool" on every
// package mirror.
bool is_mining_text(std::span<const std::uint8_t> payload) noexcept;

// The keyword that names mining vocabulary in the payload: the first keyword found, when the
// payload is such text.
std::optional<std::string_view> find_mining_vocabulary(std::span<const std::uint8_t> payload);

// The keyword search of one packet's payload, made at most once however many checks of the
// packet ask for it: the analysis checks some packets twice.
class MiningKeywordOnce {
public:
    explicit MiningKeywordOnce(std::span<const std::uint8_t> payload) : payload_(payload) {}
    std::optional<std::string_view> get() {
        if (!searched_) {
            keyword_ = find_mining_vocabulary(payload_);
            searched_ = true;
        }
        return keyword_;
    }

private:
    std::span<const std::uint8_t> payload_;
    std::optional<std::string_view> keyword_;
    bool searched_ = false;
};

// `keyword`, when given, is the search of this packet's payload. With `raised` (the behavioural
// alerts' deduplication), none where it would drop the alert.
std::optional<DetectorHit> detect_cryptomining(MiningHits& hits, const PacketFields& packet, Instant now,
                                               MiningKeywordOnce* keyword = nullptr,
                                               const AlertDeduplicator* raised = nullptr);

}  // namespace corvantide::capture::detectors
