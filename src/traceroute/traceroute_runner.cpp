/*
 * Runs the trace tool on the blocking pool and lets callers with the same target share its
 * outcome. A call first looks for a running trace to wait on; otherwise it takes a permit,
 * registers a Watch under the target, runs the tool, parses the output and publishes the outcome.
 * Cleanup rests on destructors, so it also happens when the calling coroutine is abandoned during
 * the run: the in-flight entry goes first, then the permit. Waiters are resumed outside the
 * mutexes, by a post to their own executor.
 */
#include "traceroute/traceroute_runner.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/sharded_map.hpp"
#include "core/time_text.hpp"
#include "platform/child_process.hpp"
#include "platform/ip_address.hpp"
#include "platform/trace_command.hpp"
#include "threat_intel/geoip.hpp"
#include "traceroute/tracert_parser.hpp"

namespace corvantide::traceroute {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::traceroute";

using Resume = std::move_only_function<void()>;

// Wraps a handler as a call that posts it, so whoever wakes a waiter does not run that waiter's
// coroutine on its own stack. The handler is moved out, so call the result once.
template <class Handler>
Resume resumption(Handler handler) {
    // Read before `handler` is moved into the lambda.
    auto ex = asio::get_associated_executor(handler);
    return [ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); };
}

// Permits handed out in arrival order: a released permit goes straight to the longest waiter, so a
// newcomer cannot overtake it.
class FairSemaphore {
public:
    // Needs at least one permit; with zero, `acquire` would never complete.
    explicit FairSemaphore(std::size_t permits) : available_(permits) {}

    asio::awaitable<void> acquire() {
        // Named rather than a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
        auto initiation = [this](auto handler) {
            Resume resume = resumption(std::move(handler));
            std::unique_lock lock(mutex_);
            // Waiters are queued only while `available_` is zero, and `release` raises it only
            // when the queue is empty, so free permits and waiters never coexist.
            if (queue_.empty() && available_ > 0) {
                --available_;
                lock.unlock();
                resume();
                return;
            }
            queue_.push_back(std::move(resume));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                             asio::use_awaitable);
    }

    // With one permit held by A and B, C queued, A's release wakes B and leaves `available_` at
    // zero; C follows when B releases.
    void release() {
        Resume next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                ++available_;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }

    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<Resume> queue_;
};

// Adopts a permit already acquired. Giving back clears the pointer, so an early `give_back`
// followed by the destructor releases once.
class Permit {
public:
    explicit Permit(FairSemaphore& s) : s_(&s) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { give_back(); }
    void give_back() {
        if (s_ != nullptr) std::exchange(s_, nullptr)->release();
    }

private:
    FairSemaphore* s_;
};

// The error of a failed run travels to the callers that shared it as its text alone.
using Outcome = std::variant<TracerouteResult, std::string>;

