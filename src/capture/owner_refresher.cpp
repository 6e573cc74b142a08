#include "capture/owner_refresher.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <pthread.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvantide::capture {

namespace {

// How long the capture side watches for a completed refresh before it sleeps: about what a wake-up
// through the kernel costs the waker and the woken together. The refresher itself never watches:
// a refresh is followed by its floor, and names are asked one connection at a time, milliseconds
// apart, so a watch would only burn what it waits for.
constexpr std::chrono::microseconds kWatchCompletion{20};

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

// This thread's processor time so far.
std::chrono::steady_clock::duration thread_cpu() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                           std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

OwnerRefresher::OwnerRefresher(PortMapper::Collector collect, PortMapper::Namer name, RefreshPacing pacing,
                               RefresherClocks clocks)
    : collect_(std::move(collect)), name_(std::move(name)), pacing_(pacing), clocks_(std::move(clocks)) {
    if (!clocks_.steady) clocks_.steady = [] { return std::chrono::steady_clock::now(); };
    if (!clocks_.thread_cpu) clocks_.thread_cpu = thread_cpu;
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
    // Only a sleeping thread needs waking: one with nothing asked, or one waiting for its floor,
    // which reads its clock again. Both flags are sequentially consistent, against the thread's
    // setting `sleeping_` and then reading `pending_`: one of the two sides sees the other.
    pending_.store(true);
    if (!sleeping_.load()) return;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
}

void OwnerRefresher::request_names(const std::vector<std::uint32_t>& pids) {
    if (pids.empty()) return;
    {
        std::lock_guard lock(names_mutex_);
        names_.insert(names_.end(), pids.begin(), pids.end());
    }
    // As in request(): set before `sleeping_` is read, against the thread's opposite order.
    names_pending_.store(true);
    if (!sleeping_.load()) return;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
}

bool OwnerRefresher::request_unless_pending() {
    if (pending_.load(std::memory_order_relaxed)) return false;
    // Only the first request since the last refresh began needs the thread's attention.
    if (pending_.exchange(true)) return true;
    if (!sleeping_.load()) return true;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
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

OwnerRefresher::Job OwnerRefresher::next_job(std::chrono::steady_clock::time_point due) {
    // A stop serves what was asked before it at once, floor or not, so nobody waits in vain.
    const auto refresh_due = [&] {
        return pending_.load() && (stop_.load(std::memory_order_relaxed) || clocks_.steady() >= due);
    };
    const auto ready = [&] { return names_pending_.load() || refresh_due() || stop_.load(std::memory_order_relaxed); };
    if (!ready()) {
        sleeping_.store(true);
        std::unique_lock lock(mutex_);
        // A refresh asked for but not yet due is waited for until its floor has passed, as the
        // clock counts it; a request or names asked meanwhile wake the thread as ever.
        while (!ready()) {
            if (pending_.load())
                wake_.wait_for(lock, due - clocks_.steady());
            else
                wake_.wait(lock);
        }
        sleeping_.store(false);
    }
    if (names_pending_.load()) return Job::Names;
    if (refresh_due()) return Job::Refresh;
    return Job::None;
}

void OwnerRefresher::complete(CompletedRefresh done) {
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

void OwnerRefresher::run() {
    // The first refresh is due at once.
    std::chrono::steady_clock::time_point due{};
    for (;;) {
        const Job job = next_job(due);
        if (job == Job::None) return;
        if (job == Job::Names) {
            // Cleared before the list is taken: names asked after it are served by the next job.
            names_pending_.store(false);
            std::vector<std::uint32_t> pids;
            {
                std::lock_guard lock(names_mutex_);
                pids.swap(names_);
            }
            std::sort(pids.begin(), pids.end());
            pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
            CompletedRefresh done;
            if (name_) {
                done.snapshot = name_(pids);
            } else {
                // Nothing can name them: each is answered unnamed, so nothing waits for a name in vain.
                done.snapshot.read = true;
                for (const std::uint32_t pid : pids) {
                    PortMapper::Snapshot::Owner owner;
                    owner.owner.pid = pid;
                    owner.owner.name = "pid:" + std::to_string(pid);
                    owner.named = false;
                    done.snapshot.owners.push_back(std::move(owner));
                }
            }
            done.snapshot.names_only = true;
            complete(std::move(done));
            continue;
        }
        const auto began = clocks_.steady();
        const auto cpu_before = clocks_.thread_cpu();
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
        // The processor time it took, not the time it lasted: on a busy machine a refresh waits
        // for a core too, and the floor is there to bound the share of a core refreshes take.
        const auto took = clocks_.thread_cpu() - cpu_before;
        due = began + std::max<std::chrono::steady_clock::duration>(pacing_.floor, took * pacing_.cost_factor);
        complete(std::move(done));
    }
}

}  // namespace corvantide::capture
