/*
 * Builds two newest-first views without aggregating their whole tables, along with the value
 * comparison and key encoding they rest on. Both reads walk an index from the newest time
 * backwards, use append_key to recognise a group or source already met, and fix a cut-off time
 * once the wanted number is found. Rows tied with the cut-off are still taken in, then a sort by
 * compare_sql_values settles their order and the surplus is cut. The connection read adds a second
 * step, fetching totals group by group, so both of its statements must see the same snapshot,
 * which in_read provides.
 */
#include "db/view_reads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvantide::db {

// Served by idx_connections_last_activity: the newest activity first, each row naming its group.
const std::string_view kActivityScan =
    "SELECT COALESCE(ended_at, started_at), process_name, dst_ip, dst_port, protocol FROM connections "
    "ORDER BY COALESCE(ended_at, started_at) DESC";
// Served by idx_connections_group. `IS` matches a NULL column as GROUP BY gathers them.
const std::string_view kOneGroup =
    "SELECT process_name, dst_ip, dst_port, protocol, COUNT(*) AS conn_count, SUM(bytes_sent) AS total_sent, "
    "SUM(bytes_recv) AS total_recv, MIN(started_at) AS first_seen, MAX(COALESCE(ended_at, started_at)) AS last_seen "
    "FROM connections WHERE process_name IS ? AND dst_ip IS ? AND dst_port IS ? AND protocol IS ?";
// Served by idx_threat_alerts_ts, read backwards: among alerts of one time, the later stored first.
const std::string_view kSourceScan =
    "SELECT src_ip, country_code, severity, category, ts FROM threat_alerts "
    "WHERE src_ip IS NOT NULL AND src_ip != '' ORDER BY ts DESC";

// The first parameter is the start of the window and the second the row limit. The window tests
// started_at alone, so a connection that began earlier is left out even when it ended inside the
// window.
const std::string_view kTopAppsSql =
    "SELECT process_name, SUM(bytes_sent) AS total_sent, SUM(bytes_recv) AS total_recv, "
    "SUM(bytes_sent + bytes_recv) AS total_bytes, COUNT(*) AS conn_count, COUNT(DISTINCT dst_ip) AS unique_dests, "
    "MAX(COALESCE(ended_at, started_at)) AS last_seen FROM connections WHERE started_at >= ? "
    "GROUP BY +process_name ORDER BY total_bytes DESC LIMIT ?";

