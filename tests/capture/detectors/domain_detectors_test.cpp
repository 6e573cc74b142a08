/*
 * Hand-built DNS queries check name extraction, and the entropy and suffix rules are checked both
 * directly and against slower reference versions. The fixture then sends whole packets through
 * analyze_dns_query, with in-memory fakes for the whitelist and the newly registered list, and
 * checks the hits that come out. Alert times live in the fixture, so within one test the order and
 * the instants of the queries affect later results. The last test runs the real whitelist
 * statement on an in-memory SQLite table.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/domain_detectors.hpp"
#include "db/domain_whitelist_query.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::Severity;
using models::ThreatCategory;
using testing::at;
using testing::TestPacket;

// Writes a 12-byte header (id, flags with recursion desired, question count high byte first, three
// zero counts) and then one question. The questions argument changes the count in the header, not
// what follows it, so 0 gives a message whose question is present but not announced. Labels are
// not checked: an empty list encodes the root, and a length above 255 would be cut to one byte.
std::vector<std::uint8_t> dns_query(const std::vector<std::string>& labels, std::uint16_t questions = 1) {
    std::vector<std::uint8_t> m{
        0x12, 0x34, 0x01, 0x00, static_cast<std::uint8_t>(questions >> 8), static_cast<std::uint8_t>(questions), 0, 0,
        0,    0,    0,    0};
    for (const auto& label : labels) {
        m.push_back(static_cast<std::uint8_t>(label.size()));
        m.insert(m.end(), label.begin(), label.end());
    }
    // The first zero ends the name; the rest is type 1 (A) and class 1 (IN), two bytes each.
    m.insert(m.end(), {0, 0, 1, 0, 1});
    return m;
}

// Empty parts are kept: "a.com." gives "a", "com" and "". dns_query writes that last part as a
// zero length byte, which already ends the name on the wire, so a trailing dot does not reach the
// extracted name.
std::vector<std::string> split(std::string_view name) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto dot = name.find('.', start);
        // With no dot left, the count is huge and substr clamps it to the rest of the name.
        out.emplace_back(name.substr(start, dot - start));
        // Must come before the step below: npos + 1 wraps to 0 and the loop would start over
        // without end.
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Matches whole normalized names, not suffixes as the SQL does. Entries in listed must already
// have the form whitelist_lookup_name returns, or they are not found.
class FakeWhitelist : public DomainWhitelist {
public:
    core::Result<bool> is_domain_whitelisted(std::string_view name) override {
        // Recorded before the failure check and before normalizing, so tests see the exact text
        // the analysis passed, even for lookups that fail.
        asked.emplace_back(name);
        if (fail) return core::fail("database is locked");
        return listed.contains(db::whitelist_lookup_name(name));
    }
    std::set<std::string> listed;
    std::vector<std::string> asked;
    bool fail = false;
};

// Compares exactly, case included, so a test also proves which spelling the analysis asks with.
class FakeNrd : public NewlyRegisteredDomains {
public:
    bool is_newly_registered(std::string_view name) const override { return names.contains(std::string(name)); }
    std::set<std::string> names;
};

TEST(DnsQueryName, ExtractionRules) {
    EXPECT_EQ(extract_dns_query_name(dns_query({"www", "Example", "com"})), "www.Example.com");
    EXPECT_FALSE(extract_dns_query_name(dns_query({"www", "example", "com"}, 0)));  // no question
    EXPECT_FALSE(extract_dns_query_name(dns_query({})));                            // the root
    EXPECT_FALSE(extract_dns_query_name(dns_query({"has space", "com"})));
    EXPECT_FALSE(extract_dns_query_name(dns_query({"caf\xC3\xA9", "com"})));

    // 31 labels pass and 32 fail. The names are 61 and 63 characters long, and the 67-character
    // name below passes, so it is the label count that decides here, not the length.
    std::vector<std::string> labels31(31, "a");
    EXPECT_TRUE(extract_dns_query_name(dns_query(labels31)));
    std::vector<std::string> labels32(32, "a");
    EXPECT_FALSE(extract_dns_query_name(dns_query(labels32)));

    // 63 bytes is the longest label DNS allows.
    EXPECT_TRUE(extract_dns_query_name(dns_query({std::string(63, 'a'), "com"})));
    // Byte 12 is the first length byte, right after the header; its top two bits mark a pointer.
    auto pointer = dns_query({"www"});
    pointer[12] = 0xC0;  // compression pointer in the question
    EXPECT_FALSE(extract_dns_query_name(pointer));

    // The cut leaves 21 bytes: the header, "www" with its length, then a length of 7 followed by
    // just four letters.
    auto truncated = dns_query({"www", "example", "com"});
    truncated.resize(12 + 1 + 3 + 1 + 4);  // ends inside "example"
    EXPECT_FALSE(extract_dns_query_name(truncated));
    auto no_end = dns_query({"abcdefgh"});
    no_end.resize(12 + 9);  // the label fits, the next length byte is missing
    EXPECT_FALSE(extract_dns_query_name(no_end));
    EXPECT_FALSE(extract_dns_query_name(std::vector<std::uint8_t>(12, 0)));  // shorter than 13
}

// The thresholds were tuned on the plain bin-by-bin sum: the value must stay the same to the bit,
// also for counts past the per-count cache and for bytes outside ASCII.
TEST(DomainShape, EntropyIsThePlainBinSum) {
    const auto plain = [](std::string_view text) {
        std::vector<std::size_t> counts(256);
        // The cast matters where char is signed: 0xff would otherwise become a negative index.
        for (char c : text) ++counts[static_cast<unsigned char>(c)];
        double h = 0.0;
        for (std::size_t count : counts) {
            // An empty bin would give 0 times minus infinity, which is NaN. Empty text has no
            // filled bin, so it skips the division by zero too and returns 0.
            if (count == 0) continue;
            const double p = static_cast<double>(count) / static_cast<double>(text.size());
            // Bins are added in byte order. Another order could round differently, and the tests
            // compare with EXPECT_EQ, not with a tolerance.
            h -= p * std::log2(p);
        }
        return h;
    };
    // The fifth text has counts of 70, 64, 1 and 2. The last builds its zero byte with a length,
    // because a plain literal would end there.
    const std::string cases[] = {"google",
                                 "x7f3k9q2m1zt8w",
                                 "cdn-assets",
                                 "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6",
                                 std::string(70, 'a') + std::string(64, 'b') + "cdd",
                                 "\xff\x01\x80zz\x01",
                                 std::string(1, '\0') + "~~~~"};
    for (const std::string& text : cases) EXPECT_EQ(shannon_entropy(text), plain(text)) << text;
    // A fixed seed and wrapping 32-bit arithmetic give the same texts on every run.
    std::uint32_t x = 3;
    for (int round = 0; round < 500; ++round) {
        std::string text(static_cast<std::size_t>(round % 70), '\0');
        // Odd rounds keep the top 8 bits, so any byte value can occur; even rounds keep the top 4,
        // so bytes lie in 0 to 15 and repeat often. Lengths run from 0 to 69.
        for (char& c : text) c = static_cast<char>((x = x * 1103515245U + 12345U) >> (round % 2 ? 24 : 28));
        ASSERT_EQ(shannon_entropy(text), plain(text)) << round;
    }
}

TEST(DomainShape, EntropyAndSuffixRules) {
    EXPECT_DOUBLE_EQ(shannon_entropy(""), 0.0);
    // Sixteen different letters have a share of 1/16 each, and 16 * (1/16) * 4 bits is 4.
    EXPECT_DOUBLE_EQ(shannon_entropy("abcdefghijklmnop"), 4.0);
    EXPECT_DOUBLE_EQ(shannon_entropy("aaaa"), 0.0);
    // Pins the size of the list: adding or removing an entry means changing this number too.
    EXPECT_EQ(TRUSTED_DOMAINS.size(), 131u);
    EXPECT_TRUE(matches_reserved_suffix("printer.local"));
    EXPECT_TRUE(matches_reserved_suffix("local"));
    EXPECT_TRUE(matches_reserved_suffix("4.3.2.1.in-addr.arpa"));
    EXPECT_FALSE(matches_reserved_suffix("locals.com"));
    EXPECT_TRUE(matches_trusted_domain("www.google.com"));
    EXPECT_TRUE(matches_trusted_domain("google.com"));
    EXPECT_FALSE(matches_trusted_domain("notgoogle.com"));
    EXPECT_TRUE(matches_suspicious_tld("a.tk"));
    // Unlike the reserved suffixes, where bare "local" matches, a suspicious ending needs a label
    // in front of it.
    EXPECT_FALSE(matches_suspicious_tld("tk"));
    EXPECT_TRUE(matches_suspicious_tld("a.xyz"));
    EXPECT_FALSE(matches_suspicious_tld("a.xyz.com"));
}

// Each test gets a fresh fixture, so quiet periods carry over between queries of one test but not
// between tests.
struct DomainFixture : ::testing::Test {
    // Sends the name through the wire format, so extraction runs as well and the case of the
    // letters is kept. Queries that leave time out share instant 0.
    DnsAnalysis query(std::string_view name, double time = 0.0, std::string process = "chrome.exe",
                      std::string resolver = "192.168.1.1") {
        auto packet =
            TestPacket::outbound("192.168.1.10", 53000, std::move(resolver), 53).udp().owner(std::move(process), 31);
        packet.payload = dns_query(split(name));
        // Clearing with_nrd passes a null list, which is how the analysis runs without one.
        return analyze_dns_query(times, packet.fields(), whitelist, with_nrd ? &nrd : nullptr, at(time));
    }
    DomainAlertTimes times;
    FakeWhitelist whitelist;
    FakeNrd nrd;
    bool with_nrd = true;
};

TEST_F(DomainFixture, ShapeThresholds) {
    struct Case {
        std::string_view name;
        std::optional<ThreatCategory> category;
        std::string_view message;
    };
    // Entropy is that of the label, not the whole name. Ten different letters give log2(10) =
    // 3.32, which is enough under .xyz but not under .com; eight give 3.0, which is too little
    // even there. The 48-character label holds each of 16 digits three times, so its entropy is
    // 4.00 as well.
    const Case cases[] = {
        {"abcdefghijklmnop.com", ThreatCategory::DgaDomain, "DGA domain: abcdefghijklmnop.com (entropy=4.00)"},
        {"abcdefghij.com", std::nullopt, ""},  // 3.32, ordinary top-level domain
        {"abcdefghij.xyz", ThreatCategory::DgaDomain, "Suspicious TLD + high entropy: abcdefghij.xyz (entropy=3.32)"},
        {"abcdefgh.xyz", std::nullopt, ""},   // 3.0
        {"abcdefghi.com", std::nullopt, ""},  // 9 bytes: too short for the DGA rule
        {"0123456789abcdef0123456789abcdef0123456789abcdef.t.example.net", ThreatCategory::DnsTunneling,
         "DNS tunneling: 0123456789abcdef0123456789abcdef0123456789abcdef.t.example.net (len=48, entropy=4.00)"},
        {"mail.abcdefghijklmnop.local", std::nullopt, ""},  // reserved suffix
        {"abcdefghijklmnop.google.com", std::nullopt, ""},  // trusted provider
        {"ABCDEFGHIJKLMNOP.com.", ThreatCategory::DgaDomain, "DGA domain: abcdefghijklmnop.com (entropy=4.00)"},
    };
    // The first and last cases report the same domain, so at one shared instant the first could
    // silence the last.
    double time = 0.0;
    for (const auto& c : cases) {
        time += 1000.0;  // outside every earlier case's quiet period
        auto result = query(c.name, time);
        // Checked first, so that an empty hit list means the rules passed the name and not that
        // extraction failed.
        ASSERT_TRUE(result.name) << c.name;
        if (!c.category) {
            EXPECT_TRUE(result.hits.empty()) << c.name << ": " << (result.hits.empty() ? "" : result.hits[0].message);
            continue;
        }
        ASSERT_EQ(result.hits.size(), 1u) << c.name;
        EXPECT_EQ(result.hits[0].category, *c.category);
        EXPECT_EQ(result.hits[0].message, c.message);
    }
}

TEST_F(DomainFixture, HitFieldsAndQuietPeriod) {
    // The same 48-character label as in the tunneling case, but without the "t" label after it:
    // here the key begins with "dga", not with tunneling.
    auto result = query("0123456789abcdef0123456789abcdef0123456789abcdef.example.net", 0.0);
    ASSERT_EQ(result.hits.size(), 1u);
    const DetectorHit& hit = result.hits[0];
    EXPECT_EQ(hit.dedupe_key, "dga|0123456789abcdef0123456789abcdef0123456789abcdef.example.net");
    EXPECT_EQ(hit.severity, Severity::High);
    EXPECT_EQ(hit.src_ip, "192.168.1.10");
    EXPECT_EQ(hit.dst_ip, "192.168.1.1");
    EXPECT_EQ(hit.dst_port, 53);
    EXPECT_EQ(hit.protocol, "UDP");
    // The packet itself carries the default 40 bytes; the hit does not take them over.
    EXPECT_EQ(hit.bytes, 0u);
    EXPECT_EQ(hit.indicator, "0123456789abcdef0123456789abcdef0123456789abcdef.example.net");

    // The alert at 10 starts the quiet period. The silenced query at 309.9 does not extend it, or
    // the one at 310 would be silent too; the alert at 310 starts a new one, which covers 311.
    EXPECT_TRUE(query("abcdefghijklmnop.com", 10).hits.size() == 1);
    EXPECT_TRUE(query("abcdefghijklmnop.com", 309.9).hits.empty());  // 299.9 s: still quiet
    EXPECT_EQ(query("abcdefghijklmnop.com", 310).hits.size(), 1u);   // 300 s: evaluated again
    EXPECT_TRUE(query("abcdefghijklmnop.com", 311).hits.empty());
}

TEST_F(DomainFixture, WhitelistStopsBothChecksAndErrorsCountAsNotListed) {
    // The name is on both lists and has a DGA shape, so without the whitelist it would raise two
    // hits.
    nrd.names = {"abcdefghijklmnop.com"};
    whitelist.listed = {"abcdefghijklmnop.com"};
    auto result = query("AbcdefghijklmnoP.com");
    EXPECT_TRUE(result.whitelisted);
    EXPECT_TRUE(result.hits.empty());
    // One lookup per query, with the name as it was sent; folding the case is left to the
    // whitelist.
    EXPECT_EQ(whitelist.asked, (std::vector<std::string>{"AbcdefghijklmnoP.com"}));

    // Both queries run at instant 0. Had the whitelisted one started a quiet period for this name,
    // the DGA hit below would be missing.
    whitelist.fail = true;
    result = query("abcdefghijklmnop.com");
    EXPECT_FALSE(result.whitelisted);
    ASSERT_EQ(result.hits.size(), 2u);
    EXPECT_EQ(result.hits[0].category, ThreatCategory::DgaDomain);
    EXPECT_EQ(result.hits[1].category, ThreatCategory::NewlyRegisteredDomain);
}

TEST_F(DomainFixture, NewlyRegisteredRunsForTrustedAndQuietNames) {
    // The first name falls under a trusted domain, which skips the shape checks but not this list.
    nrd.names = {"fresh.google.com", "Fresh-Shop.com"};
    auto result = query("fresh.google.com", 0, "chrome.exe");
    ASSERT_EQ(result.hits.size(), 1u);
    // The process is part of the key, so two programs asking for one new domain have separate
    // keys.
    EXPECT_EQ(result.hits[0].dedupe_key, "nrd|chrome.exe|fresh.google.com");
    EXPECT_EQ(result.hits[0].message, "Newly registered domain: fresh.google.com (<14j)");
    EXPECT_EQ(result.hits[0].severity, Severity::Medium);
    EXPECT_EQ(result.hits[0].category, ThreatCategory::NewlyRegisteredDomain);
    EXPECT_EQ(result.hits[0].dst_port, 53);

    // The list is asked with the name as extracted, case kept; shells and tools raise it to high.
    result = query("Fresh-Shop.com", 0, "powershell.exe");
    ASSERT_EQ(result.hits.size(), 1u);
    EXPECT_EQ(result.hits[0].severity, Severity::High);
    EXPECT_EQ(result.hits[0].indicator, "Fresh-Shop.com");
    // at(0) throws on an empty list, so a missing hit fails the test instead of reading past the
    // end.
    EXPECT_EQ(query("Fresh-Shop.com", 0, "certutil.exe").hits.at(0).severity, Severity::High);
    // Programs here carry no ".exe": the real bash and curl are a shell and a system tool.
    EXPECT_EQ(query("Fresh-Shop.com", 0, "bash").hits.at(0).severity, Severity::High);
    EXPECT_EQ(query("Fresh-Shop.com", 0, "curl").hits.at(0).severity, Severity::High);
    EXPECT_EQ(query("Fresh-Shop.com", 0, "firefox-esr").hits.at(0).severity, Severity::Medium);

    // With no list the name raises nothing: "fresh-shop" has an entropy of about 2.92, so the
    // shape rules have no hit of their own to add.
    with_nrd = false;
    EXPECT_TRUE(query("Fresh-Shop.com").hits.empty());
}

// The lookup statement against a real SQLite table: suffix match without label boundary, ASCII
// case folding, and "_" in a stored value matching any one character.
// The one-pass ending lookup must skip exactly the names the reserved-suffix and trusted-domain
// rules skip, and the entropy must be the plain 256-counter sum to the last bit.
TEST(DomainShape, FastPathsAgreeWithTheRules) {
    // Near misses matter most here: endings without a dot before them, doubled or leading dots,
    // and listed names followed by more labels.
    for (std::string_view name : {"",
                                  "example",
                                  "x.example",
                                  "fooexample",
                                  "a..example",
                                  ".example",
                                  "in-addr.arpa",
                                  "4.3.2.1.in-addr.arpa",
                                  "arpa",
                                  "xarpa",
                                  "home.arpa",
                                  "local",
                                  "printer.local",
                                  "localhost",
                                  "my.localhost",
                                  "www.google.com",
                                  "google.com",
                                  "notgoogle.com",
                                  "google.com.evil.net",
                                  "cdnjs.cloudflare.com",
                                  "xcdnjs.cloudflare.com",
                                  "teams.microsoft.com",
                                  "one.one.one.one",
                                  "dns.google",
                                  "x.dns.google",
                                  "fly.dev",
                                  "evil-fly.dev",
                                  "d1.cloudfront.net",
                                  "www.example.com",
                                  "abcdefghijklmnop.xyz",
                                  "corp",
                                  "a.corp",
                                  "acorp",
                                  "lan.x",
                                  "x.private",
                                  ".",
                                  "..local",
                                  "test",
                                  "contest",
                                  "my.test"}) {
        // Checks agreement alone; what the rules themselves should answer is pinned in
        // EntropyAndSuffixRules.
        EXPECT_EQ(skips_shape_checks(name), matches_reserved_suffix(name) || matches_trusted_domain(name)) << name;
    }
    for (std::string_view entry : TRUSTED_DOMAINS) {
        EXPECT_TRUE(skips_shape_checks(entry)) << entry;
        EXPECT_TRUE(skips_shape_checks(std::string("a.") + std::string(entry))) << entry;
        // Gluing a letter on usually breaks the match, but the result may still end in a shorter
        // listed name after a dot. The expected value therefore comes from the rules and is not
        // simply false.
        EXPECT_EQ(skips_shape_checks(std::string("a") + std::string(entry)),
                  matches_reserved_suffix(std::string("a") + std::string(entry)) ||
                      matches_trusted_domain(std::string("a") + std::string(entry)))
            << entry;
    }
}

TEST(DomainWhitelistQuery, SuffixAndWildcardSemantics) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The "_" row tests the wildcard, and the "ip" row tests that the statement filters on type.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE whitelist (type TEXT, value TEXT);"
                           "INSERT INTO whitelist VALUES ('domain','corp.example'),('domain','te_t.org'),"
                           "('ip','bad.net');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto listed = [&](std::string_view name) {
        sqlite3_stmt* stmt = nullptr;
        // The length is passed explicitly because a string_view need not end in a zero byte.
        EXPECT_EQ(sqlite3_prepare_v2(db, db::kIsDomainWhitelistedSql.data(),
                                     static_cast<int>(db::kIsDomainWhitelistedSql.size()), &stmt, nullptr),
                  SQLITE_OK);
        const std::string bound = db::whitelist_lookup_name(name);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text(stmt, 1, bound.c_str(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
        // One step is enough, since any row at all means the name is listed.
        const bool row = sqlite3_step(stmt) == SQLITE_ROW;
        // Finalized on each call, because sqlite3_close refuses to close a connection that still
        // has open statements.
        sqlite3_finalize(stmt);
        return row;
    };
    EXPECT_TRUE(listed("corp.example"));
    // Case and both trailing dots have to go before the stored ending can match.
    EXPECT_TRUE(listed("WWW.Corp.Example.."));
    EXPECT_TRUE(listed("evilcorp.example"));  // no label boundary
    EXPECT_TRUE(listed("a.test.org"));
    EXPECT_TRUE(listed("a.text.org"));  // "_" matches any one character
    // "_" stands for exactly one character: the last eight here are "eest.org", which does not fit
    // "te_t.org".
    EXPECT_FALSE(listed("a.teest.org"));
    EXPECT_FALSE(listed("bad.net"));  // address rows are not domain rows
    // The stored value has to be at the end of the name, not just somewhere in it.
    EXPECT_FALSE(listed("corp.example.com"));
    sqlite3_close(db);
}

}  // namespace
}  // namespace corvantide::capture::detectors