// One value for any number of waiters: none yet, then an outcome, or closed without one.
class Watch {
public:
    void publish(Outcome outcome) {
        std::vector<Resume> waiters;
        {
            std::lock_guard lock(mutex_);
            // The first outcome stands; one that arrives later, or after closing, is dropped.
            if (outcome_ || closed_) return;
            outcome_ = std::move(outcome);
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w();
    }

    // Keeps an outcome already published, so a late waiter still receives it; only a watch without
    // one then yields nothing.
    void close() {
        std::vector<Resume> waiters;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w();
    }

    asio::awaitable<std::optional<Outcome>> wait() {
        auto initiation = [this](auto handler) {
            Resume resume = resumption(std::move(handler));
            std::unique_lock lock(mutex_);
            // Checked under the same lock that guards the waiter list, so an outcome cannot slip
            // in between the check and the push and leave this waiter asleep.
            if (outcome_ || closed_) {
                lock.unlock();
                resume();
                return;
            }
            waiters_.push_back(std::move(resume));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                             asio::use_awaitable);
        std::lock_guard lock(mutex_);
        // Copied, not moved, since other waiters read the same outcome.
        co_return outcome_;
    }

private:
    std::mutex mutex_;
    std::optional<Outcome> outcome_;
    bool closed_ = false;
    std::vector<Resume> waiters_;
};

using InFlightMap = core::ShardedMap<std::string, std::shared_ptr<Watch>>;

const threat_intel::GeoIp& no_location() {
    static const threat_intel::GeoIp empty(nullptr, nullptr, nullptr, std::nullopt);
    return empty;
}

core::SysNanos now() {
    // The system clock's own tick differs between platforms, hence the cast.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Held by shared pointer and copied into each `run`, so a run in progress can outlive the runner
// object.
struct TracerouteRunner::Impl {
    Impl(std::shared_ptr<const platform::TraceCommand> c, core::BlockingPool& p, RunnerSettings s)
        : command(std::move(c)), pool(p), settings(s), permits(s.concurrent_runs) {}

    std::shared_ptr<const platform::TraceCommand> command;
    core::BlockingPool& pool;
    const RunnerSettings settings;
    FairSemaphore permits;
    InFlightMap in_flight;
};

namespace {

// The owner's hold on its in-flight entry. However the run ends (its outcome published, or its caller
// abandoned), the entry goes, waiters without an outcome are told, and the tool is stopped.
class InFlightEntry {
public:
    // Create it only after the insert succeeded: the destructor erases by target and would
    // otherwise remove another run's entry.
    InFlightEntry(InFlightMap& map, std::string target, std::shared_ptr<Watch> watch)
        : map_(map), target_(std::move(target)), watch_(std::move(watch)) {}
    InFlightEntry(const InFlightEntry&) = delete;
    InFlightEntry& operator=(const InFlightEntry&) = delete;
    ~InFlightEntry() {
        stop_.request_stop();
        // Erased before closing, so a caller arriving after the close starts its own run instead
        // of finding a finished watch.
        map_.erase(target_);
        watch_->close();
    }
    std::stop_token stop_token() const { return stop_.get_token(); }
    void publish(Outcome outcome) { watch_->publish(std::move(outcome)); }

private:
    InFlightMap& map_;
    std::string target_;
    std::shared_ptr<Watch> watch_;
    std::stop_source stop_;
};

// Takes its arguments by value so that they live in the coroutine frame; the watch thus survives
// the owner dropping it.
asio::awaitable<core::Result<TracerouteResult>> wait_for(std::shared_ptr<Watch> watch, std::string target) {
    std::optional<Outcome> outcome = co_await watch->wait();
    if (!outcome) co_return core::fail(fmt::format("In-flight traceroute watch closed for {}", target));
    if (auto* result = std::get_if<TracerouteResult>(&*outcome)) co_return std::move(*result);
    co_return core::fail(std::get<std::string>(std::move(*outcome)));
}

core::Result<TracerouteResult> finish(const std::string& target, const core::Result<platform::TraceOutput>& out,
                                      const threat_intel::GeoIp& geoip) {
    if (!out) return core::fail(out.error().context(std::string(kSpawnFailed)));
    std::vector<models::TracerouteHop> hops = parse_tracert_output(platform::decode_output(out->lines), geoip);
    // A timeout is an error only without hops: timed out with 4 hops succeeds with those 4, timed
    // out with none gives `kTimedOutNoHops`, and a normal end with none gives `kNoHops`.
    if (hops.empty()) return core::fail(std::string(out->timed_out ? kTimedOutNoHops : kNoHops));
    if (out->timed_out) CVT_WARN(kTarget, "Traceroute to {} timed out, keeping {} partial hops", target, hops.size());
    return TracerouteResult{target, std::move(hops), core::rfc3339_db(now())};
}

platform::TraceRequest trace_request(const std::string& target, const RunnerSettings& s, std::stop_token stop) {
    platform::TraceRequest r;
    r.target = target;
    r.max_hops = s.max_hops;
    r.probe_wait = s.probe_wait;
    r.deadline = s.deadline;
    // Links the tool to the in-flight entry, whose destructor requests the stop.
    r.stop = std::move(stop);
    return r;
}

}  // namespace

TracerouteRunner::TracerouteRunner(std::shared_ptr<const platform::TraceCommand> command, core::BlockingPool& pool,
                                   RunnerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(command), pool, settings)) {}

TracerouteRunner::~TracerouteRunner() = default;

// A run is entered here only once it has its permit, so two queued calls for one target add two to
// `waiting` and nothing to `in_flight`.
std::size_t TracerouteRunner::in_flight() const { return impl_->in_flight.size(); }
std::size_t TracerouteRunner::waiting() const { return impl_->permits.waiting(); }

asio::awaitable<core::Result<TracerouteResult>> TracerouteRunner::run(
    std::string target, std::shared_ptr<const threat_intel::GeoIp> geoip) {
    std::shared_ptr<Impl> self = impl_;
    // The tool gets the target as its last argument; only an address can never be read as an option.
    if (!platform::IpAddress::parse(target)) co_return core::fail(std::string(kNotAnAddress));

    // Joining comes before the permit, so sharing a run takes up no place.
    if (auto running = self->in_flight.get(target)) co_return co_await wait_for(std::move(*running), target);

    co_await self->permits.acquire();
    // Declared before `entry` and so destroyed after it: the target is free again before the next
    // queued run is let in.
    Permit permit(self->permits);
    auto watch = std::make_shared<Watch>();
    // A run for the target may have started while this call waited for its place.
    while (!self->in_flight.insert_if_absent(target, watch)) {
        if (auto running = self->in_flight.get(target)) {
            // Returned before waiting, or this call would hold a place while doing no work.
            permit.give_back();
            co_return co_await wait_for(std::move(*running), target);
        }
    }
    InFlightEntry entry(self->in_flight, target, watch);
    CVT_DEBUG(kTarget, "Running traceroute to {}", target);

    // Owns copies of the command and request, because the pool thread may still use them after an
    // abandoned caller's frame is gone.
    auto job = [command = self->command, request = trace_request(target, self->settings, entry.stop_token())] {
        return command->run(request);
    };
    core::Result<platform::TraceOutput> out = co_await self->pool.run(std::move(job));

    core::Result<TracerouteResult> result = finish(target, out, geoip ? *geoip : no_location());
    if (result) {
        // Published before `entry` is destroyed, so the close that follows finds an outcome and
        // waiters get a copy of it.
        entry.publish(*result);
    } else {
        entry.publish(result.error().message());
    }
    co_return result;
}

}  // namespace corvantide::traceroute