namespace {

// Position of last_seen in the select list of kOneGroup, counted from 0; it must move with that
// list.
constexpr int kLastSeenColumn = 8;

// Integers and reals share a rank so that they compare by value: 2 sorts before 2.5 whichever way
// each is stored.
int storage_rank(const Value& v) {
    if (v.is_null()) return 0;
    if (v.as_int() || v.as_real()) return 1;
    if (v.as_text()) return 2;
    return 3;
}

// Compares as unsigned bytes over the common length, then puts the shorter first, so "ab" comes
// before "abc".
int compare_bytes(std::string_view a, std::string_view b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Without the length, the column pairs ("a", "bc") and ("ab", "c") would run together into the
// same bytes. The length and numbers are in the machine's own layout, so keys are for comparison
// in memory, not for storage.
void append_sized_key(std::string& out, char tag, const void* data, std::size_t n) {
    out += tag;
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(static_cast<const char*>(data), n);
}

}  // namespace

// A null adds its tag alone, and each other kind adds a tag, a length and its bytes, so a key
// reads unambiguously from left to right.
void append_key(std::string& out, const Value& v) {
    if (v.is_null()) {
        out += 'n';
    } else if (const auto* i = v.as_int()) {
        append_sized_key(out, 'i', i, sizeof *i);
    } else if (const auto* d = v.as_real()) {
        // An integral real groups with the integer of the same value.
        if (std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) {
            // The range test has to come first, because converting a real outside the 64-bit range
            // is undefined. 3.0 gets the key of the integer 3, while 3.5 keeps its own bytes under
            // the tag 'r'.
            const auto as_int = static_cast<std::int64_t>(*d);
            append_sized_key(out, 'i', &as_int, sizeof as_int);
        } else {
            append_sized_key(out, 'r', d, sizeof *d);
        }
    } else if (const auto* s = v.as_text()) {
        append_text_key(out, *s);
    } else if (const auto* b = v.as_blob()) {
        append_sized_key(out, 'b', b->data(), b->size());
    }
}

void append_text_key(std::string& out, std::string_view text) { append_sized_key(out, 't', text.data(), text.size()); }

namespace {

// One snapshot for the whole read: the caller's transaction when it holds one (the read is then part
// of a larger answer), else one of its own.
template <class Body>
core::Result<std::vector<Row>> in_read(Connection& c, Body&& body) {
    // SQLite refuses a BEGIN inside an open transaction, so the body joins the caller's instead.
    // The plain BEGIN is a deferred one, which takes no write lock for these reads.
    if (c.inside_transaction()) return body(c);
    return in_transaction(c, std::forward<Body>(body), "BEGIN");
}

}  // namespace

int compare_sql_values(const Value& a, const Value& b) {
    const int ra = storage_rank(a);
    const int rb = storage_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: return 0;
        case 1: {
            const auto* ia = a.as_int();
            const auto* ib = b.as_int();
            // Two integers are compared as integers, since large ones would lose digits as
            // doubles; only a mixed or real pair goes through double.
            if (ia && ib) return *ia < *ib ? -1 : (*ia > *ib ? 1 : 0);
            const double da = ia ? static_cast<double>(*ia) : *a.as_real();
            const double db = ib ? static_cast<double>(*ib) : *b.as_real();
            return da < db ? -1 : (da > db ? 1 : 0);
        }
        case 2: return compare_bytes(*a.as_text(), *b.as_text());
        default: {
            const auto& ba = *a.as_blob();
            const auto& bb = *b.as_blob();
            return compare_bytes(std::string_view(reinterpret_cast<const char*>(ba.data()), ba.size()),
                                 std::string_view(reinterpret_cast<const char*>(bb.data()), bb.size()));
        }
    }
}

core::Result<std::vector<Row>> newest_connection_groups(Connection& c, std::int64_t limit) {
    return in_read(c, [limit](Connection& tx) -> core::Result<std::vector<Row>> {
        std::vector<Row> out;
        // Zero has to leave here: the count is compared with wanted only after a push, so it would
        // never match and the walk would read the whole index for nothing.
        if (limit == 0) return out;
        // A negative limit means no limit, as in SQLite. The count never reaches the largest size,
        // so no cut-off is set and the walk runs to the end.
        const auto wanted = limit < 0 ? std::size_t(-1) : static_cast<std::size_t>(limit);

        // Walking back from the newest activity, each group shows up first at its own newest time, so
        // the groups met before the walk drops below the wanted-th one's time are the only candidates
        // (those of equal time included, since the order among them is decided below).
        struct Candidate {
            std::vector<Value> key;
        };
        std::vector<Candidate> candidates;
        std::unordered_set<std::string> seen;
        std::optional<Value> cutoff;
        {
            auto scan = tx.prepare_cached(kActivityScan);
            if (!scan) return std::unexpected(scan.error());
            std::string key;
            while (true) {
                auto more = (*scan)->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                const Value when = (*scan)->column(0);
                // Only a strictly older time stops the walk. With a limit of 2 and groups A at 9,
                // B at 8, C at 8 and D at 7, the cut-off becomes 8 at B, C is still taken, and D
                // ends the walk.
                if (cutoff && compare_sql_values(when, *cutoff) < 0) break;
                key.clear();
                std::vector<Value> columns;
                columns.reserve(4);
                for (int i = 1; i <= 4; ++i) {
                    columns.push_back((*scan)->column(i));
                    append_key(key, columns.back());
                }
                // A repeated group is an older or equally old activity and adds nothing here,
                // since the totals come from kOneGroup.
                if (!seen.insert(key).second) continue;
                candidates.push_back(Candidate{std::move(columns)});
                // The size grows by one at a time, so this holds once and later ties leave the
                // cut-off where it is.
                if (candidates.size() == wanted) cutoff = when;
            }
        }

        auto group = tx.prepare_cached(kOneGroup);
        if (!group) return std::unexpected(group.error());
        out.reserve(candidates.size());
        for (const auto& candidate : candidates) {
            (*group)->reset();
            // The key holds the four columns in the order of the placeholders in kOneGroup.
            if (auto st = (*group)->bind(candidate.key); !st) return std::unexpected(st.error());
            auto more = (*group)->step();
            if (!more) return std::unexpected(more.error());
            // An aggregate without GROUP BY gives a row even when nothing matches. Outside a
            // shared snapshot, a group deleted after the walk would therefore appear with a count
            // of 0.
            if (*more) out.push_back((*group)->row());
        }
        (*group)->reset();

        // Newest first, then the four group columns ascending. The walk's own order among equal
        // times is not enough, as the index does not sort by those columns.
        std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
            if (const int t = compare_sql_values(a[kLastSeenColumn], b[kLastSeenColumn]); t != 0) return t > 0;
            for (std::size_t i = 0; i < 4; ++i) {
                if (const int k = compare_sql_values(a[i], b[i]); k != 0) return k < 0;
            }
            return false;
        });
        // Ties at the cut-off can leave more groups than wanted, so the cut must follow the sort.
        if (out.size() > wanted) out.erase(out.begin() + static_cast<std::ptrdiff_t>(wanted), out.end());
        return out;
    });
}

