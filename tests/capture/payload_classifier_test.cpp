#include "capture/payload_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

    EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(16, 0)), 0.0F);
    EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(distinct17.begin(), distinct17.begin() + 16)), 0.0F);
    EXPECT_NEAR(payload_entropy(distinct17), std::log2(17.0) / 8, 1e-6);
    EXPECT_EQ(payload_entropy(std::vector<std::uint8_t>(100, 'a')), 0.0F);
    EXPECT_NEAR(payload_entropy(every_byte), 1.0F, 1e-6);
    EXPECT_EQ(payload_entropy({}), 0.0F);
}

}  // namespace
}  // namespace corvantide::capture
