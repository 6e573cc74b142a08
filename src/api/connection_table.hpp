#pragma once

// The API's open connections, kept within a descriptor budget, and the ends of those that stall: a
// request head that never completes, a body that trickles, a keep-alive connection left idle. Without
// these, clients that open connections and send nothing take every descriptor of the process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace corvantide::api {

using ConnectionClock = std::chrono::steady_clock;

struct ConnectionTimeouts {
    // From the connection's opening, or from the first byte of a keep-alive connection's next request.
    std::chrono::milliseconds head = std::chrono::seconds(30);
    // From the arrival of the head.
    std::chrono::milliseconds body = std::chrono::seconds(60);
    // Between an answer and the first byte of the next request.
    std::chrono::milliseconds idle = std::chrono::seconds(120);
    // A live-feed client that takes no byte of a message for this long is closed: one that stops
    // reading would otherwise keep its connection, and its place among them, while it stays.
    std::chrono::milliseconds feed_write = std::chrono::seconds(10);
};

// What the database, the capture, the /proc readers and outgoing requests need besides the API.
inline constexpr std::uint64_t kReservedDescriptors = 256;

// The connections that fit in `descriptor_limit` once `in_use` and the reserve are set aside; at least
// one, so that a tiny limit still leaves the dashboard reachable.
std::size_t connection_cap(std::uint64_t descriptor_limit, std::uint64_t in_use) noexcept;

// The process's soft RLIMIT_NOFILE; nothing when it cannot be read or is unlimited.
std::optional<std::uint64_t> descriptor_limit() noexcept;
// The descriptors open now; zero when they cannot be counted.
std::uint64_t descriptors_in_use() noexcept;

class ConnectionTable;

// One open connection as the table sees it. The connection moves it from phase to phase; the table
// reads it from other threads, so the phase and its start share one atomic word.
class ConnectionEntry {
public:
    enum class Phase : std::uint8_t {
        Head,     // waiting for a request head
        Idle,     // keep-alive, waiting for the first byte of the next request
        Body,     // reading a body
        Busy,     // in a handler, writing an answer, switched to WebSocket: no time-out
        Closing,  // chosen by the table; final
    };

    ConnectionEntry() = default;
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;
    virtual ~ConnectionEntry() = default;

    // Enters `phase`, timed from `since`. False once the table has chosen to close the connection:
    // the connection then ends instead of going on.
    bool enter(Phase phase, ConnectionClock::time_point since) noexcept;
    bool closing() const noexcept;
    Phase phase() const noexcept;

    // Ends the connection. Called by the table, outside its lock, on whichever thread found the
    // reason; the connection's own work may be running elsewhere at the same moment.
    virtual void close() = 0;

private:
    friend class ConnectionTable;

    static std::uint64_t pack(Phase phase, ConnectionClock::time_point since) noexcept;
    static Phase phase_of(std::uint64_t word) noexcept;
    static ConnectionClock::time_point since_of(std::uint64_t word) noexcept;

    std::atomic<std::uint64_t> state_{0};
    std::list<std::shared_ptr<ConnectionEntry>>::iterator position_;
    bool listed_ = false;  // guarded by the table's lock
};

class ConnectionTable {
public:
    ConnectionTable(std::size_t cap, ConnectionTimeouts timeouts);

    // Counts a new connection, waiting for its head from `now`. Over the cap, the connection that has
    // waited longest for a request head is closed, which is the new one when no other is waiting.
    void admit(std::shared_ptr<ConnectionEntry> entry, ConnectionClock::time_point now);
    // The connection has ended; its descriptor is free.
    void remove(ConnectionEntry& entry);
    // Closes the connections whose phase has outlived its time-out.
    void sweep(ConnectionClock::time_point now);

    // Connections counted and not being closed.
    std::size_t open() const;
    std::size_t cap() const noexcept { return cap_; }
    const ConnectionTimeouts& timeouts() const noexcept { return timeouts_; }
    // How often `sweep` runs: a time-out is overrun by at most an eighth of the shortest, and at most
    // a second.
    ConnectionClock::duration sweep_interval() const noexcept;

private:
    std::optional<std::chrono::milliseconds> timeout_of(ConnectionEntry::Phase phase) const noexcept;
    // Marks the entry Closing unless it has moved from `seen`; true when it was marked.
    bool doom(ConnectionEntry& entry, std::uint64_t seen);

    const std::size_t cap_;
    const ConnectionTimeouts timeouts_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<ConnectionEntry>> entries_;  // in order of admission
    std::size_t closing_ = 0;                              // entries marked Closing and still listed
};

}  // namespace corvantide::api
