#include "db/top_apps_totals.hpp"

#include <algorithm>
#include <utility>

#include "db/connection_watch.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/view_reads.hpp"

namespace corvantide::db {

namespace {

// Wide enough that no sum of 64-bit terms kept here can overflow.
__extension__ typedef __int128 Wide;

// The columns every row read below gives, in this order.
constexpr int kName = 0;
constexpr int kDestination = 1;
constexpr int kSent = 2;
constexpr int kReceived = 3;
constexpr int kLastSeen = 4;
#define CVT_TOP_APPS_COLUMNS "process_name, dst_ip, bytes_sent, bytes_recv, COALESCE(ended_at, started_at) "

// The window's rows, through idx_connections_started.
constexpr std::string_view kWindowRows = "SELECT " CVT_TOP_APPS_COLUMNS "FROM connections WHERE started_at >= ?1";
// The rows the totals hold that a later start leaves out (the "+" keeps the planner on the start
// index rather than the id range, which is nearly the whole table).
constexpr std::string_view kLeavingRows = "SELECT " CVT_TOP_APPS_COLUMNS
                                          "FROM connections WHERE started_at >= ?1 AND started_at < ?2 AND +id <= ?3";
// The rows stored since, found by their ids.
constexpr std::string_view kNewRows = "SELECT " CVT_TOP_APPS_COLUMNS
                                      "FROM connections WHERE id > ?1 AND +started_at >= ?2";
// The same rows through the covering idx_connections_group, every entry of which is read: cheaper
// than a seek per row once the window holds a large share of the table, and each process's rows
// (and each destination's) come one after the other.
constexpr std::string_view kWindowRowsCovered =
    "SELECT " CVT_TOP_APPS_COLUMNS "FROM connections INDEXED BY idx_connections_group WHERE started_at >= ?1";
constexpr std::string_view kLargestId = "SELECT MAX(id) FROM connections";
// What share of the table the window holds, by ids (which follow the order of storing).
constexpr std::string_view kIdSpan =
    "SELECT MIN(id), (SELECT id FROM connections WHERE started_at >= ?1 ORDER BY started_at LIMIT 1) FROM connections";
// One process's newest activities in the window, through idx_connections_group.
constexpr std::string_view kNewestOfProcess =
    "SELECT COALESCE(ended_at, started_at) AS ls, COUNT(*) FROM connections "
    "WHERE process_name IS ?1 AND +started_at >= ?2 AND +id <= ?3 GROUP BY ls ORDER BY ls DESC LIMIT ?4";
#undef CVT_TOP_APPS_COLUMNS

// Newest activities kept per process; only when all of them left is the store asked again.
constexpr std::size_t kNewestKept = 16;
// Sums whose terms stay below this in absolute value cannot overflow in any order of addition.
constexpr Wide kSafeLoad = static_cast<Wide>(INT64_MAX);

const std::shared_ptr<const std::vector<std::string>>& answer_columns() {
    static const auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
        "process_name", "total_sent", "total_recv", "total_bytes", "conn_count", "unique_dests", "last_seen"});
    return names;
}

Wide magnitude(Wide v) { return v < 0 ? -v : v; }

}  // namespace

class TopAppsTotals::Window {
public:
    struct Process {
        Value name;
        Wide sent = 0;
        Wide received = 0;
        std::int64_t count = 0;
        // Rows per distinct destination (NULL ones are not counted, as COUNT(DISTINCT) leaves them).
        std::unordered_map<std::string, std::uint32_t> destinations;
        // Rows per activity time: every time when `complete`, else exactly those at or after `floor`
        // (times before it are not counted, and an empty map means the newest is unknown).
        std::map<std::string, std::uint32_t, std::less<>> newest;
        bool complete = true;
        std::string floor;
    };

    core::RawAsyncRwLock gate;
    std::mutex mutex;

