/*
 * Four threads update one ShardedMap together; once they are joined, the quiet map is checked for
 * its size, its sum and the results of retain, insert and erase.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sharded_map.hpp"

namespace corvantide::core {
namespace {

TEST(ShardedMap, ConcurrentUpsertsAreNotLost) {
    ShardedMap<std::string, int> map(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map] {
            for (int i = 0; i < 1000; ++i) map.upsert("k" + std::to_string(i % 50), [](int& v) { ++v; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(map.size(), 50u);
    int total = 0;
    map.for_each([&](const std::string&, int v) { total += v; });
    EXPECT_EQ(total, 4000);
    // Each key is hit 1000 / 50 = 20 times by each of four threads, so every counter is exactly 80
    // and retain drops none.
    EXPECT_EQ(map.retain([](const std::string&, int& v) { return v >= 80; }), 0u);
    EXPECT_EQ(map.insert("k1", 5), std::optional<int>(80));
    EXPECT_EQ(map.erase("k1"), std::optional<int>(5));
    EXPECT_FALSE(map.contains("k1"));
}

}  // namespace
}  // namespace corvantide::core
