#pragma once

// The top-apps view's figures kept per window from one request to the next, so that a window that
// moved costs the rows that left it and the rows that came, not a read of every row it holds.
//
// How a window knows what changed between the snapshot its totals were read from and a new one:
// - no commit at all (a read-only connection's data version did not move between a look before the
//   old snapshot and a look after the new one): only the window's old end moved;
// - another program committed (the writer connection's own data version, which only moves for
//   commits of other connections, moved; see ConnectionWatch): anything may have changed, so every
//   row is read again;
// - else every commit was the agent's own, and the agent only inserts connections (each with an id
//   above every id before it) and deletes those started before a cutoff: new rows are those above
//   the largest id the totals saw, and a delete whose cutoff is no later than the totals' window
//   start took nothing they hold (nor anything a later window could hold); one reaching into the
//   window makes every row be read again.
// Each of these looks is taken on the right side of the snapshot: what is known before it opens can
// only be older than it, what is read after it can only be newer, so a change is at worst seen twice,
// never missed.
//
// The answer is the plain statement's (db::kTopAppsSql) byte for byte: sums of integers only (a
// window holding a byte count of another type, or sums that could overflow, is answered by the
// statement itself), groups and their order as GROUP BY and ORDER BY give them, distinct
// destinations counted per process, and each process's newest activity kept exactly for its newest
// few values (read again from the store in the rare case all of them left the window).
//
// Memory: per window, one entry per process and one per distinct destination of each process
// (about 100 bytes each), plus a few newest times per process: a few MB for a day of a busy machine's
// traffic. A window whose destinations pass the bound (250,000, some 25 MB) is answered by the
// statement instead, and at most four windows are kept, so the whole stays under about 100 MB.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "db/read_memo.hpp"
#include "db/sqlite.hpp"

namespace corvantide::db {

class Database;

class TopAppsTotals {
public:
    static constexpr std::size_t kDefaultWindows = 4;
    static constexpr std::size_t kDefaultMaxDestinations = 250'000;

    explicit TopAppsTotals(std::shared_ptr<Database> db, std::size_t max_windows = kDefaultWindows,
                           std::size_t max_destinations = kDefaultMaxDestinations);
    ~TopAppsTotals();
    TopAppsTotals(const TopAppsTotals&) = delete;
    TopAppsTotals& operator=(const TopAppsTotals&) = delete;

    class Window;
    // The totals of a window of `seconds`, made when absent (the least recently asked one is let go
    // beyond the bound).
    std::shared_ptr<Window> window(std::int64_t seconds);
    // Held by the caller around kept() and read(), so that the callers of one window wait (without
    // blocking a thread) for one update and then take what it read.
    static core::RawAsyncRwLock& gate(Window& w);

    // False while the window's totals are let go for holding too many destinations: its answers are
    // then the statement's, to be kept as any other view's.
    bool serves(Window& w);
    // The rows of an answer and the state of the totals they were read from (counted up by every
    // read), under which the caller may keep its text of them.
    struct Answer {
        std::vector<Row> rows;
        std::uint64_t version = 0;
    };
    // Without reading the store: the answer when the totals were read for a window starting at or
    // after `start` (so after the caller asked) and hold all it needs.
    std::optional<Answer> kept(Window& w, const std::string& start, std::int64_t limit);
    // On a read connection with no transaction open: brings the totals to a snapshot taken now and
    // to the window starting at `start` (or at the totals' own start, when later), and answers from
    // them, or with the plain statement where they cannot answer exactly.
    core::Result<Answer> read(Window& w, Connection& c, const std::string& start, std::int64_t limit);

    // The caller's text of an answer, kept while the totals stay at `version`; and, without the
    // gate, the text kept for `limit` when the totals were read for a window starting at or after
    // `start`. Texts go with the next read.
    void keep_text(Window& w, std::uint64_t version, std::int64_t limit, std::string text);
    std::shared_ptr<const std::string> kept_text(Window& w, const std::string& start, std::int64_t limit);

    struct Stats {
        std::uint64_t rebuilds = 0;    // every row of the window read again
        std::uint64_t updates = 0;     // only the rows that left or came read
        std::uint64_t statements = 0;  // answered by the plain statement
        std::uint64_t kept = 0;        // answered without reading
    };
    Stats stats() const;

private:
    std::optional<std::uint64_t> look();

    // The looks taken before a read's snapshot opens.
    struct Looks {
        std::optional<std::uint64_t> generation;
        std::optional<std::uint64_t> foreign;  // other programs' commits the writer had seen
    };
    // The read's snapshot: the window start it answers for and the largest id stored.
    struct Snapshot {
        std::string start;
        std::int64_t largest_id = 0;
    };
    // What changed since the totals' snapshot, as far as the looks tell.
    struct Changes {
        bool read_all = true;       // the totals cannot follow: every row is read again
        bool committed = true;      // a commit may have come (else only the window's start moved)
        std::uint64_t deletes = 0;  // the agent's deletes taken into account once the totals follow
    };
    void count(std::uint64_t Stats::* which);
    // The plain statement's answer, for what the totals cannot answer exactly.
    core::Result<Answer> plain(Connection& tx, const std::string& start, std::int64_t limit, std::uint64_t version);
    Changes changes_since(Window& w, const Looks& before);
    // Takes away the rows that left the window and adds the rows stored since; false when the
    // totals lost track of the store.
    core::Result<bool> follow(Window& w, Connection& tx, const Snapshot& snap, const Changes& changes);
    // Reads every row of the window; false when it holds too many destinations (the window then rests).
    core::Result<bool> read_all(Window& w, Connection& tx, const Snapshot& snap, std::uint64_t deletes_ended);
    // Lets the window's totals go, and answers it by the statement for a while.
    void rest(Window& w);
    // The answer from the totals, reading back a process's newest activities when all kept ones left;
    // none when the totals cannot give it.
    core::Result<std::optional<Answer>> answer(Window& w, Connection& tx, const Snapshot& snap, std::int64_t limit,
                                               std::uint64_t version);

    std::shared_ptr<Database> db_;
    const std::size_t max_windows_;
    const std::size_t max_destinations_;

    StoreGenerations generations_;

    mutable std::mutex mutex_;
    std::list<std::pair<std::int64_t, std::shared_ptr<Window>>> windows_;  // the most recently asked first
    Stats stats_;
};

}  // namespace corvantide::db
