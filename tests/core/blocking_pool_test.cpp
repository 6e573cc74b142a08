#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "support/wait.hpp"

namespace corvantide::core {
namespace {

namespace asio = boost::asio;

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
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            --running;
            ++done;
        });
    }
    EXPECT_TRUE(test::wait_until([&] { return running.load() >= 3; }, std::chrono::seconds(20)))
        << "only " << running.load() << " jobs ran at once";
    EXPECT_EQ(pool.thread_count(), 3u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(test::wait_until([&] { return done.load() == 10; }, std::chrono::seconds(20)))
        << "only " << done.load() << " of 10 jobs finished";
    EXPECT_EQ(peak.load(), 3);
}

// Two jobs submitted back to back while one thread is idle: the second must get a thread of its own
// and not wait for the first, which may block for as long as a download's time-out.
TEST(BlockingPool, AJobNeverWaitsBehindABlockedOneBelowTheCap) {
    for (int round = 0; round < 20; ++round) {
        BlockingPool pool(8, std::chrono::seconds(10));
        std::atomic<bool> warm{false};
        pool.submit([&] { warm = true; });
        // The thread has gone back to waiting for work.
        ASSERT_TRUE(
            test::wait_until([&] { return warm.load() && pool.thread_count() == 1 && pool.idle_thread_count() == 1; },
                             std::chrono::seconds(20)));

        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::atomic<bool> second{false};
        pool.submit([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
        pool.submit([&] { second = true; });
        const bool ran = test::wait_until([&] { return second.load(); }, std::chrono::seconds(5));
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(ran) << "round " << round << ": the second job waited for the first";
        ASSERT_TRUE(test::wait_until([&] { return second.load(); }, std::chrono::seconds(20)));
    }
}

TEST(BlockingPool, AwaitedResultResumesOnTheCallersExecutor) {
    Runtime rt(1, 4);
    asio::io_context main_ctx;
    std::thread::id resumed_on;
    int value = 0;
    asio::co_spawn(
        main_ctx,
        [&]() -> asio::awaitable<void> {
            value = co_await rt.blocking().run([] { return 41 + 1; });
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    main_ctx.run();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// The caller may destroy its io_context as soon as the awaited result has resumed it: the pool
// thread must hold no copy of the caller's strand by then (the last copy reaches into the
// io_context's services; a server stopped right after a view's answer read freed memory).
TEST(BlockingPool, ACallerMayDestroyItsContextOnceResumed) {
    BlockingPool pool(4);
    for (int i = 0; i < 3000; ++i) {
        int value = 0;
        {
            asio::io_context io;
            auto strand = asio::make_strand(io);
            asio::co_spawn(
                strand,
                [&]() -> asio::awaitable<void> {
                    auto job = [i] { return i; };
                    value = co_await pool.run(std::move(job));
                },
                asio::detached);
            io.run();
        }
        ASSERT_EQ(value, i);
    }
}

// A pool thread's exit, its thread-local destructors included, is over when the pool has shut down:
// OpenSSL frees its per-thread state there, and a thread still at it while the process ran its exit
// handlers freed that state twice. The destructor below takes its time so that a thread merely
// counted out, and not joined, is caught at it.
struct SlowThreadExit {
    std::atomic<int>* exited = nullptr;
    ~SlowThreadExit() {
        if (exited == nullptr) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++*exited;
    }
};
thread_local SlowThreadExit slow_exit;

TEST(BlockingPool, ShutdownReturnsOnlyOnceEveryThreadHasExited) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idle;
        bool wait_for_idle_end;
    };
    for (const Case c : {Case{"threads still waiting for work", std::chrono::seconds(10), false},
                         Case{"threads that ended on idle", std::chrono::milliseconds(1), true}}) {
        std::atomic<int> exited{0};
        std::atomic<int> ran{0};
        BlockingPool pool(4, c.idle);
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        for (int i = 0; i < 4; ++i) {
            pool.submit([&] {
                slow_exit.exited = &exited;
                std::unique_lock lock(m);
                ++arrived;
                cv.notify_all();
                // Held until all four run, so that each has a thread of its own.
                cv.wait(lock, [&] { return arrived == 4; });
                ++ran;
            });
        }
        ASSERT_TRUE(test::wait_until([&] { return ran.load() == 4; }, std::chrono::seconds(20))) << c.name;
        if (c.wait_for_idle_end) {
            ASSERT_TRUE(test::wait_until([&] { return pool.thread_count() == 0; }, std::chrono::seconds(20))) << c.name;
        }
        pool.shutdown();
        EXPECT_EQ(exited.load(), 4) << c.name;
    }
}

}  // namespace
}  // namespace corvantide::core
