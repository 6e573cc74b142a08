/*
 * Keeps two IPv4 range tables, one for countries and one for ASNs, and answers address lookups by
 * binary search. Loading refreshes both CSV files on disk, reads them back, parses each in full
 * and hands the vectors to the constructor, whose sort the search depends on. The download step
 * reports trouble only in the log, so a failed refresh still lets an older file be parsed. Either
 * table may stay empty without affecting the other.
 */
#include "threat_intel/ipdb.hpp"

#include <algorithm>
#include <charconv>

#include "core/blocking_pool.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "platform/http_client.hpp"
#include "core/files.hpp"
#include "threat_intel/files.hpp"
#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel::ipdb";
constexpr std::chrono::seconds kMaxAge{604'800};
constexpr std::chrono::seconds kTimeout{60};
// 256 × 2^20 = 268,435,456 bytes, which still fits the 32-bit unsigned type the shift is done in.
constexpr std::size_t kMaxCsvBytes = 256u << 20;

// Calls `f(line)` for every line; lines end at "\n", one "\r" before it is dropped.
template <class F>
bool for_each_line_until(std::string_view text, F&& f) {
    // A final "\n" adds no empty line: "a\n" gives one call, while "a\n\nb" gives three, the
    // middle one empty.
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return false;
        // Without a newline, `substr(0, npos)` has already taken the rest. Leaving here matters
        // because `npos + 1` wraps to 0, which would remove nothing and repeat the last line for
        // ever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return true;
}

// Looks at the untrimmed line, so one made only of spaces is not skipped; it has no comma and
// therefore fails the table.
bool skipped(std::string_view raw) { return raw.empty() || raw.front() == '#'; }

// Accepts a whole decimal number that fits 32 bits. The plus sign is removed by hand because
// `from_chars` does not take one: "+64500" gives 64500.
std::optional<std::uint32_t> parse_asn_number(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The pointer test refuses trailing text such as "12x", where conversion stops at the x; the
    // error code covers missing digits and overflow, for example 4294967296.
    if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// Needs `ranges` sorted by start and free of overlaps, since a single candidate is tested. The
// pointer returned aims into the vector.
template <class Range>
const Range* find_range(const std::vector<Range>& ranges, std::uint32_t n) {
    if (ranges.empty()) return nullptr;
    // Finds the first range starting after `n`, so the one before it has the greatest start not
    // above `n`. With starts 10, 20 and 30 and n = 25 this stops at 30, and the candidate is the
    // range starting at 20.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), n,
                               [](std::uint32_t v, const Range& r) { return v < r.start; });
    // Every range starts after `n`; stepping back from the first element would be undefined.
    if (it == ranges.begin()) return nullptr;
    const Range& r = *std::prev(it);
    // The end test handles gaps: with ranges 10-15 and 20-29, n = 17 selects the first and is
    // refused because 17 > 15.
    return r.start <= n && n <= r.end ? &r : nullptr;
}

}  // namespace

