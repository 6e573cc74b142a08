/*
 * Checks a broadcast channel whose receivers each keep their own place in the stream of values. A
 * send reports how many receivers it reached; a receive yields a value, Lagged with the number of
 * values lost, or Closed. try_recv answers at once, with an empty optional when nothing is
 * waiting, while recv suspends the coroutine. The awaiting tests first call poll() to park the
 * receiver, then send, cancel or close, and run() returns only once the coroutine has ended.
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

#include "core/broadcast.hpp"

namespace corvantide::core {
namespace {

namespace asio = boost::asio;
using Chan = Broadcast<int>;

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
    auto [tx, rx0] = Chan::channel(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    // rx0 counts although it is never read: rx0, a and b make 3.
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
    {
        auto drop = std::move(rx);
    }
    EXPECT_EQ(tx.send(7), 0u);
    auto late = tx.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());  // a new receiver starts at the tail
}

TEST(Broadcast, LaggingReceiverSkipsLostValuesAndGoesOn) {
    auto [tx, rx] = Chan::channel(4);
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto first = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Chan::Lagged>(*first));
    // Ten sends into room for four leave 6 to 9, so 0 to 5 are lost. Reporting the lag also moves
    // the receiver on to 6, the oldest value still kept.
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
    asio::co_spawn(
        io,
        [&rx = rx, &got, &closed]() -> asio::awaitable<void> {
            while (true) {
                auto r = co_await rx.recv();
                if (std::holds_alternative<Chan::Closed>(r)) {
                    closed = true;
                    co_return;
                }
                got.push_back(std::get<int>(r));
            }
        },
        asio::detached);
    io.poll();
    // The closure owns the only sender, so it goes with the thread and recv yields Closed after
    // the five values. A sender left in the test would keep run() waiting.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 5; ++i) tx.send(i);
    });
    producer.join();
    io.run();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(closed);
}

TEST(Broadcast, CancelWakesAPendingReceive) {
    asio::io_context io;
    auto [tx, rx] = Chan::channel(16);
    bool closed = false;
    asio::co_spawn(
        io,
        [&rx = rx, &closed]() -> asio::awaitable<void> {
            auto r = co_await rx.recv();
            closed = std::holds_alternative<Chan::Closed>(r);
        },
        asio::detached);
    io.poll();
    // tx is still alive and has sent nothing, so Closed can come only from this call.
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
        // r is copied because the loop variable is gone by the time the coroutine runs.
        asio::co_spawn(
            io,
            [r, &closed, i = r == &rx ? 0 : 1]() -> asio::awaitable<void> {
                auto got = co_await r->recv();
                while (!std::holds_alternative<Chan::Closed>(got)) got = co_await r->recv();
                closed[i] = true;
            },
            asio::detached);
    }
    io.poll();
    tx.close();
    io.run();
    EXPECT_EQ(closed, (std::vector<bool>{true, true}));
    EXPECT_EQ(tx.send(2), 0u);
    auto after = tx.subscribe();
    // Closed is not used up by reading it: both calls must report it.
    EXPECT_TRUE(after.try_recv() && std::holds_alternative<Chan::Closed>(*after.try_recv()));
}

}  // namespace
}  // namespace corvantide::core
