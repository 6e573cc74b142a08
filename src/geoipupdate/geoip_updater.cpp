/*
 * Runs the external updater as a child process on the blocking pool, so the waiting coroutine does
 * not hold its own thread, and turns the outcome into a result text. A start failure, a bad exit
 * and a success take separate branches, and only success stores a time behind the updater's lock.
 * A separate probe asks the tool for its version under the same limits. A daily loop calls the
 * update and goes on after failures until its timer is cancelled.
 */
#include "geoipupdate/geoip_updater.hpp"

#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/unicode_space.hpp"
#include "platform/child_process.hpp"

namespace corvantide::geoipupdate {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::geoipupdate";
constexpr std::string_view kTaskTarget = "corvantide_agent";
constexpr std::chrono::seconds kUpdatePeriod{86400};
// The tool prints a few lines; more is kept only up to this.
constexpr std::size_t kMaxOutput = 1024U * 1024U;

platform::ChildOptions tool_options(const UpdaterTool& tool) {
    platform::ChildOptions options;
    options.timeout = tool.timeout;
    options.max_output = kMaxOutput;
    return options;
}

std::vector<std::string> update_argv(const GeoIpUpdater& u) { return {u.tool().program, "-d", u.dir()}; }
std::vector<std::string> version_argv(const GeoIpUpdater& u) { return {u.tool().program, "--version"}; }

// The system's own text of a start failure, without the runner's words around it.
std::string start_error_text(const core::Error& e) { return e.causes().empty() ? e.message() : e.causes().front(); }

core::SysNanos now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

asio::awaitable<core::Result<std::string>> run_geoipupdate(const GeoIpUpdater& updater) {
    // The job owns copies of its arguments and options, so the pool's thread reads nothing of the
    // updater while the child runs.
    auto job = [argv = update_argv(updater), options = tool_options(updater.tool())] {
        return platform::run_child(argv, options);
    };
    core::Result<platform::ChildResult> child = co_await updater.pool().run(std::move(job));
    if (!child) {
        std::string text = fmt::format("geoipupdate not available or failed to start: {}",
                                       start_error_text(child.error()));
        CVT_WARN(kTarget, "{}", text);
        co_return core::fail(std::move(text));
    }
    // Killed at its time-out or by a signal counts as not exiting with 0.
    if (child->exit_code != 0 || child->timed_out) {
        std::string text = fmt::format("geoipupdate failed: {}",
                                       core::trim_unicode_space(platform::decode_output(child->error_output)));
        CVT_WARN(kTarget, "{}", text);
        co_return core::fail(std::move(text));
    }
    // Taken before waiting for the lock, so that slow readers do not shift the recorded time.
    const core::SysNanos finished = now();
    {
        // The inner scope ends the guard, so the lock is free again before the output is decoded
        // and logged.
        auto guard = co_await updater.last_update()->write();
        *guard = finished;
    }
    std::string text = fmt::format("geoipupdate OK: {}",
                                   core::trim_unicode_space(platform::decode_output(child->output)));
    CVT_INFO(kTarget, "{}", text);
    co_return text;
}

asio::awaitable<bool> geoipupdate_available(const GeoIpUpdater& updater) {
    auto job = [argv = version_argv(updater), options = tool_options(updater.tool())] {
        // A tool that cannot be started and one that does not succeed both give false; nothing is
        // logged here.
        auto child = platform::run_child(argv, options);
        return child && child->succeeded();
    };
    co_return co_await updater.pool().run(std::move(job));
}

asio::awaitable<void> geoip_update_task(std::shared_ptr<GeoIpUpdater> updater) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first tick, at start, is let go: the first update comes one period after start. A tick missed
    // while an update ran comes at once after it.
    auto next = std::chrono::steady_clock::now() + kUpdatePeriod;
    while (true) {
        // `next` is an absolute time, so an update's length does not push later ones back: with a
        // start at 0 s, a run from 86400 s to 86500 s is still followed by one at 172800 s.
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        next += kUpdatePeriod;
        CVT_INFO(kTaskTarget, "🌍 GeoIP scheduled update");
        auto result = co_await run_geoipupdate(*updater);
        // A failure is logged and the loop goes on; the next try is the next tick.
        if (!result) CVT_WARN(kTaskTarget, "geoipupdate failed: {}", result.error().message());
    }
}

}  // namespace corvantide::geoipupdate
