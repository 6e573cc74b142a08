/*
 * Runs http_send against a fake server and tests the status text, gzip and form-encoding helpers
 * beside it. Answers are registered by path, then the result is compared with them and with the
 * requests the server recorded. Any complete answer counts as a result, even a 503; an error means
 * that no whole body arrived within the limits.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/gzip_util.hpp"
#include "fakes/http_server.hpp"

namespace corvantide::platform {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

std::string gzip(std::string_view data) { return test::gzip_bytes(data); }

TEST(HttpClient, SendsHeadersAndBodyAndReturnsAnyStatus) {
    FakeHttpServer server;
    server.set("/ok", FakeResponse{.status = 200, .body = "hello", .headers = {{"X-Test", "1"}}});
    server.set("/gone", FakeResponse::with_status(503, "busy"));

    HttpRequest get{.url = server.url("/ok?a=1"), .headers = {{"User-Agent", "agent/1"}, {"Key", "k"}}};
    auto r = http_send(get);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    // Set as "X-Test" and asked for in lower case: header lookup ignores case.
    EXPECT_EQ(r->header("x-test"), "1");

    HttpRequest post{
        .method = "POST", .url = server.url("/gone"), .headers = {{"Content-Type", "text/plain"}}, .body = "payload"};
    r = http_send(post);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "busy");

    auto seen = server.requests();
    // An ASSERT, because the lines below index both entries, which are in the order sent.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/ok");
    EXPECT_EQ(seen[0].query, "a=1");
    EXPECT_EQ(seen[0].header("user-agent"), "agent/1");
    EXPECT_EQ(seen[0].header("Key"), "k");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "payload");
}

TEST(HttpClient, RefusesOversizedTruncatedAndSlowAnswers) {
    FakeHttpServer server;
    server.set("/big", FakeResponse::ok(std::string(5000, 'x')));
    server.set("/cut",
               FakeResponse{.body = std::string(1000, 'y'), .mode = FakeResponse::Mode::Truncated, .truncate_at = 100});
    server.set("/slow", FakeResponse{.body = "late", .delay = std::chrono::milliseconds(3000)});

    // The size limit is inclusive: the 5000-byte body fails against 4096 but passes with a limit
    // of exactly 5000.
    auto big = http_send({.url = server.url("/big"), .max_body_bytes = 4096});
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("exceeds 4096 bytes"), std::string::npos) << big.error().message();
    EXPECT_TRUE(http_send({.url = server.url("/big"), .max_body_bytes = 5000}));

    // A body cut after 100 of its 1000 bytes is an error, not a short success.
    EXPECT_FALSE(http_send({.url = server.url("/cut")}));
    EXPECT_FALSE(http_send({.url = server.url("/slow"), .timeout = std::chrono::milliseconds(200)}));
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
    std::string url;
    {
        // The server lives only for this block, so the address is a real one on which nothing
        // listens any more by the time of the request.
        FakeHttpServer server;
        url = server.url("/x");
    }
    auto r = http_send({.url = url, .timeout = std::chrono::milliseconds(2000)});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(url), std::string::npos);
}

TEST(HttpStatusText, NamesKnownAndUnknownCodes) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(Gunzip, DecodesWholeDataAndRefusesTruncatedCorruptOrOversized) {
    const std::string plain(100000, 'a');
    const std::string packed = gzip(plain);
    auto ok = gunzip(packed, plain.size());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, plain);
    EXPECT_FALSE(gunzip(packed.substr(0, packed.size() / 2), 1 << 20));
    // A gzip trailer is 8 bytes, a checksum and then the length. Dropping 4 leaves all the
    // compressed data and the checksum, so decoding every byte of content is not enough to pass.
    EXPECT_FALSE(gunzip(packed.substr(0, packed.size() - 4), 1 << 20));  // trailer cut
    EXPECT_FALSE(gunzip("not gzip at all", 1 << 20));
    EXPECT_FALSE(gunzip("", 1 << 20));
    // One byte under the real size is refused, while the exact size passed above.
    EXPECT_FALSE(gunzip(packed, plain.size() - 1));
}

TEST(FormUrlencode, EncodesReservedCharacters) {
    // A space becomes '+', and é is escaped as its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(form_urlencode("a b&c=d,e/é"), "a+b%26c%3Dd%2Ce%2F%C3%A9");
    EXPECT_EQ(form_urlencode("1.2.3.4"), "1.2.3.4");
}

}  // namespace
}  // namespace corvantide::platform
