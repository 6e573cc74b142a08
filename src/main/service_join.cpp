/*
 * Spawns each member as its own coroutine and parks the caller on a timer used purely as a
 * wake-up. Each completion handler turns an escaped exception into an error, stores its status in
 * the shared state and lowers the count. The last handler cancels the timer, and the caller
 * returns the results.
 */
#include "main/service_join.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace corvantide::main {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent";

std::atomic<std::size_t> next_start{0};

struct JoinState {
    explicit JoinState(asio::any_io_executor ex, std::size_t n) : done(ex), results(n), remaining(n) {
        done.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer done;
    std::vector<core::Status> results;
    // Not atomic, so completion handlers must not run in parallel on the executor.
    std::size_t remaining;
};

}  // namespace

asio::awaitable<std::vector<core::Status>> run_services(std::vector<ServiceMember> members) {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = members.size();
    if (n == 0) co_return std::vector<core::Status>{};
    auto state = std::make_shared<JoinState>(ex, n);
    const std::size_t start = next_start.fetch_add(1) % n;
    for (std::size_t k = 0; k < n; ++k) {
        // With three members and start 2, the order is 2, 0, 1.
        const std::size_t i = (start + k) % n;
        auto name = members[i].name;
        // The closure in run must outlive a coroutine that reads its captures; members, held in
        // this frame, keeps it alive until the join ends.
        asio::co_spawn(ex, members[i].run(), [state, i, name](std::exception_ptr fault, core::Status result) {
            if (fault) {
                std::string reason = "unknown fault";
                try {
                    std::rethrow_exception(fault);
                } catch (const std::exception& e) {
                    reason = e.what();
                } catch (...) {
                }
                result = core::fail(std::move(reason));
            }
            if (!result) {
                CVT_ERROR(kTarget, "Service {} ended with an error: {}", name, result.error().chain());
            }
            state->results[i] = std::move(result);
            if (--state->remaining == 0) state->done.cancel();
        });
    }
    // Tested before waiting, since a cancel with no wait pending wakes nobody.
    while (state->remaining > 0) {
        boost::system::error_code ec;
        co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(state->results);
}

}  // namespace corvantide::main