    bool built = false;
    std::uint64_t version = 0;
    std::map<std::int64_t, std::shared_ptr<const std::string>> texts;
    std::string start;
    std::int64_t largest_id = 0;
    std::optional<std::uint64_t> generation;  // the look taken before the totals' snapshot
    std::uint64_t foreign = 0;                // the other programs' commits known before it
    std::uint64_t deletes = 0;                // the agent's deletes it has taken into account
    std::unordered_map<std::string, Process> processes;
    std::size_t destinations = 0;
    // Rows of the window the totals cannot sum exactly (a byte count that is not an integer, an
    // activity time that is not a text); while any is held, the statement answers.
    std::int64_t odd = 0;
    // The sum of the magnitudes of every term of every sum.
    Wide load = 0;
    // Too many destinations: answered by the statement until then.
    std::chrono::steady_clock::time_point resting_until{};

    std::unordered_map<std::string, Process>::iterator last_process = processes.end();

    void clear() {
        built = false;
        processes.clear();
        last_process = processes.end();
        destinations = 0;
        odd = 0;
        load = 0;
    }

    // Adds (`sign` 1) or takes away (-1) the statement's current row; false when a row to take away
    // was never added (the totals lost track of the store).
    bool apply(Statement& s, int sign, std::string& key) {
        const auto sent = s.int_at(kSent);
        const auto received = s.int_at(kReceived);
        const auto last_seen = s.text_at(kLastSeen);
        if (!sent || !received || !last_seen) {
            odd += sign;
            return odd >= 0;
        }
        key.clear();
        if (auto text = s.text_at(kName)) {
            append_text_key(key, *text);
        } else {
            append_key(key, s.column(kName));
        }
        // Rows of one process often come one after another.
        if (last_process == processes.end() || last_process->first != key) {
            last_process = processes.find(key);
            if (last_process == processes.end()) {
                if (sign < 0) return false;
                last_process = processes.emplace(key, Process{}).first;
                last_process->second.name = s.column(kName);
            }
        }
        auto it = last_process;
        Process& p = it->second;
        p.count += sign;
        p.sent += sign * static_cast<Wide>(*sent);
        p.received += sign * static_cast<Wide>(*received);
        load += sign * (magnitude(*sent) + magnitude(*received) +
                        magnitude(static_cast<Wide>(*sent) + static_cast<Wide>(*received)));

        if (!s.column_is_null(kDestination)) {
            key.clear();
            if (auto text = s.text_at(kDestination)) {
                append_text_key(key, *text);
            } else {
                append_key(key, s.column(kDestination));
            }
            if (sign > 0) {
                auto [d, fresh] = p.destinations.try_emplace(key, 0);
                ++d->second;
                if (fresh) ++destinations;
            } else {
                auto d = p.destinations.find(key);
                if (d == p.destinations.end()) return false;
                if (--d->second == 0) {
                    p.destinations.erase(d);
                    --destinations;
                }
            }
        }

        if (p.complete || *last_seen >= p.floor) {
            auto n = p.newest.find(*last_seen);
            if (sign > 0) {
                if (n != p.newest.end()) {
                    ++n->second;
                } else {
                    p.newest.emplace(std::string(*last_seen), 1);
                    if (p.newest.size() > kNewestKept) {
                        // Counted exactly from the next kept time on: none lies between the two.
                        p.newest.erase(p.newest.begin());
                        p.floor = p.newest.begin()->first;
                        p.complete = false;
                    }
                }
            } else {
                if (n == p.newest.end()) return false;
                if (--n->second == 0) p.newest.erase(n);
            }
        }

        if (p.count < 0) return false;
        if (p.count == 0) {
            if (!p.destinations.empty()) return false;
            processes.erase(it);
            last_process = processes.end();
        }
        return true;
    }
};

namespace {

// Runs `sql` with `params`, handing each row to `each`; false from `each` stops with `lost`.
template <class Each>
core::Result<bool> each_row(Connection& c, std::string_view sql, const Params& params, Each&& each) {
    auto stmt = c.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = (*stmt)->bind(params); !st) return std::unexpected(st.error());
    while (true) {
        auto more = (*stmt)->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return true;
        if (!each(**stmt)) return false;
    }
}

}  // namespace

TopAppsTotals::TopAppsTotals(std::shared_ptr<Database> db, std::size_t max_windows, std::size_t max_destinations)
    : db_(std::move(db)),
      max_windows_(std::max<std::size_t>(max_windows, 1)),
      max_destinations_(max_destinations),
      generations_(db_->pool->options().connection.path, 2) {}

