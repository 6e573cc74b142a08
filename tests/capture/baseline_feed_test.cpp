#include "capture/baseline_feed.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/paths.hpp"

namespace corvantide::capture {
namespace {

TEST(BaselineFeed, ObservableDestinations) {
    for (const char* no : {"192.168.1.10", "10.1.2.3", "172.31.255.255", "169.254.1.1", "127.0.0.1", "224.0.0.251",
                           "255.255.255.255", "0.0.0.0", "::", "::1", "ff02::fb", "not an address", "8.8.8.8 "})
        EXPECT_FALSE(is_observable_destination(no)) << no;
    for (const char* yes : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "fe80::1", "fc00::1", "2001:db8::1", "172.15.0.1"})
        EXPECT_TRUE(is_observable_destination(yes)) << yes;
}

TEST(BaselineFeed, HashesReadEachPathOnce) {
    test::TempDir dir;
    const auto exe = (dir.path() / "tool").string();
    std::ofstream(exe) << "abc";
    ExecutableHashCache cache;
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(cache.hash(exe), abc);
    std::ofstream(exe) << "changed";
    EXPECT_EQ(cache.hash(exe), abc) << "a path's first hash is kept for the run";
    EXPECT_EQ(cache.files_read(), 1u);
    EXPECT_EQ(cache.hash(""), "");
    const auto missing = (dir.path() / "gone").string();
    EXPECT_EQ(cache.hash(missing), "path:" + missing);
    EXPECT_EQ(cache.files_read(), 2u);
}

TEST(BaselineFeed, LeadingCharactersKeepWholeCharacters) {
    EXPECT_EQ(leading_characters("0123456789abcdef", 12), "0123456789ab");
    EXPECT_EQ(leading_characters("short", 12), "short");
    EXPECT_EQ(leading_characters("path:/opt/\xc3\xa9t\xc3\xa9/x", 12), "path:/opt/\xc3\xa9t");
    EXPECT_EQ(leading_characters("path:/opt/a\xc3\xa9/x", 12), "path:/opt/a\xc3\xa9");
}

}  // namespace
}  // namespace corvantide::capture
