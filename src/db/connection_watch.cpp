/*
 * Keeps, under one mutex, the counters and recent cutoffs by which readers judge whether their
 * figures still hold. Delete jobs add to them from the writer's side, and a look at SQLite's data
 * version adds foreign commits.
 */
#include "db/connection_watch.hpp"

#include "db/sqlite.hpp"

namespace corvantide::db {

void ConnectionWatch::delete_begins(std::string cutoff) {
    std::lock_guard lock(mutex_);
    cutoffs_.push_back(std::move(cutoff));
    // Only the text is dropped; announced_ keeps counting, so delete numbers stay stable.
    if (cutoffs_.size() > kRemembered) cutoffs_.pop_front();
    ++announced_;
}

void ConnectionWatch::delete_ends() {
    std::lock_guard lock(mutex_);
    if (ended_ < announced_) ++ended_;
}

std::uint64_t ConnectionWatch::deletes_announced() const {
    std::lock_guard lock(mutex_);
    return announced_;
}

std::uint64_t ConnectionWatch::deletes_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::optional<bool> ConnectionWatch::deletes_below(std::uint64_t from, const std::string& cutoff,
                                                   std::uint64_t* announced) const {
    std::lock_guard lock(mutex_);
    *announced = announced_;
    // After 300 deletes 256 cutoffs remain, so the oldest kept is number 44: `from` 43 gives none,
    // and 44 reads index 0.
    const std::uint64_t first_kept = announced_ - cutoffs_.size();
    if (from < first_kept) return std::nullopt;
    // std::string orders bytes as unsigned values, as SQLite's BINARY comparison of texts does.
    for (std::uint64_t i = from; i < announced_; ++i) {
        // An equal cutoff passes, since the deletes take strictly earlier rows.
        if (cutoffs_[static_cast<std::size_t>(i - first_kept)] > cutoff) return false;
    }
    return true;
}

std::optional<std::uint64_t> ConnectionWatch::observe_writer(Connection& writer, std::uint64_t opened) {
    // Queried before locking, so readers never wait on the database.
    auto row = writer.fetch_optional("PRAGMA data_version");
    const std::int64_t* version = row && *row && (*row)->size() > 0 ? (**row)[0].as_int() : nullptr;
    std::lock_guard lock(mutex_);
    if (version == nullptr) {
        // Whatever the next look finds, it cannot be compared with this one.
        writer_version_.reset();
        // Counted as a change, so that figures kept under the old count are not taken as current.
        ++foreign_;
        return std::nullopt;
    }
    // An empty writer_version_ differs from any number, so the first look counts up too.
    if (writer_version_ != *version || writer_opened_ != opened) ++foreign_;
    writer_version_ = *version;
    writer_opened_ = opened;
    return foreign_;
}

std::uint64_t ConnectionWatch::foreign_commits() const {
    std::lock_guard lock(mutex_);
    return foreign_;
}

}  // namespace corvantide::db