core::Result<std::vector<Row>> newest_alert_sources(Connection& c, std::int64_t limit) {
    return in_read(c, [limit](Connection& tx) -> core::Result<std::vector<Row>> {
        std::vector<Row> out;
        if (limit == 0) return out;
        const auto wanted = limit < 0 ? std::size_t(-1) : static_cast<std::size_t>(limit);

        auto scan = tx.prepare_cached(kSourceScan);
        if (!scan) return std::unexpected(scan.error());
        // Each source's newest time is where the backward walk meets it first; among its alerts of that
        // time the walk meets the first stored last, and that is the one whose columns stand for it.
        std::unordered_map<std::string, std::size_t> index;
        std::vector<Row> newest;
        std::optional<Value> cutoff;
        std::string key;
        while (true) {
            auto more = (*scan)->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            Row row = (*scan)->row();
            // Column 4 is ts. Rows equal to the cut-off are still read, both for further sources
            // of that time and for earlier stored alerts of sources already met.
            if (cutoff && compare_sql_values(row[4], *cutoff) < 0) break;
            key.clear();
            append_key(key, row[0]);
            // Maps a source's key to its position in newest, which stays valid because the vector
            // only grows until the walk ends.
            auto [it, fresh] = index.try_emplace(key, newest.size());
            if (fresh) {
                newest.push_back(std::move(row));
                // The time is read from the stored row because row has just been moved from.
                if (newest.size() == wanted) cutoff = newest.back()[4];
            } else if (compare_sql_values(row[4], newest[it->second][4]) == 0) {
                // If a source has alerts 1 and 2 at time 50 and alert 3 at time 40, the walk meets
                // 2, 1, 3: alert 1 replaces 2, and 3 is passed over.
                newest[it->second] = std::move(row);
            }
        }
        std::stable_sort(newest.begin(), newest.end(), [](const Row& a, const Row& b) {
            if (const int t = compare_sql_values(a[4], b[4]); t != 0) return t > 0;
            return compare_sql_values(a[0], b[0]) > 0;
        });
        if (newest.size() > wanted) newest.erase(newest.begin() + static_cast<std::ptrdiff_t>(wanted), newest.end());
        // The rows still carry ts as a fifth column, after the four that the plain statement
        // selects.
        return newest;
    });
}

}  // namespace corvantide::db