// Columns are start, end and code; the code may be missing and further columns are ignored.
std::optional<std::vector<CountryRange>> parse_country_csv(std::string_view text) {
    std::vector<CountryRange> out;
    const bool ok = for_each_line_until(text, [&](std::string_view raw) {
        if (skipped(raw)) return true;
        const auto c1 = raw.find(',');
        if (c1 == std::string_view::npos) return false;
        const auto rest = raw.substr(c1 + 1);
        const auto c2 = rest.find(',');
        const auto start = parse_ipv4(trim_unicode_space(raw.substr(0, c1)));
        const auto end = parse_ipv4(trim_unicode_space(rest.substr(0, c2)));
        if (!start || !end) return false;
        std::string_view code;
        // A line with two columns is still stored, with an empty code.
        if (c2 != std::string_view::npos) {
            code = rest.substr(c2 + 1);
            code = code.substr(0, code.find(','));
        }
        out.push_back({std::string(trim_unicode_space(code)), *start, *end});
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

// Columns are start, end, number and owner. The second comma is required, the third is not; all
// three offsets count from `raw`.
std::optional<std::vector<AsnRange>> parse_asn_csv(std::string_view text) {
    std::vector<AsnRange> out;
    const bool ok = for_each_line_until(text, [&](std::string_view raw) {
        if (skipped(raw)) return true;
        const auto c1 = raw.find(',');
        if (c1 == std::string_view::npos) return false;
        const auto c2 = raw.find(',', c1 + 1);
        if (c2 == std::string_view::npos) return false;
        const auto c3 = raw.find(',', c2 + 1);
        const auto start = parse_ipv4(trim_unicode_space(raw.substr(0, c1)));
        const auto end = parse_ipv4(trim_unicode_space(raw.substr(c1 + 1, c2 - c1 - 1)));
        const auto asn = parse_asn_number(trim_unicode_space(
            raw.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1)));
        if (!start || !end || !asn) return false;
        std::string_view org;
        if (c3 != std::string_view::npos) {
            // Takes everything after the third comma, so an owner such as "Example, Inc" keeps its
            // own comma. Quotes are then stripped from both ends only.
            org = trim_unicode_space(raw.substr(c3 + 1));
            while (!org.empty() && org.front() == '"') org.remove_prefix(1);
            while (!org.empty() && org.back() == '"') org.remove_suffix(1);
        }
        out.push_back({std::string(org), *start, *end, *asn});
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

IpDb::IpDb(std::vector<CountryRange> countries, std::vector<AsnRange> asns)
    : countries_(std::move(countries)), asns_(std::move(asns)) {
    // Among equal starts the file order is kept, and the search then picks the last of them.
    std::stable_sort(countries_.begin(), countries_.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    std::stable_sort(asns_.begin(), asns_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

// A range stored without a code yields an empty string, which differs from no result.
std::optional<std::string> IpDb::find_country(std::uint32_t ip) const {
    if (const auto* r = find_range(countries_, ip)) return r->country;
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::string>> IpDb::find_asn(std::uint32_t ip) const {
    if (const auto* r = find_range(asns_, ip)) return std::pair{r->asn, r->org};
    return std::nullopt;
}

// The strings are taken by value so that the coroutine frame owns them across each suspension.
boost::asio::awaitable<void> ipdb_download_csv(core::BlockingPool& pool, std::string path, std::string url) {
    if (core::is_fresh(path, kMaxAge)) co_return;
    CVT_INFO(kTarget, "IpDb: téléchargement {} -> {}", url, path);
    platform::HttpRequest request{.url = url, .timeout = kTimeout, .max_body_bytes = kMaxCsvBytes};
    auto response = co_await platform::http_send_async(pool, std::move(request));
    if (!response) {
        CVT_WARN(kTarget, "IpDb: téléchargement échoué ({}): {}", url, response.error().message());
        co_return;
    }
    // Returning before the save keeps the body of an error response from replacing the copy on
    // disk.
    if (response->status >= 400 && response->status <= 599) {
        CVT_WARN(kTarget, "IpDb: téléchargement échoué ({}): HTTP status {}", url,
                 platform::http_status_text(response->status));
        co_return;
    }
    auto written = co_await save_download_async(pool, path, std::move(response->body));
    if (!written) CVT_WARN(kTarget, "IpDb: téléchargement échoué ({}): {}", url, written.error().message());
}

boost::asio::awaitable<std::optional<IpDb>> IpDb::load(core::BlockingPool& pool, std::string dir, IpDbUrls urls) {
    const std::string country_path = join_path(dir, kIpDbCountryFile);
    const std::string asn_path = join_path(dir, kIpDbAsnFile);
    // No result comes back from either refresh, so the reads below try whatever file is present.
    co_await ipdb_download_csv(pool, country_path, urls.country);
    co_await ipdb_download_csv(pool, asn_path, urls.asn);

    std::vector<CountryRange> countries;
    // An unreadable file, invalid UTF-8 or a refused parse all leave the vector empty. The parsed
    // ranges own their strings, so the text can be dropped after this block.
    if (auto text = co_await core::read_file_async(pool, country_path); text && core::is_valid_utf8(*text)) {
        if (auto parsed = parse_country_csv(*text)) {
            countries = std::move(*parsed);
            CVT_DEBUG(kTarget, "IpDb: {} ranges pays chargées depuis {}", countries.size(), country_path);
        }
    }
    std::vector<AsnRange> asns;
    if (auto text = co_await core::read_file_async(pool, asn_path); text && core::is_valid_utf8(*text)) {
        if (auto parsed = parse_asn_csv(*text)) {
            asns = std::move(*parsed);
            CVT_DEBUG(kTarget, "IpDb: {} ranges ASN chargées depuis {}", asns.size(), asn_path);
        }
    }
    if (countries.empty() && asns.empty()) {
        CVT_WARN(kTarget, "IpDb: aucun CSV chargé (ni country ni ASN), fallback GeoIP indisponible");
        co_return std::nullopt;
    }
    // The sizes are logged before the vectors are moved from.
    CVT_INFO(kTarget, "IpDb: fallback GeoIP chargé ({} ranges pays, {} ranges ASN)", countries.size(), asns.size());
    co_return IpDb(std::move(countries), std::move(asns));
}

}  // namespace corvantide::threat_intel
