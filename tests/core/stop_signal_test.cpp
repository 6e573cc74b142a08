/*
 * Exercises waiting on StopSignal and InFlight from coroutines, with the test thread running the
 * io_context and a second thread causing the early wake-ups. run() returns once the io_context has
 * no work left, so results that a coroutine writes through captured references are read after it.
 * Where the result is an optional, an empty one means that the wait never finished, which differs
 * from an answer of false.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/stop_signal.hpp"

namespace corvantide::core {
namespace {

namespace asio = boost::asio;

// A stop or the end of the last piece of work wakes sleepers at once, from any thread; without
// either they sleep to their deadline.
TEST(StopSignal, WakesSleepersEarlyAndOnlyThen) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool stop_from_thread;
        std::chrono::milliseconds deadline;
        bool expect_stopped;
    };
    for (const Case& c :
         {Case{"requested from another thread", true, 60s, true}, Case{"never requested", false, 50ms, false}}) {
        asio::io_context io;
        StopSignal stop;
        std::optional<bool> stopped;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                stopped = co_await stop.sleep_until(std::chrono::steady_clock::now() + c.deadline);
            },
            asio::detached);
        std::thread requester;
        // The request may come before the coroutine starts or while it sleeps; both orders must
        // give true.
        if (c.stop_from_thread) requester = std::thread([&] { stop.request(); });
        io.run();
        // The thread refers to stop, so it has to end before stop leaves scope. Without a request
        // the thread object is empty and not joinable.
        if (requester.joinable()) requester.join();
        ASSERT_TRUE(stopped) << c.name;
        EXPECT_EQ(*stopped, c.expect_stopped) << c.name;
    }

    // Already requested: no sleep at all, however far the deadline.
    asio::io_context io;
    StopSignal stop;
    stop.request();
    bool stopped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            stopped = co_await stop.sleep_until(std::chrono::steady_clock::time_point::max());
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(stopped);
}

TEST(InFlight, IdleOnceEveryTicketIsGone) {
    using namespace std::chrono_literals;
    asio::io_context io;
    auto work = std::make_shared<InFlight>();
    std::vector<InFlight::Ticket> tickets;
    tickets.push_back(work->enter());
    tickets.push_back(work->enter());
    EXPECT_EQ(work->count(), 2u);

    std::optional<bool> idle;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { idle = co_await work->idle_by(std::chrono::steady_clock::now() + 60s); },
        asio::detached);
    // poll() runs the coroutine up to its wait without blocking, so the tickets are dropped while
    // it is already waiting.
    io.poll();
    std::thread ender([&] { tickets.clear(); });
    io.run();
    ender.join();
    ASSERT_TRUE(idle);
    EXPECT_TRUE(*idle);

    // Work that never ends: the wait gives up at its deadline.
    auto stuck = work->enter();
    asio::io_context io2;
    // idle still holds true from the first wait, so the false below can only come from this
    // coroutine.
    asio::co_spawn(
        io2, [&]() -> asio::awaitable<void> { idle = co_await work->idle_by(std::chrono::steady_clock::now() + 20ms); },
        asio::detached);
    io2.run();
    EXPECT_FALSE(*idle);
}

}  // namespace
}  // namespace corvantide::core