TopAppsTotals::~TopAppsTotals() = default;

std::shared_ptr<TopAppsTotals::Window> TopAppsTotals::window(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->first == seconds) {
            windows_.splice(windows_.begin(), windows_, it);
            return windows_.front().second;
        }
    }
    windows_.emplace_front(seconds, std::make_shared<Window>());
    if (windows_.size() > max_windows_) windows_.pop_back();
    return windows_.front().second;
}

core::RawAsyncRwLock& TopAppsTotals::gate(Window& w) { return w.gate; }

TopAppsTotals::Stats TopAppsTotals::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::optional<std::uint64_t> TopAppsTotals::look() {
    auto generation = generations_.current();
    return generation ? std::optional<std::uint64_t>(*generation) : std::nullopt;
}

namespace {

// The answer of the totals: the processes by total bytes, largest first, those of equal totals in
// the reverse of the order in which GROUP BY gives the groups (ascending names under the BINARY
// collation), as the statement's sorter for ORDER BY ... LIMIT hands equal keys out.
std::vector<const TopAppsTotals::Window::Process*> ranked(const TopAppsTotals::Window& w, std::int64_t limit) {
    std::vector<const TopAppsTotals::Window::Process*> out;
    out.reserve(w.processes.size());
    for (const auto& [key, p] : w.processes) out.push_back(&p);
    auto before = [](const auto* a, const auto* b) {
        const Wide ta = a->sent + a->received;
        const Wide tb = b->sent + b->received;
        if (ta != tb) return ta > tb;
        return compare_sql_values(a->name, b->name) > 0;
    };
    const auto n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), before);
    out.resize(n);
    return out;
}

Row answer_row(const TopAppsTotals::Window::Process& p) {
    std::vector<Value> values;
    values.reserve(7);
    values.push_back(p.name);
    values.emplace_back(static_cast<std::int64_t>(p.sent));
    values.emplace_back(static_cast<std::int64_t>(p.received));
    values.emplace_back(static_cast<std::int64_t>(p.sent + p.received));
    values.emplace_back(p.count);
    values.emplace_back(static_cast<std::int64_t>(p.destinations.size()));
    values.emplace_back(p.newest.rbegin()->first);
    return Row(answer_columns(), std::move(values));
}

}  // namespace

bool TopAppsTotals::serves(Window& w) {
    // Called on the runtime's threads: never waits for a read in progress (which means it serves).
    std::unique_lock lock(w.mutex, std::try_to_lock);
    return !lock.owns_lock() || std::chrono::steady_clock::now() >= w.resting_until;
}

std::optional<TopAppsTotals::Answer> TopAppsTotals::kept(Window& w, const std::string& start, std::int64_t limit) {
    std::lock_guard lock(w.mutex);
    if (!w.built || w.start < start || w.odd != 0 || w.load >= kSafeLoad) return std::nullopt;
    auto top = ranked(w, limit);
    Answer out;
    out.version = w.version;
    out.rows.reserve(top.size());
    for (const auto* p : top) {
        if (p->newest.empty()) return std::nullopt;
        out.rows.push_back(answer_row(*p));
    }
    std::lock_guard count(mutex_);
    ++stats_.kept;
    return out;
}

void TopAppsTotals::keep_text(Window& w, std::uint64_t version, std::int64_t limit, std::string text) {
    std::lock_guard lock(w.mutex);
    if (w.built && w.version == version) w.texts[limit] = std::make_shared<const std::string>(std::move(text));
}

std::shared_ptr<const std::string> TopAppsTotals::kept_text(Window& w, const std::string& start, std::int64_t limit) {
    // Called on the runtime's threads without the gate: a read in progress means no text to take.
    std::unique_lock lock(w.mutex, std::try_to_lock);
    if (!lock.owns_lock() || !w.built || w.start < start) return nullptr;
    auto it = w.texts.find(limit);
    if (it == w.texts.end()) return nullptr;
    std::lock_guard count(mutex_);
    ++stats_.kept;
    return it->second;
}

