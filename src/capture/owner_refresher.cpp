#include "capture/owner_refresher.hpp"

#include <utility>

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvantide::capture {

namespace {

// How long the thread watches for the next request after a refresh before it sleeps, and how long
// the capture side watches for a completed refresh before it sleeps: about what a wake-up through
// the kernel costs the waker and the woken together.
constexpr std::chrono::microseconds kWatchRequests{200};
constexpr std::chrono::microseconds kWatchCompletion{20};
// Refreshes asked for back to back begin at least this far apart: the misses of that time share
// one, and the capture thread applies one snapshot for them instead of one each. A refresh that
// reads the system's tables takes far longer than this, so only cheap ones are held back.
constexpr std::chrono::microseconds kCoalesce{10};

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Spins until `done()` or `limit` has passed; the clock is read every few dozen spins only.
template <class Done>
bool watch(std::chrono::microseconds limit, Done&& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned spins = 1;; ++spins) {
        if (done()) return true;
        relax();
        if ((spins & 63) == 0 && std::chrono::steady_clock::now() >= until) return done();
    }
}

}  // namespace

OwnerRefresher::OwnerRefresher(PortMapper::Collector collect) : collect_(std::move(collect)) {
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "owner-refresh");
}

OwnerRefresher::~OwnerRefresher() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    thread_.join();
}

void OwnerRefresher::request() {
    // Only the first request since the last refresh began needs the thread's attention, and only
    // a sleeping thread needs waking. Both flags are sequentially consistent, against the thread's
    // setting `sleeping_` and then reading `pending_`: one of the two sides sees the other.
    if (pending_.exchange(true)) return;
    if (!sleeping_.load()) return;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
}

bool OwnerRefresher::request_unless_pending() {
    if (pending_.load(std::memory_order_relaxed)) return false;
    request();
    return true;
}

std::vector<CompletedRefresh> OwnerRefresher::take_completed() {
    while (completed_lock_.test_and_set(std::memory_order_acquire)) relax();
    std::vector<CompletedRefresh> out(std::make_move_iterator(completed_.begin()),
                                      std::make_move_iterator(completed_.end()));
    completed_.clear();
    completed_count_.store(0, std::memory_order_release);
    completed_lock_.clear(std::memory_order_release);
    return out;
}

std::vector<CompletedRefresh> OwnerRefresher::take() {
    if (!ready()) return {};
    return take_completed();
}

std::vector<CompletedRefresh> OwnerRefresher::wait() {
    if (!watch(kWatchCompletion, [this] { return ready(); })) {
        awaited_.store(true);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return completed_count_.load() != 0; });
        awaited_.store(false);
    }
    return take_completed();
}

bool OwnerRefresher::next_request() {
    const auto asked = [this] { return stop_.load(std::memory_order_relaxed) || pending_.load(); };
    if (!watch(kWatchRequests, asked)) {
        sleeping_.store(true);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, asked);
        sleeping_.store(false);
    }
    // A stop still serves what was asked before it, so nobody waits for an answer in vain.
    return pending_.load();
}

void OwnerRefresher::run() {
    auto last_began = std::chrono::steady_clock::now() - kCoalesce;
    while (next_request()) {
        const auto due = last_began + kCoalesce;
        if (std::chrono::steady_clock::now() < due)
            (void)watch(kCoalesce, [&] {
                return stop_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= due;
            });
        last_began = std::chrono::steady_clock::now();
        // Cleared before the count is read, by an exchange so that it reads the latest request: a
        // request that came before it is answered by this refresh (its frame is in the count), one
        // that comes after finds the flag clear and asks for the next refresh.
        (void)pending_.exchange(false, std::memory_order_acq_rel);
        CompletedRefresh done;
        done.began_after = arrived_.load(std::memory_order_acquire);
        const std::chrono::steady_clock::time_point read_at{
            std::chrono::steady_clock::duration(arrived_at_.load(std::memory_order_relaxed))};
        done.number = begun_.fetch_add(1, std::memory_order_acq_rel) + 1;
        done.snapshot = collect_ ? collect_() : PortMapper::Snapshot{};
        done.snapshot.read_at = read_at;
        if (!collect_) done.snapshot.error = "no socket table";
        while (completed_lock_.test_and_set(std::memory_order_acquire)) relax();
        completed_.push_back(std::move(done));
        completed_count_.store(completed_.size());
        completed_lock_.clear(std::memory_order_release);
        // Against the capture side's setting `awaited_` and then reading the count, as in request().
        if (awaited_.load()) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }
}

}  // namespace corvantide::capture
