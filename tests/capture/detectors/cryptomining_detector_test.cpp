#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/detectors/cryptomining_detector.hpp"
#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/exfiltration_detector.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::Severity;
using models::ThreatCategory;
using testing::at;
using testing::TestPacket;

std::optional<DetectorHit> mine(MiningHits& hits, std::uint16_t port, std::string_view body, double time,
                                std::string process = "xmrig.exe") {
    auto p = TestPacket::outbound("192.168.1.10", 50000, "198.51.100.99", port).owner(std::move(process), 5).text(body);
    return detect_cryptomining(hits, p.fields(), at(time));
}

// One packet checked twice with one keyword search, and with the deduplication passed in, gives
// the hits of two separate checks where the deduplication would raise them and none where it
// would drop them; the port hits count either way.
TEST(Cryptomining, OneSearchPerPacketAndNoHitDeduplicationWouldDrop) {
    struct Case {
        const char* label;
        std::uint16_t port;
        std::string body;
        double t;
        bool raised;  // by the first check of the packet
    };
    const std::vector<Case> cases = {
        {"keyword", 443, "mining.subscribe", 0, true},
        {"keyword again", 443, "stratum", 1, false},
        {"pool port, hits 1-2", 3333, "", 2, false},
        {"pool port, hits 3-4", 3333, "", 3, false},
        {"pool port, hit 5 raises", 3333, "", 4, true},
        {"pool port, dropped", 3333, "", 5, false},
        {"keyword after the window", 443, "stratum", 200, true},
    };
    MiningHits with, alone;
    AlertDeduplicator raised;
    for (const auto& c : cases) {
        auto p =
            TestPacket::outbound("192.168.1.10", 50000, "198.51.100.99", c.port).owner("xmrig.exe", 5).text(c.body);
        const auto fields = p.fields();
        MiningKeywordOnce keyword(fields.payload);
        for (int check = 0; check < 2; ++check) {
            const auto a = detect_cryptomining(with, fields, at(c.t), &keyword, &raised);
            const auto b = detect_cryptomining(alone, fields, at(c.t));
            const bool expect = check == 0 && c.raised;
            ASSERT_EQ(a.has_value(), expect) << c.label << " check " << check;
            if (!a) continue;
            ASSERT_TRUE(b) << c.label;
            EXPECT_EQ(*a, *b) << c.label;
            EXPECT_TRUE(raised.admit(a->dedupe_key, at(c.t))) << c.label;
        }
    }
}

