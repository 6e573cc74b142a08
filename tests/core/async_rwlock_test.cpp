/*
 * Checks that a reader-writer lock awaited by coroutines is shared by readers, exclusive for
 * writers and handed on in arrival order. Guards come from try_read and try_write, which give an
 * empty optional when refused, or from co_await on read and write, which suspend; destroying a
 * guard releases its hold. Where an io_context is used, poll() takes the coroutines up to their
 * waits, the test checks the state, and run() finishes them after a release. The torn-value test
 * uses a thread pool instead, so that tasks contend in parallel.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/async_rwlock.hpp"

namespace corvantide::core {
namespace {

namespace asio = boost::asio;

// Every test runs its tasks on one thread: a lock that blocked its thread would hang the test.
TEST(AsyncRwLock, ReadersShareWriterExcludes) {
    AsyncRwLock<int> lock(5);
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, 5);
    EXPECT_FALSE(lock.try_write());
    r1.reset();
    // r2 is still out here; a writer gets in only after the last reader has gone.
    EXPECT_FALSE(lock.try_write());
    r2.reset();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    **w = 7;
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    w.reset();
    EXPECT_EQ(**lock.try_read(), 7);
}

TEST(AsyncRwLock, WaitersAreServedInArrivalOrderAndReadersQueueBehindAWaitingWriter) {
    asio::io_context io;
    AsyncRwLock<std::vector<std::string>> lock;
    std::vector<std::string> order;

    auto held = lock.try_read();  // a reader holds the lock: the writer below must wait
    ASSERT_TRUE(held);

    // The coroutines reach their captures through this closure, not their own frames, so writer
    // and reader must outlive io.run(). The name is passed by value and lives in the frame.
    auto writer = [&](std::string name) -> asio::awaitable<void> {
        auto g = co_await lock.write();
        order.push_back(name);
        g->push_back(name);
    };
    auto reader = [&](std::string name) -> asio::awaitable<void> {
        auto g = co_await lock.read();
        order.push_back(name);
    };
    asio::co_spawn(io, writer("w1"), asio::detached);
    io.poll();
    // A writer waits, so a new reader must not slip in beside the reader that holds the lock.
    EXPECT_FALSE(lock.try_read());
    asio::co_spawn(io, reader("r1"), asio::detached);
    asio::co_spawn(io, reader("r2"), asio::detached);
    asio::co_spawn(io, writer("w2"), asio::detached);
    asio::co_spawn(io, reader("r3"), asio::detached);
    io.poll();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(lock.raw().waiting(), 5u);

    held.reset();
    io.run();
    // Releasing held lets w1 in. r1 and r2 come next, w2 waits for both, and r3 stays behind w2
    // although it is a reader.
    EXPECT_EQ(order, (std::vector<std::string>{"w1", "r1", "r2", "w2", "r3"}));
    EXPECT_EQ(**lock.try_read(), (std::vector<std::string>{"w1", "w2"}));
}

TEST(AsyncRwLock, ReadersWaitingTogetherHoldTheLockTogether) {
    asio::io_context io;
    AsyncRwLock<int> lock;
    auto w = lock.try_write();
    int inside = 0;
    int most = 0;
    auto reader = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.read();
        ++inside;
        most = std::max(most, inside);
        co_await asio::post(io, asio::use_awaitable);  // let the other readers in while holding
        --inside;
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, reader(), asio::detached);
    io.poll();
    EXPECT_EQ(inside, 0);
    w.reset();
    io.run();
    // Each reader suspends while holding its guard, so inside climbs 1, 2, 3 before the first
    // decrement. Readers let in one at a time would leave most at 1.
    EXPECT_EQ(most, 3);
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ManyThreadsNeverSeeATornValue) {
    asio::thread_pool pool(4);
    struct Pair {
        long a = 0;
        long b = 0;
    };
    AsyncRwLock<Pair> lock;
    std::atomic<int> torn{0};
    std::atomic<int> done{0};
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            pool,
            [&, i]() -> asio::awaitable<void> {
                for (int k = 0; k < 20; ++k) {
                    if ((i + k) % 4 == 0) {
                        auto g = co_await lock.write();
                        ++g->a;
                        // The write guard stays held across this suspension, with a one ahead of
                        // b, and the coroutine may resume on another pool thread. A reader let in
                        // now would count a torn value.
                        co_await asio::post(pool, asio::use_awaitable);
                        ++g->b;
                    } else {
                        auto g = co_await lock.read();
                        if (g->a != g->b) ++torn;
                    }
                }
                ++done;
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(torn.load(), 0);
    auto g = lock.try_read();
    ASSERT_TRUE(g);
    // Among 20 consecutive k, i + k is a multiple of 4 five times, so 200 tasks make 1000
    // increments.
    EXPECT_EQ((*g)->a, kTasks * 20 / 4);
}

TEST(AsyncRwLock, GuardsReleaseOnMoveAndDestruction) {
    AsyncRwLock<int> lock;
    std::optional<AsyncRwLock<int>::WriteGuard> outer;
    {
        auto w = lock.try_write();
        ASSERT_TRUE(w);
        outer.emplace(std::move(*w));
    }
    EXPECT_FALSE(lock.try_read());  // the moved-from guard released nothing
    outer.reset();
    EXPECT_TRUE(lock.try_read());
}

}  // namespace
}  // namespace corvantide::core
