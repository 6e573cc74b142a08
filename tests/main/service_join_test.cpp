/*
 * Checks how run_services joins several members on one io_context. Each test builds a list of
 * members, spawns the join, runs the loop until no work is left and then reads two records: the
 * names in the order the members ended, and the statuses the completion handler stored. Both
 * records are locals that outlive io.run(), and a single thread runs everything, so no locking is
 * needed.
 */
#include "main/service_join.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvantide::main {
namespace {

namespace asio = boost::asio;

// A member that waits on a timer for `ticks` rounds and then ends with `result`.
ServiceMember member(std::string name, int ticks, core::Status result, std::vector<std::string>* ended) {
    // The captures live in the closure and not in the coroutine frame, so the closure must outlive
    // the coroutine it started.
    return {name, [=]() -> asio::awaitable<core::Status> {
                asio::steady_timer t(co_await asio::this_coro::executor);
                for (int i = 0; i < ticks; ++i) {
                    t.expires_after(std::chrono::milliseconds(1));
                    co_await t.async_wait(asio::use_awaitable);
                }
                ended->push_back(name);
                co_return result;
            }};
}

// With 1, 5 and 3 ticks the members end as api, sync, capture, while the results stay in list
// order: api, capture, sync.
TEST(ServiceJoin, MembersEndingEarlyLeaveTheOthersRunningAndResultsKeepMemberOrder) {
    asio::io_context io;
    std::vector<std::string> ended;
    std::vector<ServiceMember> members;
    members.push_back(member("api", 1, core::fail("address in use"), &ended));
    members.push_back(member("capture", 5, core::Status{}, &ended));
    members.push_back(member("sync", 3, core::fail("boom"), &ended));
    std::optional<std::vector<core::Status>> results;
    asio::co_spawn(io, run_services(std::move(members)),
                   [&](std::exception_ptr, std::vector<core::Status> r) { results = std::move(r); });
    io.run();
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(ended, (std::vector<std::string>{"api", "sync", "capture"}));
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].error().message(), "address in use");
    EXPECT_TRUE((*results)[1].has_value());
    EXPECT_EQ((*results)[2].error().message(), "boom");
}

TEST(ServiceJoin, AFaultInOneMemberBecomesItsErrorOnly) {
    asio::io_context io;
    std::vector<std::string> ended;
    std::vector<ServiceMember> members;
    members.push_back({"faulty", []() -> asio::awaitable<core::Status> {
                           throw std::runtime_error("exploded");
                           // Never reached, but the co_return makes the lambda a coroutine, so the
                           // throw happens inside the awaitable and not in the call that creates
                           // it.
                           co_return core::Status{};
                       }});
    members.push_back(member("steady", 2, core::Status{}, &ended));
    std::optional<std::vector<core::Status>> results;
    asio::co_spawn(io, run_services(std::move(members)),
                   [&](std::exception_ptr, std::vector<core::Status> r) { results = std::move(r); });
    io.run();
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ((*results)[0].error().message(), "exploded");
    EXPECT_TRUE((*results)[1].has_value());
    EXPECT_EQ(ended, (std::vector<std::string>{"steady"}));
}

}  // namespace
}  // namespace corvantide::main