TEST(Cryptomining, KeywordAlertsAtOnce) {
    MiningHits hits;
    auto hit = mine(hits, 443, R"({"method":"mining.subscribe","params":["STRATUM"]})", 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Cryptomining suspect: xmrig.exe -> 198.51.100.99:443 (payload:stratum)");
    EXPECT_EQ(hit->dedupe_key, "cryptominer|xmrig.exe|198.51.100.99|443");
    EXPECT_EQ(hit->severity, Severity::High);
    EXPECT_EQ(hit->category, ThreatCategory::Cryptomining);
    EXPECT_EQ(mine(hits, 80, "worker=1 xmr", 1)->message,
              "Cryptomining suspect: xmrig.exe -> 198.51.100.99:80 (payload:xmr)");
    EXPECT_EQ(mine(hits, 3333, "mining", 2)->message,
              "Cryptomining suspect: xmrig.exe -> 198.51.100.99:3333 (payload:mining)");
    std::string invalid = "\xFF\xFEpo\xC3ol";  // "pool" broken by an invalid byte does not match
    EXPECT_FALSE(mine(hits, 443, invalid, 3));
}

// Only text names the pool protocol: a keyword met by chance in binary data (a download, TLS, SSH)
// or in a web request's path ("/debian/pool/...") is no evidence. Where the keyword search alone
// would have alerted on a whole keyword beside invalid bytes, the payload is not text and nothing is
// raised.
TEST(Cryptomining, KeywordsCountOnlyInTextThatIsNotHttp) {
    struct Case {
        const char* label;
        std::string body;
        bool alerts;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"stratum login line",
         R"({"id":1,"jsonrpc":"2.0","method":"login","params":{"login":"x","pass":"x","agent":"XMRig/6.21.0"}})"
         "\n",
         true},
        {"capitals", "STRATUM", true},
        {"tab, CR and LF are text", "a\tb\r\nmining\r\n", true},
        {"UTF-8 beyond ASCII", "caf\xC3\xA9 pool \xE2\x82\xAC", true},
        {"a method's name without its blank", "GETTING pool", true},
        {"keyword beside an invalid byte", "\xFFPOOL\xC3", false},
        {"keyword after a NUL", "xmr\0"s, false},
        {"keyword after another control byte", "\x16\x03\x01xmr", false},
        {"keyword beside DEL", "pool\x7F", false},
        {"apt-style request", "GET /debian/pool/main/c/curl/curl_7.88.1-10_amd64.deb HTTP/1.1\r\nHost: m\r\n\r\n",
         false},
        {"other request methods", "POST /mining HTTP/1.1\r\n", false},
        {"CONNECT", "CONNECT pool.example:443 HTTP/1.1\r\n", false},
        {"status line", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npool", false},
        {"SSH banner and key exchange", "SSH-2.0-OpenSSH_9.2\r\n\0\0\x05\xDCxmr"s, false},
    };
    for (const auto& c : cases) {
        MiningHits hits;
        EXPECT_EQ(mine(hits, 443, c.body, 0).has_value(), c.alerts) << c.label;
    }
}

// A payload that is not text still counts as a hit on a mining port, as any packet there does: the
// keyword rule is all that changes.
TEST(Cryptomining, BinaryPayloadOnMiningPortCountsAsPortHit) {
    MiningHits hits;
    const std::string binary("\x00\x01xmrstratum\xFF", 13);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(mine(hits, 3333, binary, i)) << i;
    auto hit = mine(hits, 3333, binary, 4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Cryptomining suspect: xmrig.exe -> 198.51.100.99:3333 (port:3333)");
}

// The keyword search reads the payload in blocks with a coarse filter first; whatever the
// payload's length and wherever a keyword sits (block edges, the last bytes, any case), it must
// name the keyword a plain lower-case substring search in list order names.
TEST(Cryptomining, KeywordSearchAgreesWithPlainSearch) {
    const auto plain = [](const std::vector<std::uint8_t>& payload) -> std::optional<std::string_view> {
        std::string text(payload.begin(), payload.end());
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (std::string_view keyword : kMiningKeywords) {
            if (text.find(keyword) != std::string::npos) return keyword;
        }
        return std::nullopt;
    };
    std::uint32_t x = 7;
    const auto next = [&] { return x = x * 1103515245U + 12345U, x >> 8; };
    // Bytes that fold onto keyword letters, and ones that differ from them only in bit 0x20.
    const std::string alphabet = "stratumingxmoepolhcwkSTRAUMINGXOEPLHCWK\x13\x14\x0d@`_ ";
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = round % 3 == 0 ? 1400 : next() % 100;
        std::vector<std::uint8_t> payload(size);
        const bool letters = round % 2 == 0;
        for (auto& b : payload) b = static_cast<std::uint8_t>(letters ? alphabet[next() % alphabet.size()] : next());
        const int planted = static_cast<int>(next() % 3);
        for (int k = 0; k < planted && size > 0; ++k) {
            std::string keyword(kMiningKeywords[next() % kMiningKeywords.size()]);
            for (char& c : keyword) {
                if (next() % 2) c = static_cast<char>(c - 'a' + 'A');
            }
            if (keyword.size() > size) continue;
            const std::size_t at_end = size - keyword.size();
            const std::size_t pos = next() % 4 == 0 ? at_end : next() % (at_end + 1);
            std::copy(keyword.begin(), keyword.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos));
        }
        ASSERT_EQ(find_mining_keyword(payload), plain(payload)) << "round " << round << ", size " << size;
    }
}

TEST(Cryptomining, PortHitsNeedFiveWithinWindow) {
    MiningHits hits;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(mine(hits, 3333, "", i * 10.0));
    auto hit = mine(hits, 3333, "", 40);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Cryptomining suspect: xmrig.exe -> 198.51.100.99:3333 (port:3333)");

    MiningHits spread;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(mine(spread, 3333, "", i * 100.0)) << i;  // 0..400 s
    EXPECT_FALSE(mine(spread, 3333, "", 410));                                         // 200, 300, 400, 410
    EXPECT_TRUE(mine(spread, 3333, "", 420));  // 200 is exactly 300 s old and still counts
}

TEST(Cryptomining, PortListAndCaseSharedKey) {
    struct Case {
        std::uint16_t port;
        bool mining;
    };
    for (const Case c :
         {Case{3338, false}, Case{18086, false}, Case{18089, true}, Case{20000, true}, Case{3032, true}}) {
        MiningHits hits;
        std::optional<DetectorHit> hit;
        for (int i = 0; i < 5; ++i) hit = mine(hits, c.port, "", i);
        EXPECT_EQ(hit.has_value(), c.mining) << c.port;
    }
    MiningHits empty;
    EXPECT_FALSE(mine(empty, 443, "", 0));
    EXPECT_EQ(empty.hits.size(), 0u);

    MiningHits shared;
    for (int i = 0; i < 4; ++i) mine(shared, 4444, "", i, i % 2 ? "Miner.exe" : "miner.exe");
    auto hit = mine(shared, 4444, "", 5, "MINER.EXE");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->dedupe_key, "cryptominer|MINER.EXE|198.51.100.99|4444");
    EXPECT_EQ(hit->process_name, "MINER.EXE");
}

}  // namespace
}  // namespace corvantide::capture::detectors
