#include "capture/shared_connect_owners.hpp"

#include <algorithm>

namespace corvantide::capture {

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
    : source_(std::move(source)), backlog_(std::max<std::size_t>(backlog, 1)), cursors_(readers) {}

std::shared_ptr<platform::ConnectOwners> SharedConnectOwners::reader(std::size_t i) {
    return std::make_shared<Reader>(shared_from_this(), i);
}

core::Result<std::vector<platform::ConnectOwnerRecord>> SharedConnectOwners::read(
    std::chrono::steady_clock::duration max_age) {
    std::lock_guard lock(read_mutex_);
    return source_->read(max_age);
}

std::uint64_t SharedConnectOwners::take(std::size_t i, std::vector<platform::PortEvent>& out) {
    std::lock_guard lock(events_mutex_);
    fresh_.clear();
    source_lost_ = source_->take_port_events(fresh_);
    log_.insert(log_.end(), fresh_.begin(), fresh_.end());

    Cursor& me = cursors_.at(i);
    const std::uint64_t end = log_start_ + log_.size();
    out.insert(out.end(), log_.begin() + static_cast<std::ptrdiff_t>(me.next - log_start_), log_.end());
    me.next = end;

    // What every worker has taken goes; past the backlog, what the slowest have not taken goes too.
    std::uint64_t keep_from = end;
    for (const Cursor& c : cursors_) keep_from = std::min(keep_from, c.next);
    if (end - keep_from > backlog_) keep_from = end - backlog_;
    if (keep_from > log_start_) {
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(keep_from - log_start_));
        log_start_ = keep_from;
        for (Cursor& c : cursors_) {
            if (c.next < keep_from) {
                c.dropped += keep_from - c.next;
                c.next = keep_from;
            }
        }
    }
    return source_lost_ + me.dropped;
}

}  // namespace corvantide::capture
