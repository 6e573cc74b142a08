/*
 * Tracks open connections in a locked list and limits both their number and the time they may
 * wait. A connection changes phase through `enter`, which takes no lock; phase and start time
 * share one atomic word, so a reader gets a matching pair. `admit` and `sweep` pick entries under
 * the lock, mark them through `doom`, and call `close` after releasing it. A marked entry stays
 * listed, counted in `closing_`, until `remove` takes it out.
 */
#include "api/connection_table.hpp"

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>

namespace corvantide::api {

namespace {

// Three bits hold values up to 7, enough for the five phases, and leave 61 bits for nanoseconds,
// about 73 years of clock time.
constexpr unsigned kPhaseBits = 3;
constexpr std::uint64_t kPhaseMask = (1U << kPhaseBits) - 1;

}  // namespace

// With a limit of 1024 and 20 descriptors in use, 277 are set aside and the cap is 747.
std::size_t connection_cap(std::uint64_t descriptor_limit, std::uint64_t in_use) noexcept {
    // One more than the cap is open for a moment: the new connection, before the table closes another.
    const std::uint64_t set_aside = in_use + kReservedDescriptors + 1;
    // Returning here also keeps the unsigned subtraction below from wrapping when the limit is
    // smaller than what is set aside.
    if (descriptor_limit <= set_aside + 1) return 1;
    return static_cast<std::size_t>(descriptor_limit - set_aside);
}

std::optional<std::uint64_t> descriptor_limit() noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t descriptors_in_use() noexcept {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

// A start of 5 ns in Body (value 2) packs to 5 * 8 + 2 = 42; masking gives 2 back and shifting
// gives 5. A time before the clock's epoch is stored as zero, since a negative value would turn
// into a huge one.
std::uint64_t ConnectionEntry::pack(Phase phase, ConnectionClock::time_point since) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    return (static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)) << kPhaseBits) |
           static_cast<std::uint64_t>(phase);
}

ConnectionEntry::Phase ConnectionEntry::phase_of(std::uint64_t word) noexcept {
    return static_cast<Phase>(word & kPhaseMask);
}

ConnectionClock::time_point ConnectionEntry::since_of(std::uint64_t word) noexcept {
    return ConnectionClock::time_point(std::chrono::duration_cast<ConnectionClock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(word >> kPhaseBits))));
}

bool ConnectionEntry::enter(Phase phase, ConnectionClock::time_point since) noexcept {
    const auto next = pack(phase, since);
    auto word = state_.load(std::memory_order_acquire);
    // A failed exchange reloads `word`, so the Closing test runs again on the new value and a mark
    // set by the table in between is not overwritten.
    do {
        if (phase_of(word) == Phase::Closing) return false;
    } while (!state_.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

bool ConnectionEntry::closing() const noexcept { return phase() == Phase::Closing; }

ConnectionEntry::Phase ConnectionEntry::phase() const noexcept {
    return phase_of(state_.load(std::memory_order_acquire));
}

ConnectionTable::ConnectionTable(std::size_t cap, ConnectionTimeouts timeouts)
    : cap_(std::max<std::size_t>(cap, 1)), timeouts_(timeouts) {}

std::optional<std::chrono::milliseconds> ConnectionTable::timeout_of(ConnectionEntry::Phase phase) const noexcept {
    switch (phase) {
        case ConnectionEntry::Phase::Head: return timeouts_.head;
        case ConnectionEntry::Phase::Idle: return timeouts_.idle;
        case ConnectionEntry::Phase::Body: return timeouts_.body;
        case ConnectionEntry::Phase::Busy:
        case ConnectionEntry::Phase::Closing: break;
    }
    return std::nullopt;
}

// Call with the lock held, because `closing_` is a plain counter, and not with a `seen` that is
// already Closing, which would be counted twice. Both callers filter that phase out.
bool ConnectionTable::doom(ConnectionEntry& entry, std::uint64_t seen) {
    const auto closing = ConnectionEntry::pack(ConnectionEntry::Phase::Closing, ConnectionEntry::since_of(seen));
    if (!entry.state_.compare_exchange_strong(seen, closing, std::memory_order_acq_rel)) return false;
    ++closing_;
    return true;
}

void ConnectionTable::admit(std::shared_ptr<ConnectionEntry> entry, ConnectionClock::time_point now) {
    // Set before the entry is listed: the initial zero word reads as Head since the clock's epoch,
    // which a sweep could take for long expired.
    entry->state_.store(ConnectionEntry::pack(ConnectionEntry::Phase::Head, now), std::memory_order_release);
    // These references keep the entries alive until `close` has run, even if `remove` drops the
    // list's own reference first.
    std::vector<std::shared_ptr<ConnectionEntry>> victims;
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        entries_.back()->position_ = std::prev(entries_.end());
        entries_.back()->listed_ = true;
        // With a cap of 2 and three live entries, one mark gives 3 - 1 = 2 and the loop ends. If
        // the chosen entry changed phase meanwhile, `doom` fails and the search starts over.
        while (entries_.size() - closing_ > cap_) {
            // A linear search, but only at the cap; keeping an order by waiting time would cost every
            // request a locked update instead.
            const std::shared_ptr<ConnectionEntry>* oldest = nullptr;
            std::uint64_t oldest_word = 0;
            for (const auto& candidate : entries_) {
                const auto word = candidate->state_.load(std::memory_order_acquire);
                const auto phase = ConnectionEntry::phase_of(word);
                // Connections reading a body or being served are not ended to make room.
                if (phase != ConnectionEntry::Phase::Head && phase != ConnectionEntry::Phase::Idle) continue;
                if (oldest == nullptr || ConnectionEntry::since_of(word) < ConnectionEntry::since_of(oldest_word)) {
                    oldest = &candidate;
                    oldest_word = word;
                }
            }
            if (oldest == nullptr) break;  // the new entry is waiting, so this is only a safeguard
            if (doom(**oldest, oldest_word)) victims.push_back(*oldest);
        }
    }
    // Outside the lock, since a `close` that led to `remove` on this thread would block on the
    // same mutex.
    for (const auto& victim : victims) victim->close();
}

void ConnectionTable::remove(ConnectionEntry& entry) {
    std::lock_guard lock(mutex_);
    // A second call for the same entry does nothing, so the counter and the list are adjusted
    // once.
    if (!entry.listed_) return;
    if (entry.closing()) --closing_;
    entry.listed_ = false;
    entries_.erase(entry.position_);  // may drop the last reference: nothing touches `entry` after this
}

void ConnectionTable::sweep(ConnectionClock::time_point now) {
    std::vector<std::shared_ptr<ConnectionEntry>> expired;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            const auto word = entry->state_.load(std::memory_order_acquire);
            const auto timeout = timeout_of(ConnectionEntry::phase_of(word));
            // A connection expires on reaching its time-out exactly; phases without one are
            // skipped.
            if (!timeout || now - ConnectionEntry::since_of(word) < *timeout) continue;
            if (doom(*entry, word)) expired.push_back(entry);
        }
    }
    for (const auto& entry : expired) entry->close();
}

std::size_t ConnectionTable::open() const {
    std::lock_guard lock(mutex_);
    return entries_.size() - closing_;
}

ConnectionClock::duration ConnectionTable::sweep_interval() const noexcept {
    // The default shortest of 30 s gives 3.75 s, cut to 1 s; 80 ms gives 10 ms; 4 ms divides to
    // zero and is raised to 1 ms.
    const auto shortest = std::min({timeouts_.head, timeouts_.body, timeouts_.idle});
    return std::clamp<ConnectionClock::duration>(shortest / 8, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

}  // namespace corvantide::api
