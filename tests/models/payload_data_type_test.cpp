#include "models/payload_data_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvantide::models {
namespace {

TEST(PayloadDataType, EntropyClassBoundaries) {
    struct {
        float entropy;
        const char* text;
    } const cases[] = {
        {0.0F, "text/plain"},       {0.29F, "text/plain"},
        {0.3F, "structured"},       {0.59F, "structured"},
        {0.6F, "compressed"},       {0.79F, "compressed"},
        {0.8F, "encrypted/random"}, {1.0F, "encrypted/random"},
        {-1.0F, "text/plain"},      {std::numeric_limits<float>::quiet_NaN(), "encrypted/random"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_data_type_text(classify_payload(c.entropy)), c.text) << c.entropy;
}

TEST(PayloadDataType, EntropyOfPayloads) {
    std::vector<std::uint8_t> distinct17;
    for (int i = 0; i < 17; ++i) distinct17.push_back(static_cast<std::uint8_t>(i));

    for (std::size_t size = 0; size < 17; ++size) {
        EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(distinct17.begin(), distinct17.begin() + size)), 0.0F)
            << size;
    }
    EXPECT_NEAR(payload_entropy(distinct17), std::log2(17.0) / 8, 1e-6);
}

// A payload of one value must give exactly 0 (no sample is recorded for it) and one holding every
// byte value equally often exactly 1, on each counting path (short, frame-sized, past the term
// table, longer than any frame).
TEST(PayloadDataType, EntropyExtremesAreExact) {
    for (const std::size_t size : {17U, 100U, 255U, 256U, 2047U, 2048U, 9000U, 65535U, 70000U}) {
        EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(size, 'a')), 0.0F) << size;
    }
    for (const std::size_t rounds : {1U, 2U, 7U, 8U, 9U, 100U, 255U, 256U, 300U}) {
        std::vector<std::uint8_t> every_byte;
        for (std::size_t r = 0; r < rounds; ++r)
            for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>((i * 7 + r) & 0xFF));
        EXPECT_EQ(payload_entropy(every_byte), 1.0F) << rounds;
    }
}

// The exact entropy, from the same histogram in long double, bin by bin.
long double reference_entropy(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint64_t> counts(256);
    for (const std::uint8_t b : payload) ++counts[b];
    const auto n = static_cast<long double>(payload.size());
    long double h = 0;
    for (const std::uint64_t c : counts) {
        if (c == 0) continue;
        const long double p = static_cast<long double>(c) / n;
        h -= p * std::log2(p);
    }
    return h / 8;
}

// Within one float step of the exact value for every kind of payload and size, including skewed
// ones where a bin holds nearly all bytes (the single-precision bin-by-bin sum was off by up to
// 4e-6 there and on random payloads).
TEST(PayloadDataType, EntropyMatchesExactValue) {
    std::mt19937 rng(20240611);
    const auto random_bytes = [&](std::size_t size, unsigned modulo) {
        std::vector<std::uint8_t> out(size);
        for (auto& b : out) b = static_cast<std::uint8_t>(rng() % modulo);
        return out;
    };
    const auto skewed = [&](std::size_t size) {  // one value in ~97%, a few others
        std::vector<std::uint8_t> out(size, 0x20);
        for (auto& b : out)
            if (rng() % 32 == 0) b = static_cast<std::uint8_t>(rng() % 5);
        out[0] = 1;
        return out;
    };
    const auto text = [](std::size_t size) {
        const std::string line = "GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
        std::vector<std::uint8_t> out;
        while (out.size() < size) out.push_back(static_cast<std::uint8_t>(line[out.size() % line.size()]));
        return out;
    };
    const std::size_t sizes[] = {17, 18, 64, 255, 256, 517, 1200, 1400, 2047, 2048, 2049, 9000, 65535, 65536, 70000};
    for (const std::size_t size : sizes) {
        const std::vector<std::uint8_t> payloads[] = {random_bytes(size, 256), random_bytes(size, 200),
                                                      random_bytes(size, 3), skewed(size), text(size)};
        for (std::size_t k = 0; k < std::size(payloads); ++k) {
            const long double exact = reference_entropy(payloads[k]);
            EXPECT_NEAR(payload_entropy(payloads[k]), static_cast<double>(exact), 6e-8) << size << " kind " << k;
        }
    }
}

}  // namespace
}  // namespace corvantide::models
