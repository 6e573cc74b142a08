/*
 * Exercises the pieces that pass work and signals between threads and coroutines: broadcast
 * channel, stop signal, in-flight counter, sharded map and blocking pool. The coroutines run on an
 * io_context driven by the test thread, so plain locals can hold their results while other threads
 * send, request a stop, drop tickets or run jobs. A suspended coroutine still counts as work for
 * its context, so run() returns only when it has finished, and a lost wake-up shows as a hang or a
 * wrong result.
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

#include "core/blocking_pool.hpp"
#include "core/broadcast.hpp"
#include "core/runtime.hpp"
#include "core/sharded_map.hpp"
#include "core/stop_signal.hpp"
#include "support/wait.hpp"

namespace corvantide::core {
namespace {

namespace asio = boost::asio;
using Chan = Broadcast<int>;

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
    auto [tx, rx0] = Chan::channel(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(1), 3u);
    EXPECT_EQ(tx.send(2), 3u);
    for (auto* r : {&a, &b}) {
        EXPECT_EQ(std::get<int>(*r->try_recv()), 1);
        EXPECT_EQ(std::get<int>(*r->try_recv()), 2);
        EXPECT_FALSE(r->try_recv().has_value());
    }
}

TEST(Broadcast, SendWithoutReceiversReachesNobody) {
    auto [tx, rx] = Chan::channel(4);
    { auto drop = std::move(rx); }
    // Moving rx into a local that ends at once leaves the channel without receivers; sending still
    // works and returns 0.
    EXPECT_EQ(tx.send(7), 0u);
    auto late = tx.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());  // a new receiver starts at the tail
}

TEST(Broadcast, LaggingReceiverSkipsLostValuesAndGoesOn) {
    auto [tx, rx] = Chan::channel(4);
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto first = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Chan::Lagged>(*first));
    EXPECT_EQ(std::get<Chan::Lagged>(*first).missed, 6u);
    for (int expect = 6; expect < 10; ++expect) EXPECT_EQ(std::get<int>(*rx.try_recv()), expect);
    tx.send(10);
    EXPECT_EQ(std::get<int>(*rx.try_recv()), 10);
}

TEST(Broadcast, AwaitingReceiverWakesOnSendAndClosesWithLastSender) {
    asio::io_context io;
    auto [tx, rx] = Chan::channel(16);
    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(io, [&rx = rx, &got, &closed]() -> asio::awaitable<void> {
        while (true) {
            auto r = co_await rx.recv();
            if (std::holds_alternative<Chan::Closed>(r)) { closed = true; co_return; }
            got.push_back(std::get<int>(r));
        }
    }, asio::detached);
    io.poll();
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 5; ++i) tx.send(i);
    });
    // Joining first puts all five values in the channel before run() resumes the receiver.
    // Capacity 16 holds them without a lag, which std::get<int> would answer with an exception.
    producer.join();
    io.run();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(closed);
}

TEST(Broadcast, CancelWakesAPendingReceive) {
    asio::io_context io;
    auto [tx, rx] = Chan::channel(16);
    bool closed = false;
    asio::co_spawn(io, [&rx = rx, &closed]() -> asio::awaitable<void> {
        auto r = co_await rx.recv();
        closed = std::holds_alternative<Chan::Closed>(r);
    }, asio::detached);
    io.poll();
    rx.cancel();
    io.run();
    EXPECT_TRUE(closed);
}

TEST(Broadcast, CloseEndsEveryReceiverWhileSendersRemain) {
    asio::io_context io;
    auto [tx, rx] = Chan::channel(16);
    tx.send(1);  // a value not yet taken does not hold the close back
    std::vector<bool> closed(2, false);
    auto late = tx.subscribe();
    for (auto* r : {&rx, &late}) {
        asio::co_spawn(io, [r, &closed, i = r == &rx ? 0 : 1]() -> asio::awaitable<void> {
            // rx gets the 1 sent earlier before it has to wait; late subscribed after that send
            // and waits at once.
            auto got = co_await r->recv();
            while (!std::holds_alternative<Chan::Closed>(got)) got = co_await r->recv();
            closed[i] = true;
        }, asio::detached);
    }
    io.poll();
    tx.close();
    io.run();
    EXPECT_EQ(closed, (std::vector<bool>{true, true}));
    EXPECT_EQ(tx.send(2), 0u);
    auto after = tx.subscribe();
    EXPECT_TRUE(after.try_recv() && std::holds_alternative<Chan::Closed>(*after.try_recv()));
}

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
    // With a 60 s deadline a prompt true comes from the stop, while 50 ms lets the other case run
    // out by itself and give false.
    for (const Case& c : {Case{"requested from another thread", true, 60s, true},
                          Case{"never requested", false, 50ms, false}}) {
        asio::io_context io;
        StopSignal stop;
        std::optional<bool> stopped;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            stopped = co_await stop.sleep_until(std::chrono::steady_clock::now() + c.deadline);
        }, asio::detached);
        std::thread requester;
        // The coroutine starts only in io.run(), so the request may land before or during the
        // sleep; both orders must give true.
        if (c.stop_from_thread) requester = std::thread([&] { stop.request(); });
        io.run();
        if (requester.joinable()) requester.join();
        ASSERT_TRUE(stopped) << c.name;
        EXPECT_EQ(*stopped, c.expect_stopped) << c.name;
    }

    // Already requested: no sleep at all, however far the deadline.
    asio::io_context io;
    StopSignal stop;
    stop.request();
    bool stopped = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // A sleep that missed the earlier request would keep io.run() from returning.
        stopped = co_await stop.sleep_until(std::chrono::steady_clock::time_point::max());
    }, asio::detached);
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
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { idle = co_await work->idle_by(std::chrono::steady_clock::now() + 60s); },
                   asio::detached);
    io.poll();
    // Clearing the vector destroys both tickets on another thread; when the second is gone the
    // count is 0 and the 60 s wait ends with true.
    std::thread ender([&] { tickets.clear(); });
    io.run();
    ender.join();
    ASSERT_TRUE(idle);
    EXPECT_TRUE(*idle);

    // Work that never ends: the wait gives up at its deadline.
    auto stuck = work->enter();
    // io stopped when it ran out of work and would need restart(), so the second wait gets a
    // context of its own.
    asio::io_context io2;
    asio::co_spawn(io2, [&]() -> asio::awaitable<void> { idle = co_await work->idle_by(std::chrono::steady_clock::now() + 20ms); },
                   asio::detached);
    io2.run();
    // idle was true after the first wait, so false shows that the second one ran and timed out.
    EXPECT_FALSE(*idle);
}

TEST(ShardedMap, ConcurrentUpsertsAreNotLost) {
    ShardedMap<std::string, int> map(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map] {
            for (int i = 0; i < 1000; ++i) map.upsert("k" + std::to_string(i % 50), [](int& v) { ++v; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(map.size(), 50u);
    int total = 0;
    map.for_each([&](const std::string&, int v) { total += v; });
    // Four threads with 1000 upserts each over 50 keys give 80 per key. The sum holds only if a
    // new key starts at 0 and no increment is lost.
    EXPECT_EQ(total, 4000);
    EXPECT_EQ(map.retain([](const std::string&, int& v) { return v >= 80; }), 0u);
    EXPECT_EQ(map.insert("k1", 5), std::optional<int>(80));
    EXPECT_EQ(map.erase("k1"), std::optional<int>(5));
    EXPECT_FALSE(map.contains("k1"));
}

TEST(BlockingPool, CapsThreadsAndRunsEveryJob) {
    BlockingPool pool(3, std::chrono::milliseconds(50));
    std::atomic<int> running{0}, peak{0}, done{0};
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    for (int i = 0; i < 10; ++i) {
        pool.submit([&] {
            int now = ++running;
            int p = peak.load();
            // Raises peak to the highest count seen. A failed exchange reloads p, and the loop
            // stops once another thread has stored a value at least as high.
            while (now > p && !peak.compare_exchange_weak(p, now)) {}
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            --running;
            ++done;
        });
    }
    // Jobs block until release, so three running at once occupy three threads and the other seven
    // stay queued. The >= lets the wait end even above the cap; the check of peak catches that.
    EXPECT_TRUE(test::wait_until([&] { return running.load() >= 3; }, std::chrono::seconds(20)))
        << "only " << running.load() << " jobs ran at once";
    EXPECT_EQ(pool.thread_count(), 3u);
    { std::lock_guard lock(m); release = true; }
    // release was set under m, so a job between its check and its wait cannot miss this wake-up.
    // Jobs that start later find it already true.
    cv.notify_all();
    ASSERT_TRUE(test::wait_until([&] { return done.load() == 10; }, std::chrono::seconds(20)))
        << "only " << done.load() << " of 10 jobs finished";
    EXPECT_EQ(peak.load(), 3);
}

TEST(BlockingPool, AwaitedResultResumesOnTheCallersExecutor) {
    Runtime rt(1, 4);
    asio::io_context main_ctx;
    std::thread::id resumed_on;
    int value = 0;
    asio::co_spawn(main_ctx, [&]() -> asio::awaitable<void> {
        value = co_await rt.blocking().run([] { return 41 + 1; });
        resumed_on = std::this_thread::get_id();
    }, asio::detached);
    main_ctx.run();
    EXPECT_EQ(value, 42);
    // Only this thread runs main_ctx, so equal ids show that the coroutine came back to its own
    // context after the job.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvantide::core

