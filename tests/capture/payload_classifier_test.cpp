/*
 * Pins the two steps from payload bytes to a data type: payload_entropy gives a value scaled from
 * 0 to 1, and classify_payload turns such a value into one of four classes. The steps are tested
 * apart, with chosen entropies for the class limits and built payloads for the measure, whose
 * results are then held to the last bit.
 */
#include "capture/payload_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvantide::capture {
namespace {

TEST(PayloadClassifier, EntropyClassBoundaries) {
    struct {
        float entropy;
        const char* text;
    } const cases[] = {
        {0.0F, "text/plain"},       {0.29F, "text/plain"},      {0.3F, "structured"},
        {0.59F, "structured"},      {0.6F, "compressed"},       {0.79F, "compressed"},
        {0.8F, "encrypted/random"}, {1.0F, "encrypted/random"}, {-1.0F, "text/plain"},
        {std::numeric_limits<float>::quiet_NaN(), "encrypted/random"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_data_type_text(classify_payload(c.entropy)), c.text) << c.entropy;
}

TEST(PayloadClassifier, EntropyOfPayloads) {
    std::vector<std::uint8_t> distinct17;
    for (int i = 0; i < 17; ++i) distinct17.push_back(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> every_byte;
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>(i));

    // Sixteen bytes give zero even when they are distinct, where the plain formula would give 4
    // bits / 8 = 0.5. One byte more brings log2(17) / 8, about 0.51.
    EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(16, 0)), 0.0F);
    EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(distinct17.begin(), distinct17.begin() + 16)), 0.0F);
    EXPECT_NEAR(payload_entropy(distinct17), std::log2(17.0) / 8, 1e-6);
    EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(100, 'a')), 0.0F);
    EXPECT_NEAR(payload_entropy(every_byte), 1.0F, 1e-6);
    EXPECT_EQ(payload_entropy({}), 0.0F);
}

// The stored samples feed averages that other agents compare, so the value must not move by a
// single bit when the counting changes: these are the results of the plain bin-by-bin sum.
TEST(PayloadClassifier, EntropyValuesAreExact) {
    // Unsigned overflow wraps by definition, so a seed gives the same bytes on every platform. A
    // modulo above 256 would let the cast fold different values together.
    const auto lcg = [](std::size_t size, std::uint32_t seed, std::uint32_t modulo) {
        std::vector<std::uint8_t> out;
        std::uint32_t x = seed;
        for (std::size_t i = 0; i < size; ++i) {
            x = x * 1103515245U + 12345U;
            out.push_back(static_cast<std::uint8_t>((x >> 16) % modulo));
        }
        return out;
    };
    std::vector<std::uint8_t> distinct17;
    for (int i = 0; i < 17; ++i) distinct17.push_back(static_cast<std::uint8_t>(i));
    const std::string http = "GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
    std::vector<std::uint8_t> skewed;
    for (int i = 0; i < 300; ++i) skewed.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : i % 3));

    struct {
        const char* name;
        std::vector<std::uint8_t> payload;
        float expected;
    } const cases[] = {
        {"17 distinct", distinct17, 0x1.0598fcp-1F},
        {"http request", {http.begin(), http.end()}, 0x1.261368p-1F},
        {"random 1400", lcg(1400, 12345, 256), 0x1.f952cp-1F},
        {"skewed 300", skewed, 0x1.f35efep-3F},
        {"200 values, 70000 bytes", lcg(70000, 7, 200), 0x1.e910cep-1F},
    };
    // Compared for equality, not nearness: the expected values are hexadecimal floats, which spell
    // out the bits without decimal rounding.
    for (const auto& c : cases) EXPECT_EQ(payload_entropy(c.payload), c.expected) << c.name;
}

}  // namespace
}  // namespace corvantide::capture
