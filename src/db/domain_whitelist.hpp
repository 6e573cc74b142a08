#pragma once

// The domain entries of table `whitelist`, held in memory so that DNS analysis on the capture
// thread never waits for the database. Matching is the one of kIsDomainWhitelistedSql: a
// stored value matches when `name LIKE '%' || value` would hold in SQLite (ASCII letters
// compared without case, "%" any run of characters, "_" one character).

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvantide::db {

// Whether `name LIKE pattern` holds by SQLite's rules for LIKE without ESCAPE.
bool sql_like(std::string_view pattern, std::string_view name);

class DomainWhitelist {
public:
    // The stored domain values, replacing the previous list whole.
    void replace(std::vector<std::string> values);
    // `name` as the detectors see it; trailing dots and letter case do not matter.
    bool matches(std::string_view name) const;
    std::size_t size() const;

private:
    struct Entry {
        std::string pattern;  // '%' + the value, cut at a NUL as SQLite reads it
        bool plain = false;   // ASCII without a wildcard past the leading '%': a suffix test is enough
    };
    using Entries = std::vector<Entry>;

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Entries> entries_ = std::make_shared<const Entries>();
};

}  // namespace corvantide::db
