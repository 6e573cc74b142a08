/*
 * Checks which server address the sync code takes from the environment and what a newly created
 * client holds. No request is sent: the tests look at returned values alone. The first test
 * changes a process-wide variable, so it saves the old value and puts it back at the end.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sync/sync_client.hpp"

namespace corvantide::sync {
namespace {

TEST(SyncClient, BaseUrlFromTheEnvironment) {
    const char* saved = std::getenv("VPS_URL");
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv and
    // unsetenv calls below.
    const std::string keep = saved ? saved : "";
    struct Case {
        std::optional<std::string> env;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::string(kDefaultSyncServer)},
        {"", ""},                                               // set but empty: taken as it is
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},         // the trailing slash stays
        {" padded ", " padded "},                               // no trimming
        {"http://\xff\xfe/", std::string(kDefaultSyncServer)},  // not UTF-8: as if unset
        {"http://h\xC3\xA9/", "http://h\xC3\xA9/"},
        {"\xC0\xAF", std::string(kDefaultSyncServer)},  // overlong form
    };
    for (const auto& c : cases) {
        c.env ? ::setenv("VPS_URL", c.env->c_str(), 1) : ::unsetenv("VPS_URL");
        EXPECT_EQ(sync_base_url_from_env(), c.expected) << (c.env ? *c.env : "<unset>");
    }
    // Unset again if it was unset before: setting it to an empty text would be another state, as
    // the cases above show.
    saved ? ::setenv("VPS_URL", keep.c_str(), 1) : ::unsetenv("VPS_URL");
    EXPECT_TRUE(kDefaultSyncServer.starts_with("https://"));
    EXPECT_FALSE(kDefaultSyncServer.ends_with("/"));
}

TEST(SyncClient, BuiltWithItsIdAndAThirtySecondClient) {
    auto client = SyncClient::create("http://127.0.0.1:9", "abc");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(client->client_id(), "abc");
    ASSERT_TRUE(client->http());
    EXPECT_EQ(client->http()->total_timeout(), std::chrono::seconds(30));
    EXPECT_NE(client->http()->share_handle(), nullptr);
}

}  // namespace
}  // namespace corvantide::sync
