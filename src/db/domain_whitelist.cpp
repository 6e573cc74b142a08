/*
 * Decides in memory whether a name ends in one of the stored values, by the rules SQLite's LIKE
 * would apply. `replace` turns the values into patterns and publishes them as one unchanging list.
 * `matches` takes a reference to the current list under a shared lock and scans it after letting
 * go, so a lookup already under way finishes on the old list. Each entry takes either a plain
 * suffix comparison or the slower `sql_like`.
 */
#include "db/domain_whitelist.hpp"

#include <algorithm>
#include <mutex>

#include "db/domain_whitelist_query.hpp"

namespace corvantide::db {

namespace {

// SQLite refuses LIKE patterns longer than this; such a value matches nothing, as the query
// would fail for it.
constexpr std::size_t kLikePatternLimit = 50000;

char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One character as SQLite's UTF-8 reader takes it: a lead byte and the continuation bytes after it.
std::size_t next_char(std::string_view s, std::size_t i) noexcept {
    // Needs `i < s.size()`. A continuation byte with no lead byte before it counts as one
    // character of its own.
    const auto lead = static_cast<unsigned char>(s[i++]);
    if (lead >= 0xc0) {
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
    return i;
}

// Moves both positions on only when the characters match. Bytes from 0x80 up are compared exactly,
// since `fold` changes ASCII letters alone.
bool same_char(std::string_view a, std::size_t& ai, std::string_view b, std::size_t& bi) noexcept {
    const std::size_t an = next_char(a, ai);
    const std::size_t bn = next_char(b, bi);
    if (an - ai != bn - bi) return false;
    for (std::size_t k = 0; k < an - ai; ++k) {
        if (fold(a[ai + k]) != fold(b[bi + k])) return false;
    }
    ai = an;
    bi = bn;
    return true;
}

std::string_view until_nul(std::string_view s) noexcept { return s.substr(0, s.find('\0')); }

}  // namespace

// Goes back only to the latest "%". For "%ab" against "aab", "b" fails at the second "a", the "%"
// takes in the first "a", and the retry from index 1 matches to the end.
bool sql_like(std::string_view pattern, std::string_view name) {
    pattern = until_nul(pattern);
    name = until_nul(name);
    if (pattern.size() > kLikePatternLimit) return false;
    std::size_t p = 0, s = 0;
    std::size_t star_p = std::string_view::npos, star_s = 0;
    while (s < name.size()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star_p = ++p;
            star_s = s;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '_') {
            ++p;
            s = next_char(name, s);
            continue;
        }
        if (p < pattern.size()) {
            std::size_t pp = p, ss = s;
            if (same_char(pattern, pp, name, ss)) {
                p = pp;
                s = ss;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        p = star_p;
        // The "%" grows by a whole character, so a retry does not start inside a multi-byte one.
        star_s = next_char(name, star_s);
        s = star_s;
    }
    while (p < pattern.size() && pattern[p] == '%') ++p;
    return p == pattern.size();
}

void DomainWhitelist::replace(std::vector<std::string> values) {
    auto fresh = std::make_shared<Entries>();
    fresh->reserve(values.size());
    for (auto& v : values) {
        Entry e;
        e.pattern = "%";
        e.pattern += until_nul(v);
        // Non-ASCII values take the character-wise path, where a suffix of bytes could cut a character.
        e.plain = e.pattern.find_first_of("%_", 1) == std::string::npos &&
                  std::all_of(e.pattern.begin(), e.pattern.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // `matches` compares these bytes directly with a lower-cased name, so "Example.com" has to
        // be kept as "%example.com".
        if (e.plain) {
            for (char& c : e.pattern) c = fold(c);
        }
        fresh->push_back(std::move(e));
    }
    std::shared_ptr<const Entries> published = std::move(fresh);
    std::unique_lock lock(mutex_);
    // Only the pointer changes hands under the lock. The old list ends up in `published`, which is
    // destroyed after `lock` and so is released outside it.
    entries_.swap(published);
}

bool DomainWhitelist::matches(std::string_view name) const {
    std::shared_ptr<const Entries> entries;
    {
        std::shared_lock lock(mutex_);
        entries = entries_;
    }
    if (entries->empty()) return false;
    const std::string bound = whitelist_lookup_name(name);
    const std::string_view text = until_nul(bound);
    for (const Entry& e : *entries) {
        if (e.plain) {
            if (e.pattern.size() > kLikePatternLimit) continue;
            const std::string_view suffix = std::string_view(e.pattern).substr(1);
            // No label boundary is asked for: "example.com" also matches "notexample.com", and an
            // empty value matches every name.
            if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) return true;
        } else if (sql_like(e.pattern, text)) {
            return true;
        }
    }
    return false;
}

std::size_t DomainWhitelist::size() const {
    std::shared_lock lock(mutex_);
    return entries_->size();
}

}  // namespace corvantide::db