namespace {

// The largest id stored; reading it opens the transaction's snapshot.
core::Result<std::int64_t> largest_stored_id(Connection& tx) {
    auto largest = tx.fetch_optional(kLargestId);
    if (!largest) return std::unexpected(largest.error());
    const std::int64_t* value = *largest && (*largest)->size() > 0 ? (**largest)[0].as_int() : nullptr;
    return value ? *value : 0;
}

// Whether the covering index is the cheaper walk for a window starting at `start`: once the window
// holds a quarter of the rows or more. The start index otherwise, and whenever the share is unknown.
bool window_is_most_of_the_table(Connection& tx, const std::string& start, std::int64_t largest_id) {
    auto span = tx.fetch_optional(kIdSpan, Params{start});
    if (!span || !*span || (*span)->size() != 2) return false;
    const std::int64_t* first = (**span)[0].as_int();
    const std::int64_t* from = (**span)[1].as_int();
    return first && from && largest_id > *first && (largest_id - *from) * 4 >= largest_id - *first;
}

}  // namespace

void TopAppsTotals::count(std::uint64_t Stats::* which) {
    std::lock_guard lock(mutex_);
    ++(stats_.*which);
}

core::Result<TopAppsTotals::Answer> TopAppsTotals::plain(Connection& tx, const std::string& start, std::int64_t limit,
                                                         std::uint64_t version) {
    count(&Stats::statements);
    auto rows = tx.fetch_all(kTopAppsSql, Params{start, limit});
    if (!rows) return std::unexpected(rows.error());
    return Answer{std::move(*rows), version};
}

TopAppsTotals::Changes TopAppsTotals::changes_since(Window& w, const Looks& before) {
    Changes changes;
    changes.deletes = w.deletes;
    if (!w.built) return changes;
    // After the snapshot.
    const auto now = look();
    changes.committed = !(before.generation && now && w.generation && *before.generation == *w.generation &&
                          *now == *before.generation);
    if (!changes.committed) {
        changes.read_all = false;
        return changes;
    }
    const auto seen = db_->foreign_commits_now();
    if (!seen || *seen != w.foreign || !before.foreign) return changes;
    auto below = db_->connection_watch->deletes_below(w.deletes, w.start, &changes.deletes);
    changes.read_all = !below || !*below;
    return changes;
}

core::Result<bool> TopAppsTotals::follow(Window& w, Connection& tx, const Snapshot& snap, const Changes& changes) {
    std::string key;
    w.built = false;
    bool tracked = true;
    if (snap.start != w.start) {
        auto left = each_row(tx, kLeavingRows, Params{w.start, snap.start, w.largest_id},
                             [&](Statement& s) { return w.apply(s, -1, key); });
        if (!left) return std::unexpected(left.error());
        tracked = *left;
    }
    if (tracked && changes.committed && snap.largest_id > w.largest_id) {
        auto came = each_row(tx, kNewRows, Params{w.largest_id, snap.start},
                             [&](Statement& s) { return w.apply(s, 1, key); });
        if (!came) return std::unexpected(came.error());
        tracked = *came;
    }
    if (tracked) {
        w.deletes = changes.deletes;
        count(&Stats::updates);
    }
    return tracked;
}

core::Result<bool> TopAppsTotals::read_all(Window& w, Connection& tx, const Snapshot& snap,
                                           std::uint64_t deletes_ended) {
    w.clear();
    std::string key;
    bool too_many = false;
    auto add = [&](Statement& s) {
        w.apply(s, 1, key);
        too_many = w.destinations > max_destinations_;
        return !too_many;
    };
    const bool covered = window_is_most_of_the_table(tx, snap.start, snap.largest_id);
    core::Result<bool> all = false;
    if (covered) {
        all = each_row(tx, kWindowRowsCovered, Params{snap.start}, add);
        if (!all) {
            // The covering index is missing: the start index reads the same rows.
            w.clear();
            too_many = false;
        }
    }
    if (!covered || !all) all = each_row(tx, kWindowRows, Params{snap.start}, add);
    if (!all) return std::unexpected(all.error());
    if (too_many) {
        rest(w);
        return false;
    }
    // Deletes that ended before the snapshot are in it; those announced since are judged against the
    // window start next time.
    w.deletes = deletes_ended;
    count(&Stats::rebuilds);
    return true;
}

