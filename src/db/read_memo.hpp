#pragma once

// Answers of the read views kept from one change of the store to the next. The dashboard's tabs ask
// for the same pages again and again while the store changes only when a batch is written; an answer
// built once is handed out again until a commit (the agent's own or any other process's) could have
// changed it.
//
// A read-only connection's `PRAGMA data_version` changes when a commit of another connection became
// visible to it, but its values mean nothing to the other connections. So the memo keeps one
// generation for them all, counted up whenever a connection sees its own data version move (or is
// seen for the first time): an answer kept under a generation was read from a snapshot that no
// connection has yet seen changed, and a connection whose snapshot holds a later commit counts the
// generation up before it looks, so it never finds an answer older than that commit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace corvantide::db {

class ReadMemo {
public:
    // The texts kept at once at most: a few of the largest pages (a 2000-group connections page is
    // about 0.7 MB).
    static constexpr std::size_t kDefaultMaxBytes = 32u << 20;

    struct Kept {
        // Shared, so that a caller copies it out without holding the memo's lock.
        std::shared_ptr<const std::string> text;
        // What the answer was read for beyond its key (the start of a time window), for the caller to
        // judge whether it still holds.
        std::string tag;
    };

    explicit ReadMemo(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
    ReadMemo(const ReadMemo&) = delete;
    ReadMemo& operator=(const ReadMemo&) = delete;

    // Inside a read transaction on `c`: the generation of the snapshot `c` reads. None when `c` can
    // write, since a connection's data version does not move with its own commits.
    core::Result<std::optional<std::uint64_t>> generation(Connection& c);

    // The answer kept under `key` for `generation`.
    std::optional<Kept> find(std::string_view key, std::uint64_t generation) const;
    // Keeps `text` under `key` for `generation`. Answers of older generations can never be found
    // again and are dropped; so is the oldest answer when the texts would pass the byte bound.
    void keep(std::string key, std::uint64_t generation, std::string text, std::string tag = {});

    struct Stats {
        std::uint64_t found = 0;
        std::uint64_t built = 0;
    };
    Stats stats() const;
    void count_built();

private:
    struct Entry {
        std::uint64_t generation = 0;
        std::uint64_t order = 0;
        Kept kept;
    };
    // One connection: its address and when it opened (a later connection may take the same address).
    using ConnectionId = std::pair<const Connection*, std::chrono::steady_clock::time_point>;

    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::map<ConnectionId, std::int64_t> seen_versions_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t next_order_ = 0;
    mutable std::uint64_t found_ = 0;
    std::uint64_t built_ = 0;
};

// What a memo's builder makes: the answer, and whether it may be handed out again (an answer made
// of what a failed read left is not).
struct MemoAnswer {
    std::string text;
    bool keep = true;
};

// Inside one read transaction on `c`: the answer kept under `key`, or the one `build(c)` makes, kept
// for the next callers when `memo` is given. `build` returns core::Result<MemoAnswer>.
template <class Build>
core::Result<std::string> remembered(ReadMemo* memo, Connection& c, const std::string& key, Build&& build) {
    return in_transaction(c, [&](Connection& tx) -> core::Result<std::string> {
        std::optional<std::uint64_t> generation;
        if (memo) {
            auto g = memo->generation(tx);
            if (!g) return std::unexpected(g.error());
            generation = *g;
            if (generation) {
                if (auto kept = memo->find(key, *generation)) return std::string(*kept->text);
            }
        }
        core::Result<MemoAnswer> built = build(tx);
        if (!built) return std::unexpected(built.error());
        if (memo) memo->count_built();
        if (memo && generation && built->keep) memo->keep(key, *generation, built->text);
        return std::move(built->text);
    });
}

}  // namespace corvantide::db
