/*
 * Hands one event source to several workers through a log of numbered events. A worker's take()
 * empties the source into the log, copies out what lies past its own cursor, moves the cursor and
 * trims the log's front. Records go through a mutex of their own, so reading them does not hold
 * the event lock.
 */
#include "capture/shared_connect_owners.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvantide::capture {

// Forwards calls for one worker, adding its index where events are taken; tells_ports goes
// straight to the source under neither mutex.
class SharedConnectOwners::Reader final : public platform::ConnectOwners {
public:
    Reader(std::shared_ptr<SharedConnectOwners> shared, std::size_t i) : shared_(std::move(shared)), i_(i) {}

    core::Result<std::vector<platform::ConnectOwnerRecord>> read(std::chrono::steady_clock::duration max_age) override {
        return shared_->read(max_age);
    }
    bool tells_ports(platform::SocketProtocol p) const override { return shared_->source_->tells_ports(p); }
    std::uint64_t take_port_events(std::vector<platform::PortEvent>& out) override { return shared_->take(i_, out); }

private:
    std::shared_ptr<SharedConnectOwners> shared_;
    std::size_t i_;
};

SharedConnectOwners::SharedConnectOwners(std::shared_ptr<platform::ConnectOwners> source, std::size_t readers,
                                         std::size_t backlog)
    : source_(std::move(source)),
      backlog_(std::max<std::size_t>(backlog, 1)),
      cursors_(std::make_unique<Cursor[]>(readers)),
      readers_(readers) {}

std::shared_ptr<platform::ConnectOwners> SharedConnectOwners::reader(std::size_t i) {
    return std::make_shared<Reader>(shared_from_this(), i);
}

core::Result<std::vector<platform::ConnectOwnerRecord>> SharedConnectOwners::read(
    std::chrono::steady_clock::duration max_age) {
    std::lock_guard lock(read_mutex_);
    return source_->read(max_age);
}

std::uint64_t SharedConnectOwners::take(std::size_t i, std::vector<platform::PortEvent>& out) {
    if (i >= readers_) throw std::out_of_range("SharedConnectOwners: no such reader");
    Cursor& me = cursors_[i];
    // The order of the readings matters. A source with nothing waiting was emptied by a taking that
    // set `taking_` first; seeing it clear again means that taking's events are in `end_`.
    if (!source_->port_events_waiting() && !taking_.load(std::memory_order_acquire) &&
        me.next.load(std::memory_order_acquire) == end_.load(std::memory_order_acquire)) {
        return source_lost_.load(std::memory_order_relaxed) + me.dropped.load(std::memory_order_relaxed);
    }

    std::lock_guard lock(events_mutex_);
    fresh_.clear();
    taking_.store(true, std::memory_order_seq_cst);
    // Stored, not added: the source's return value is taken as a running total of its losses, and
    // the worker's own drops are added on return.
    source_lost_.store(source_->take_port_events(fresh_), std::memory_order_relaxed);
    log_.insert(log_.end(), fresh_.begin(), fresh_.end());
    const std::uint64_t end = log_start_ + log_.size();
    end_.store(end, std::memory_order_release);
    taking_.store(false, std::memory_order_release);

    // Never below `log_start_`, because the trimming below lifts every cursor it overtakes. With
    // `log_start_` 100, five events in the log and `next` 103, `end` is 105 and the last two
    // events are copied.
    const std::uint64_t next = me.next.load(std::memory_order_relaxed);
    out.insert(out.end(), log_.begin() + static_cast<std::ptrdiff_t>(next - log_start_), log_.end());
    // Moved before the minimum is taken, or the caller's old position would hold back events it
    // has just copied.
    me.next.store(end, std::memory_order_release);

    // What every worker has taken goes; past the backlog, what the slowest have not taken goes too.
    std::uint64_t keep_from = end;
    for (std::size_t c = 0; c < readers_; ++c) keep_from = std::min(keep_from, cursors_[c].next.load());
    // With `end` 1000, a backlog of 300 and the slowest cursor at 600, `keep_from` rises to 700;
    // that worker gets 100 events counted as dropped and goes on at 700.
    if (end - keep_from > backlog_) keep_from = end - backlog_;
    if (keep_from > log_start_) {
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(keep_from - log_start_));
        log_start_ = keep_from;
        for (std::size_t c = 0; c < readers_; ++c) {
            Cursor& other = cursors_[c];
            const std::uint64_t behind = other.next.load(std::memory_order_relaxed);
            if (behind < keep_from) {
                // Counted before `next` is raised, so a worker that sees the new `next` without
                // the lock also sees the count.
                other.dropped.fetch_add(keep_from - behind, std::memory_order_relaxed);
                other.next.store(keep_from, std::memory_order_release);
            }
        }
    }
    return source_lost_.load(std::memory_order_relaxed) + me.dropped.load(std::memory_order_relaxed);
}

}  // namespace corvantide::capture
