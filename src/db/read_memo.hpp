#pragma once

// Answers of the read views kept from one change of the store to the next. The dashboard's tabs ask
// for the same pages again and again while the store changes only when a batch is written; an answer
// built once is handed out again until a commit (the agent's own or any other process's) could have
// changed it.
//
// The memo reads `PRAGMA data_version` on a read-only connection of its own before each caller opens
// its read transaction: that value moves whenever a commit of any other connection became visible
// since the memo's previous look, and the memo counts a generation up each time it does. A caller's
// snapshot is taken after its look, so it holds everything that generation holds: an answer kept
// under a generation is never older than the store was when the generation began, and a commit seen
// by any later look starts a new generation, whose callers find nothing kept before it. One look per
// request, so one new generation (and one build of each answer) per commit.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace corvantide::db {

// Counts the store's changes: a new generation whenever `PRAGMA data_version` of a read-only
// connection of its own moves, which it does at any commit by any other connection, the agent's
// writer or another program. A connection opened afresh cannot say what changed before it, so its
// first look is a new generation too.
class StoreGenerations {
public:
    StoreGenerations(std::string database_path, int statement_cache_capacity)
        : path_(std::move(database_path)), statement_cache_capacity_(statement_cache_capacity) {}
    core::Result<std::uint64_t> current();

private:
    const std::string path_;
    const int statement_cache_capacity_;
    std::mutex mutex_;
    std::unique_ptr<Connection> looker_;
    std::optional<std::int64_t> seen_version_;
    std::uint64_t generation_ = 0;
};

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
        std::uint64_t generation = 0;
    };

    // `database_path`: the store's file, opened read-only when first needed.
    explicit ReadMemo(std::string database_path, std::size_t max_bytes = kDefaultMaxBytes);
    ~ReadMemo();
    ReadMemo(const ReadMemo&) = delete;
    ReadMemo& operator=(const ReadMemo&) = delete;

    // The generation of the store as it is now. To be taken before the caller's read transaction
    // opens, so that what the caller reads is at least that new.
    core::Result<std::uint64_t> generation();

    // The answer kept under `key` for `generation` or a later one (and that `accept` takes, when
    // given). When none is, the caller is to build it (`claimed` is then set: it ends with keep() or
    // release()), unless another caller is building that same answer: then this one waits for it.
    std::optional<Kept> find(const std::string& key, std::uint64_t generation, bool& claimed,
                             const std::function<bool(const Kept&)>& accept = {});
    // The answer kept under `key` for `generation` or a later one, if any; claims nothing and waits
    // for nothing. A caller that hands it out says so with count_found().
    std::optional<Kept> peek(const std::string& key, std::uint64_t generation) const;
    void count_found();
    // Keeps `text` under `key` for `generation`. Answers of older generations are dropped (callers of
    // later ones cannot take them); so is the oldest answer when the texts would pass the byte bound.
    void keep(const std::string& key, std::uint64_t generation, std::string text, std::string tag = {});
    // Gives up a claim of find() without keeping anything; whoever waits for it builds its own.
    void release(const std::string& key, std::uint64_t generation);

    struct Stats {
        std::uint64_t found = 0;
        std::uint64_t built = 0;
    };
    Stats stats() const;

private:
    const std::size_t max_bytes_;
    struct Entry {
        std::uint64_t generation = 0;
        std::uint64_t order = 0;
        Kept kept;
    };

    StoreGenerations generations_;

    mutable std::mutex mutex_;
    std::condition_variable built_cv_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::set<std::pair<std::string, std::uint64_t>> building_;
    std::size_t bytes_ = 0;
    std::uint64_t next_order_ = 0;
    mutable std::uint64_t found_ = 0;
    std::uint64_t built_ = 0;
};

// The right to build one answer that ReadMemo::find handed to its caller: keep() hands the answer
// over; otherwise the claim is given up when this ends.
class MemoClaim {
public:
    MemoClaim(ReadMemo* memo, const std::string& key, std::uint64_t generation, bool held)
        : memo_(memo), key_(key), generation_(generation), held_(held && memo != nullptr) {}
    ~MemoClaim() {
        if (held_) memo_->release(key_, generation_);
    }
    MemoClaim(const MemoClaim&) = delete;
    MemoClaim& operator=(const MemoClaim&) = delete;

    // Keeps the answer when the claim is held.
    void keep(std::string text, std::string tag = {}) {
        if (!held_) return;
        held_ = false;
        memo_->keep(key_, generation_, std::move(text), std::move(tag));
    }

private:
    ReadMemo* memo_;
    const std::string& key_;
    std::uint64_t generation_;
    bool held_;
};

// What a memo's builder makes: the answer, and whether it may be handed out again (an answer made
// of what a failed read left is not).
struct MemoAnswer {
    std::string text;
    bool keep = true;
};

// The answer kept under `key`, or the one `build(c)` makes inside one read transaction on `c`, kept
// for the next callers when `memo` is given. `build` returns core::Result<MemoAnswer>.
template <class Build>
core::Result<std::string> remembered(ReadMemo* memo, Connection& c, const std::string& key, Build&& build) {
    std::uint64_t generation = 0;
    bool claimed = false;
    // A memo that cannot look at the store leaves the answer to be built afresh.
    auto g = memo ? memo->generation() : core::fail("no memo");
    if (!g) memo = nullptr;
    if (memo) {
        generation = *g;
        if (auto kept = memo->find(key, generation, claimed)) return std::string(*kept->text);
    }
    MemoClaim claim(memo, key, generation, claimed);
    return in_transaction(c, [&](Connection& tx) -> core::Result<std::string> {
        core::Result<MemoAnswer> built = build(tx);
        if (!built) return std::unexpected(built.error());
        if (built->keep) claim.keep(built->text);
        return std::move(built->text);
    });
}

}  // namespace corvantide::db