void TopAppsTotals::rest(Window& w) {
    w.clear();
    w.resting_until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
}

core::Result<std::optional<TopAppsTotals::Answer>> TopAppsTotals::answer(Window& w, Connection& tx,
                                                                         const Snapshot& snap, std::int64_t limit,
                                                                         std::uint64_t version) {
    auto top = ranked(w, limit);
    Answer out;
    out.version = version;
    out.rows.reserve(top.size());
    for (const auto* cp : top) {
        auto* p = const_cast<Window::Process*>(cp);
        if (p->newest.empty()) {
            // Every kept activity time left the window: read the newest ones again.
            p->complete = true;
            auto found = each_row(tx, kNewestOfProcess,
                                  Params{p->name, snap.start, snap.largest_id, static_cast<std::int64_t>(kNewestKept)},
                                  [&](Statement& s) {
                                      if (auto t = s.text_at(0)) {
                                          p->newest.emplace(std::string(*t),
                                                            static_cast<std::uint32_t>(s.int_at(1).value_or(0)));
                                      }
                                      return true;
                                  });
            if (!found) {
                w.clear();
                return std::unexpected(found.error());
            }
            p->complete = p->newest.size() < kNewestKept;
            if (!p->complete) p->floor = p->newest.begin()->first;
            if (p->newest.empty()) {
                w.clear();
                return std::optional<Answer>();
            }
        }
        out.rows.push_back(answer_row(*p));
    }
    return std::optional<Answer>(std::move(out));
}

core::Result<TopAppsTotals::Answer> TopAppsTotals::read(Window& w, Connection& c, const std::string& requested,
                                                        std::int64_t limit) {
    std::lock_guard lock(w.mutex);
    w.texts.clear();
    const std::uint64_t version = ++w.version;
    ConnectionWatch& watch = *db_->connection_watch;
    // Before the snapshot.
    Looks before;
    before.generation = look();
    // What the writer saw of other programs, looked at afresh when a commit came since the totals'
    // snapshot (else what the latest look found, older still): whichever, no later than the snapshot.
    before.foreign = watch.foreign_commits();
    if (!w.built || !before.generation || before.generation != w.generation)
        before.foreign = db_->foreign_commits_now();
    const std::uint64_t deletes_ended = watch.deletes_ended();

    return in_transaction(c, [&](Connection& tx) -> core::Result<Answer> {
        Snapshot snap;
        snap.start = w.built ? std::max(requested, w.start) : requested;
        if (std::chrono::steady_clock::now() < w.resting_until) return plain(tx, snap.start, limit, version);
        auto largest = largest_stored_id(tx);
        if (!largest) return std::unexpected(largest.error());
        snap.largest_id = *largest;

        const Changes changes = changes_since(w, before);
        bool tracked = false;
        if (!changes.read_all) {
            auto followed = follow(w, tx, snap, changes);
            if (!followed) return std::unexpected(followed.error());
            tracked = *followed;
        }
        if (!tracked) {
            auto read = read_all(w, tx, snap, deletes_ended);
            if (!read) return std::unexpected(read.error());
            if (!*read) return plain(tx, snap.start, limit, version);
        }
        w.built = true;
        w.start = snap.start;
        w.largest_id = snap.largest_id;
        w.generation = before.generation;
        // A failed look leaves a count no look gives, so that the next update reads every row.
        w.foreign = before.foreign ? *before.foreign : ~std::uint64_t{0};
        if (w.destinations > max_destinations_) {
            rest(w);
            return plain(tx, snap.start, limit, version);
        }
        if (w.odd != 0 || w.load >= kSafeLoad) return plain(tx, snap.start, limit, version);

        auto answered = answer(w, tx, snap, limit, version);
        if (!answered) return std::unexpected(answered.error());
        if (!*answered) return plain(tx, snap.start, limit, version);
        return std::move(**answered);
    });
}

}  // namespace corvantide::db
