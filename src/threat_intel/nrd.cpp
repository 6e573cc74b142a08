/*
 * Holds a hash set of domain names read from a text list and tests names against it. Loading
 * refreshes the cached file, then reads and parses it on the blocking pool. A failed refresh is
 * only logged, so an older copy can still serve. Parsing and lookup apply the same ASCII
 * lower-casing, which must stay in step for names to compare equal.
 */
#include "threat_intel/nrd.hpp"

#include <chrono>

#include "core/blocking_pool.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "platform/http_client.hpp"
#include "core/files.hpp"
#include "threat_intel/files.hpp"
#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel::nrd";
constexpr std::chrono::seconds kFreshness{86'400};
constexpr std::chrono::seconds kTimeout{120};
// 512 × 2^20 = 536,870,912 bytes, within the 32-bit unsigned range of the shift.
constexpr std::size_t kMaxListBytes = 512u << 20;

// Changes only the bytes A to Z, so multi-byte UTF-8 sequences pass through intact.
void ascii_lower(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

boost::asio::awaitable<std::optional<NrdDb>> NrdDb::load(core::BlockingPool& pool, std::string dir, std::string url) {
    const std::string path = join_path(dir, kNrdFile);
    co_await ensure_fresh(pool, path, url);
    // The job borrows `path` from this coroutine's frame, which stays alive because the job is
    // awaited before the frame can end.
    const std::string* borrowed = &path;
    auto set = co_await pool.run([borrowed] { return read_list(*borrowed); });
    if (!set) co_return std::nullopt;
    // A readable file without a single usable name counts as no list.
    if (set->empty()) {
        CVT_WARN(kTarget, "NrdDb: liste NRD vide après parsing, fonctionnalité désactivée");
        co_return std::nullopt;
    }
    CVT_INFO(kTarget, "NrdDb: {} domaines <14j chargés", set->size());
    co_return NrdDb(std::move(*set));
}

boost::asio::awaitable<void> NrdDb::ensure_fresh(core::BlockingPool& pool, std::string path, std::string url) {
    if (core::is_fresh(path, kFreshness)) co_return;
    CVT_INFO(kTarget, "NrdDb: téléchargement {} -> {}", url, path);
    auto done = co_await download(pool, url, path);
    if (!done) CVT_WARN(kTarget, "NrdDb: téléchargement échoué ({}): {}", url, done.error().message());
}

// Passes transport, HTTP and save failures back as a status; `ensure_fresh` turns them into a log
// line.
boost::asio::awaitable<core::Status> NrdDb::download(core::BlockingPool& pool, std::string url, std::string path) {
    platform::HttpRequest request{.url = url, .timeout = kTimeout, .max_body_bytes = kMaxListBytes};
    auto response = co_await platform::http_send_async(pool, std::move(request));
    if (!response) co_return core::fail(response.error());
    if (response->status >= 400 && response->status <= 599) {
        co_return core::fail("HTTP status " + platform::http_status_text(response->status));
    }
    co_return co_await save_download_async(pool, path, std::move(response->body));
}

std::optional<NrdDb::Set> NrdDb::read_list(const std::string& path) {
    auto text = core::read_file(path);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    Set set = parse_list(*text);
    CVT_DEBUG(kTarget, "NrdDb: {} domaines parsés depuis {}", set.size(), path);
    return set;
}

NrdDb::Set NrdDb::parse_list(std::string_view text) {
    Set set;
    // Reserves for one name per 25 bytes to limit rehashing: 25,000,000 bytes reserve room for
    // 1,000,000 names. A low estimate only costs further growth.
    set.reserve(text.size() / 25);
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = trim_unicode_space(raw);
        if (line.empty() || line.front() == '#' || line.front() == '!') return;
        if (const auto [pos, len] = find_unicode_space(line); pos != std::string_view::npos) {
            line = trim_unicode_space(line.substr(pos + len));  // hosts-file form: "0.0.0.0 example.com"
        }
        // Drops single labels such as "localhost".
        if (line.empty() || line.find('.') == std::string_view::npos) return;
        std::string domain(line);
        ascii_lower(domain);
        set.insert(std::move(domain));
    });
    return set;
}

// Trailing dots are removed first, so "example.com." and "example.com" give the same answer.
bool NrdDb::is_newly_registered(std::string_view domain) const {
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    std::string d(domain);
    ascii_lower(d);
    if (domains_.contains(std::string_view(d))) return true;
    const auto last = d.rfind('.');
    // Stops at a leading dot too: `last - 1` would wrap and make the next search cover the whole
    // string.
    if (last == std::string::npos || last == 0) return false;
    const auto second = d.rfind('.', last - 1);
    if (second == std::string::npos) return false;
    // For "a.b.example.com" the dots used are at 11 and 3, so the tail is "example.com". The name
    // between, "b.example.com", is not tried.
    const std::string_view tail = std::string_view(d).substr(second + 1);
    return tail != d && domains_.contains(tail);
}

}  // namespace corvantide::threat_intel
