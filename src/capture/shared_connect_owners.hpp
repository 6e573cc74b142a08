#pragma once

// One connect-time owner source read by several capture workers. The kernel's port events leave
// through one ring, and each taking empties it; every worker's port claims must still see every
// event, in order, or a worker would call a freshly taken port held by nobody. So the events are
// kept in one log that each worker reads at its own pace, and the records are read one worker at
// a time (the source keeps buffers of its own between reads). Every frame of every worker asks for
// events, and there are seldom any: a worker that has taken the whole log while the source has
// nothing waiting and nobody is taking from it answers without the lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/connect_owners.hpp"

namespace corvantide::capture {

class SharedConnectOwners : public std::enable_shared_from_this<SharedConnectOwners> {
public:
    // Past this many events kept for a worker that has not taken them, the oldest are dropped and
    // counted as lost for that worker, whose claims then wait for a refresh (as after a full ring).
    static constexpr std::size_t kDefaultBacklog = std::size_t{1} << 18;

    SharedConnectOwners(std::shared_ptr<platform::ConnectOwners> source, std::size_t readers,
                        std::size_t backlog = kDefaultBacklog);

    // The view of worker `i` (below the `readers` given), for its port map; it keeps this alive.
    // Call on an object held by a shared_ptr.
    std::shared_ptr<platform::ConnectOwners> reader(std::size_t i);

private:
    class Reader;

    core::Result<std::vector<platform::ConnectOwnerRecord>> read(std::chrono::steady_clock::duration max_age);
    std::uint64_t take(std::size_t i, std::vector<platform::PortEvent>& out);

    std::shared_ptr<platform::ConnectOwners> source_;
    const std::size_t backlog_;
    std::mutex read_mutex_;
    std::mutex events_mutex_;
    std::vector<platform::PortEvent> fresh_;
    std::deque<platform::PortEvent> log_;
    std::uint64_t log_start_ = 0;  // sequence number of log_.front()
    // Written under the lock, read without it. `end_` is the sequence number after the log's last
    // event; `taking_` is set while the source is being emptied into the log, the moment when the
    // source has nothing waiting but the log does not yet hold what it had.
    std::atomic<std::uint64_t> end_{0};
    std::atomic<bool> taking_{false};
    std::atomic<std::uint64_t> source_lost_{0};
    struct alignas(64) Cursor {
        std::atomic<std::uint64_t> next{0};     // sequence number of the first event not yet taken
        std::atomic<std::uint64_t> dropped{0};  // events dropped before this worker took them
    };
    std::unique_ptr<Cursor[]> cursors_;
    std::size_t readers_;
};

}  // namespace corvantide::capture
