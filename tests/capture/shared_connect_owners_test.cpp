// Several capture workers read one owner source: each must see every port event, in order, however
// the takings interleave, and a worker that falls behind is told it lost events rather than miss
// them in silence.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/shared_connect_owners.hpp"
#include "fakes/fake_connect_owners.hpp"

namespace corvantide::capture {
namespace {

using platform::PortEvent;

std::vector<std::uint16_t> ports_of(const std::vector<PortEvent>& events) {
    std::vector<std::uint16_t> ports;
    for (const auto& e : events) ports.push_back(e.local_port);
    return ports;
}

TEST(SharedConnectOwners, EveryWorkerTakesEveryEventInOrder) {
    auto source = std::make_shared<test::FakeConnectOwners>();
    source->told = true;
    auto shared = std::make_shared<SharedConnectOwners>(source, 3);
    auto a = shared->reader(0), b = shared->reader(1), c = shared->reader(2);
    std::vector<PortEvent> got_a, got_b, got_c;

    source->tell(PortEvent::Kind::Open, 1000, 1);
    source->tell(PortEvent::Kind::Open, 1001, 2);
    EXPECT_EQ(a->take_port_events(got_a), 0u);  // a empties the source: b and c must still get both
    source->tell(PortEvent::Kind::Close, 1000, 1);
    EXPECT_EQ(b->take_port_events(got_b), 0u);
    source->tell(PortEvent::Kind::Open, 1002, 3);
    EXPECT_EQ(a->take_port_events(got_a), 0u);
    EXPECT_EQ(c->take_port_events(got_c), 0u);
    EXPECT_EQ(b->take_port_events(got_b), 0u);

    const std::vector<std::uint16_t> all{1000, 1001, 1000, 1002};
    EXPECT_EQ(ports_of(got_a), all);
    EXPECT_EQ(ports_of(got_b), all);
    EXPECT_EQ(ports_of(got_c), all);
    EXPECT_EQ(got_a[2].kind, PortEvent::Kind::Close);
    EXPECT_TRUE(a->tells_ports(platform::SocketProtocol::Udp));
}

TEST(SharedConnectOwners, AWorkerPastTheBacklogCountsWhatItMissedAsLost) {
    auto source = std::make_shared<test::FakeConnectOwners>();
    source->told = true;
    source->lost = 2;  // the kernel's own losses are told to every worker as well
    auto shared = std::make_shared<SharedConnectOwners>(source, 2, 4);
    auto busy = shared->reader(0), idle = shared->reader(1);
    std::vector<PortEvent> got_busy, got_idle;

    for (std::uint16_t p = 0; p < 10; ++p) {
        source->tell(PortEvent::Kind::Open, static_cast<std::uint16_t>(2000 + p), p);
        EXPECT_EQ(busy->take_port_events(got_busy), 2u);
    }
    // Only the last four were kept for the idle worker; the six before are lost to it.
    EXPECT_EQ(idle->take_port_events(got_idle), 2u + 6u);
    EXPECT_EQ(ports_of(got_idle), (std::vector<std::uint16_t>{2006, 2007, 2008, 2009}));
    EXPECT_EQ(got_busy.size(), 10u);
    // Caught up, it loses nothing more.
    source->tell(PortEvent::Kind::Open, 3000, 99);
    EXPECT_EQ(idle->take_port_events(got_idle), 8u);
    EXPECT_EQ(got_idle.back().local_port, 3000);
}

// A worker that finds nothing waiting answers without the lock; losses the source tells with no
// event beside them must still reach every worker.
TEST(SharedConnectOwners, LossesToldWithoutEventsReachEveryWorker) {
    auto source = std::make_shared<test::FakeConnectOwners>();
    source->told = true;
    auto shared = std::make_shared<SharedConnectOwners>(source, 2);
    auto a = shared->reader(0), b = shared->reader(1);
    std::vector<PortEvent> got;
    EXPECT_EQ(a->take_port_events(got), 0u);
    EXPECT_EQ(b->take_port_events(got), 0u);
    source->lost = 5;
    EXPECT_EQ(b->take_port_events(got), 5u);
    EXPECT_EQ(a->take_port_events(got), 5u);
    EXPECT_TRUE(got.empty());
}

// Pins the moment between one worker emptying the source and the log holding what it took: a
// worker that saw the source empty then must wait for that taking, not answer from the log before
// it. Each event is told before its number is published, as the kernel tells a port before its
// first frame can be captured; a worker that read a number must then hold at least that many.
TEST(SharedConnectOwners, AnEventToldBeforeAFrameIsHeldByTheWorkerOfThatFrame) {
    constexpr std::size_t kWorkers = 4;
    constexpr std::uint64_t kEvents = 5'000;
    // The moment is short: many rounds, each with workers that start together.
    for (int round = 0; round < 20; ++round) {
        auto source = std::make_shared<test::FakeConnectOwners>();
        source->told = true;
        auto shared = std::make_shared<SharedConnectOwners>(source, kWorkers);
        std::atomic<std::uint64_t> published{0};
        std::atomic<int> faults{0};
        std::vector<std::thread> workers;
        for (std::size_t w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                auto reader = shared->reader(w);
                std::vector<PortEvent> got;
                for (;;) {
                    const std::uint64_t told = published.load(std::memory_order_acquire);
                    reader->take_port_events(got);
                    if (got.size() < told) faults.fetch_add(1);
                    if (told == kEvents) break;
                }
                for (std::size_t k = 0; k < got.size(); ++k) {
                    if (got[k].socket != k) {
                        faults.fetch_add(1);
                        break;
                    }
                }
            });
        }
        for (std::uint64_t k = 0; k < kEvents; ++k) {
            source->tell(PortEvent::Kind::Open, static_cast<std::uint16_t>(k), k);
            published.store(k + 1, std::memory_order_release);
        }
        for (auto& t : workers) t.join();
        ASSERT_EQ(faults.load(), 0) << "round " << round;
    }
}

TEST(SharedConnectOwners, RecordsAreReadFromTheOneSource) {
    auto source = std::make_shared<test::FakeConnectOwners>();
    source->add(platform::SocketProtocol::Tcp, 40000, 7, "curl");
    auto shared = std::make_shared<SharedConnectOwners>(source, 2);
    auto records = shared->reader(1)->read(std::chrono::seconds(60));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().name, "curl");
    EXPECT_EQ(source->reads, 1);
}

}  // namespace
}  // namespace corvantide::capture
