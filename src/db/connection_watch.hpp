#pragma once

// What a reader needs to know to keep figures over `connections` from one snapshot to the next
// without reading the whole table again: which of the agent's own deletes may have taken rows, and
// whether any other program committed to the file.
//
// The agent itself only ever inserts connections (ids rising, the table being AUTOINCREMENT) and
// deletes those started before a cutoff; it never updates one. A reader that knows every delete's
// cutoff and that no other program wrote can therefore follow the table by its new ids and its
// window's old end alone. Another program can do anything (update, delete, insert with any id), so
// its commits are only ever detected, never followed.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace corvantide::db {

class Connection;

class ConnectionWatch {
public:
    // Around each of the agent's deletes of connections started before `cutoff`, on the writer's
    // thread. Announced before the statement runs, so that a reader whose snapshot holds the delete
    // has seen it announced whatever happens between the commit and the end mark.
    void delete_begins(std::string cutoff);
    void delete_ends();

    // The number of deletes announced and the number ended so far. The writer runs one at a time,
    // so the ended ones are the first `ended` announced.
    std::uint64_t deletes_announced() const;
    std::uint64_t deletes_ended() const;
    // Whether every delete announced from number `from` on (up to the `*announced` returned) took
    // only rows started before `cutoff` (compared as the statement compares texts). None when the
    // oldest of them is no longer remembered.
    std::optional<bool> deletes_below(std::uint64_t from, const std::string& cutoff, std::uint64_t* announced) const;

    // On the writer connection only: looks at its data version, which moves only when another
    // connection committed since its previous look, and counts up when it moved (or when the
    // connection is not the one of the previous look: `opened` counts the writer's openings, and a
    // reopened connection knows nothing of what came before it). Returns the count, or none when the
    // look fails.
    std::optional<std::uint64_t> observe_writer(Connection& writer, std::uint64_t opened);
    // The count as the latest look left it, without looking.
    std::uint64_t foreign_commits() const;

private:
    static constexpr std::size_t kRemembered = 256;
    mutable std::mutex mutex_;
    std::deque<std::string> cutoffs_;  // of the announced deletes, the oldest remembered first
    std::uint64_t announced_ = 0;
    std::uint64_t ended_ = 0;
    std::uint64_t foreign_ = 0;
    std::optional<std::int64_t> writer_version_;
    std::uint64_t writer_opened_ = 0;
};

}  // namespace corvantide::db
