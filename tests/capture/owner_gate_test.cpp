// Frames whose owner the port map lacks wait, in order, for a refresh that began after they
// arrived; the refreshes run on the refresher's thread, one serving every miss before it began.
#include "capture/owner_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "capture/capture_loop.hpp"
#include "capture/pcap_buffer.hpp"
#include "fakes/fake_connect_owners.hpp"
#include "fakes/fake_platform.hpp"
#include "support/frames.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;

// Socket tables whose reads the test lets finish one at a time. A read takes its rows as it
// begins, then waits for its turn, as a slow read of the system's tables would.
class SteppedSockets final : public platform::SocketTable {
public:
    core::Result<std::vector<platform::SocketEntry>> read() override {
        std::unique_lock lock(mutex_);
        auto rows = rows_;
        readers_.push_back(std::this_thread::get_id());
        ++begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return begun_ <= allowed_; });
        return rows;
    }

    void set(std::vector<std::pair<std::uint16_t, std::uint32_t>> tcp_ports) {
        std::lock_guard lock(mutex_);
        rows_.clear();
        for (auto [port, pid] : tcp_ports) {
            platform::SocketEntry e;
            e.local_address = *platform::IpAddress::parse("10.0.0.2");
            e.local_port = port;
            e.state = 1;
            e.pids = {pid};
            rows_.push_back(e);
        }
    }
    // Reads after the ones begun so far wait for `release`.
    void hold() {
        std::lock_guard lock(mutex_);
        allowed_ = begun_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            allowed_ = std::numeric_limits<int>::max();
        }
        changed_.notify_all();
    }
    // Waits until `n` reads have begun; false after the deadline.
    bool wait_begun(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return begun_ >= n; });
    }
    int begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }
    std::vector<std::thread::id> readers() {
        std::lock_guard lock(mutex_);
        return readers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::SocketEntry> rows_;
    std::vector<std::thread::id> readers_;
    int begun_ = 0;
    int allowed_ = std::numeric_limits<int>::max();
};

// Resolves each IPv4 frame's owner as the analysis does and records it with the frame's source
// port and the time it is analysed as.
struct ResolvingSink final : PacketSink {
    explicit ResolvingSink(PortMapper& m) : mapper(m) {}
    void on_ipv4(std::span<const std::uint8_t> p) override {
        const std::uint16_t src = static_cast<std::uint16_t>(p[20] << 8 | p[21]);
        const std::uint16_t dst = static_cast<std::uint16_t>(p[22] << 8 | p[23]);
        const auto& owner = mapper.resolve_tcp_process(src, dst, cache);
        seen.push_back(fmt::format("{}:{}", src, owner.name));
        times.push_back(arrival ? arrival->monotonic : clock_now);
        if (ring) ring_counts.push_back(ring->count());
    }
    // The reading handed on must be the packet's own: its ports, and its payload in the packet's
    // bytes, wherever the frame waited.
    void on_ipv4_read(std::span<const std::uint8_t> p, const std::optional<TransportReading>& read) override {
        if (read) {
            const bool inside = read->payload.empty() ||
                                (read->payload.data() >= p.data() &&
                                 read->payload.data() + read->payload.size() == p.data() + p.size());
            const bool ports = read->src_port == (p[20] << 8 | p[21]) && read->dst_port == (p[22] << 8 | p[23]);
            payloads.push_back(!inside  ? "<elsewhere>"
                               : !ports ? "<other ports>"
                                        : std::string(read->payload.begin(), read->payload.end()));
        } else {
            payloads.push_back("<not read>");
        }
        on_ipv4(p);
    }
    void on_ipv6(std::span<const std::uint8_t>) override {}
    void on_arp(std::span<const std::uint8_t>) override { seen.push_back("arp"); }
    FrameTime arrival_time() override { return {clock_now, {}}; }
    void analyse_as_at(const FrameTime* at) override { arrival = at; }

    PortMapper& mapper;
    ProcessCache cache{std::shared_ptr<platform::ProcessList>{}};
    std::vector<std::string> seen;
    std::vector<std::chrono::steady_clock::time_point> times;
    // The frames the ring held as each IPv4 frame was analysed.
    PcapRing* ring = nullptr;
    std::vector<std::size_t> ring_counts;
    std::vector<std::string> payloads;
    std::chrono::steady_clock::time_point clock_now{};
    const FrameTime* arrival = nullptr;
};

// Every pid is "p<pid>" to the process monitor, but 900, a process gone before it could be named.
std::optional<ProcessEventRecord> named(std::uint32_t pid) {
    if (pid == 900) return std::nullopt;
    return ProcessEventRecord{fmt::format("p{}", pid), "", ""};
}

test::Frame syn_from(std::uint16_t port) { return test::tcp_frame("10.0.0.2", port, "203.0.113.9", 443, 0x02); }

// A frame whose payload tells it apart from every other: `size` bytes from its port's number.
test::Frame data_from(std::uint16_t port, std::size_t size) {
    test::Frame payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>('a' + (port + i) % 26);
    return test::tcp_frame("10.0.0.2", port, "203.0.113.9", 443, 0x18, payload);
}

class OwnerGateTest : public ::testing::Test {
protected:
    OwnerGateTest()
        : sockets(std::make_shared<SteppedSockets>()), mapper(sockets, named, {}, clock.fn()), sink(mapper) {}

    void start(OwnerQueueLimits limits = {}, PcapRing* ring = nullptr) {
        refresher.emplace(mapper.collector(), namer);
        gate.emplace(mapper, *refresher, sink, ring, &counters, limits);
        gate->start();
    }

    test::ManualClock clock;
    std::shared_ptr<SteppedSockets> sockets;
    PortMapper mapper;
    ResolvingSink sink;
    CaptureCounters counters;
    // Polls the gate until the port map has applied `n` refreshes; false after 10 s.
    bool applied(std::uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (mapper.refreshes_applied() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            gate->poll();
            std::this_thread::yield();
        }
        return true;
    }

    // How the refresher names the pids that port events tell of; none: it cannot.
    PortMapper::Namer namer;
    std::optional<OwnerRefresher> refresher;
    std::optional<OwnerGate> gate;
};

TEST_F(OwnerGateTest, OneRefreshAnswersEveryMissBeforeItBeganAndFramesKeepTheirOrder) {
    sockets->set({{1000, 10}});
    start();
    ASSERT_EQ(sockets->begun(), 1);

    // A misses and its refresh is held inside its read; B, C (misses) and D (known) arrive meanwhile.
    sockets->hold();
    gate->frame(syn_from(2000));
    ASSERT_TRUE(sockets->wait_begun(2));
    sockets->set({{1000, 10}, {2001, 21}});
    for (std::uint16_t port : {2001, 2001, 1000}) gate->frame(syn_from(port));
    EXPECT_EQ(gate->queued(), 4u) << "the known D waits behind the misses";
    EXPECT_TRUE(sink.seen.empty());

    sockets->release();
    gate->finish();
    // A's refresh read the tables before its socket was listed: "unknown". B and C share the next.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"2000:unknown", "2001:p21", "2001:p21", "1000:p10"}));
    EXPECT_EQ(sockets->begun(), 3) << "first refresh, A's, then one for both B and C";
    for (auto id : sockets->readers()) EXPECT_NE(id, std::this_thread::get_id()) << "tables read off this thread";
}

TEST_F(OwnerGateTest, MissesFollowTheForcedRefreshRules) {
    // Each step: the tables for the next refreshes, the frame's port, the owner it must get.
    struct Step {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> tables;
        std::uint16_t port;
        const char* owner;
    };
    const std::vector<Step> steps = {
        {{{1000, 10}}, 1000, "p10"},
        // Listed by the refresh, though the map did not grow (1000 closed as 2000 opened).
        {{{2000, 20}}, 2000, "p20"},
        // Hits need no refresh: the table changed since, the map did not.
        {{{2500, 25}}, 2000, "p20"},
        // A refresh that grows the map answers with the new owner.
        {{{2000, 20}, {3000, 30}}, 3000, "p30"},
        // Closed since: still the recent owner, and no refresh is needed for it.
        {{}, 3000, "p30"},
        {{}, 4000, "unknown"},
    };
    sockets->set(steps[0].tables);
    start();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        sockets->set(steps[i].tables);
        gate->frame(syn_from(steps[i].port));
        gate->finish();
        ASSERT_EQ(sink.seen.size(), i + 1);
        EXPECT_EQ(sink.seen.back(), fmt::format("{}:{}", steps[i].port, steps[i].owner)) << "step " << i;
    }
}

TEST_F(OwnerGateTest, BurstsThatWrapAndGrowTheQueueKeepEveryFrameAndItsOrder) {
    sockets->set({});
    start();
    // The second burst starts where the first left the queue's storage and outgrows it while
    // wrapped around; the third finds it large and wraps again.
    std::vector<std::string> expected;
    std::uint16_t port = 10000;
    for (const int burst : {100, 200, 150}) {
        const int before = sockets->begun();
        sockets->hold();
        for (int i = 0; i < burst; ++i, ++port) {
            gate->frame(syn_from(port));
            expected.push_back(fmt::format("{}:unknown", port));
        }
        ASSERT_TRUE(sockets->wait_begun(before + 1));
        EXPECT_EQ(gate->queued(), static_cast<std::size_t>(burst));
        sockets->release();
        gate->finish();
        EXPECT_EQ(gate->queued(), 0u);
    }
    EXPECT_EQ(sink.seen, expected);
    EXPECT_EQ(gate->dropped(), 0u);
}

TEST_F(OwnerGateTest, FramesBeyondTheQueueBoundAreDroppedAndCounted) {
    struct Case {
        OwnerQueueLimits limits;
        std::size_t analysed;
    };
    const std::size_t frame_bytes = syn_from(1).size();
    const std::vector<Case> cases = {
        {{2, 1 << 20}, 2},
        {{100, frame_bytes * 3 / 2}, 1},
    };
    for (const auto& c : cases) {
        sink.seen.clear();
        sockets->set({});
        start(c.limits);
        const int before = sockets->begun();
        sockets->hold();
        for (int i = 0; i < 5; ++i) gate->frame(syn_from(static_cast<std::uint16_t>(5000 + i)));
        ASSERT_TRUE(sockets->wait_begun(before + 1));
        sockets->release();
        gate->finish();
        EXPECT_EQ(sink.seen.size(), c.analysed);
        EXPECT_EQ(gate->dropped(), 5 - c.analysed);
        EXPECT_EQ(counters.agent_dropped.exchange(0), 5 - c.analysed);
        gate.reset();
        refresher.reset();
    }
}

TEST_F(OwnerGateTest, WaitingFramesAreAnalysedAsAtTheirArrival) {
    sockets->set({});
    start();
    sockets->hold();
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    sink.clock_now = t0;
    gate->frame(syn_from(6000));
    ASSERT_TRUE(sockets->wait_begun(2));
    sink.clock_now = t0 + 5s;
    gate->frame(
        test::ethernet(0x0806, test::arp_packet(1, "aa:aa:aa:aa:aa:aa", "10.0.0.5", "00:00:00:00:00:00", "10.0.0.1")));
    sink.clock_now = t0 + 9s;
    sockets->release();
    gate->finish();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"6000:unknown", "arp"})) << "ARP waits behind the miss";
    ASSERT_EQ(sink.times.size(), 1u);
    EXPECT_EQ(sink.times[0], t0);
}

TEST_F(OwnerGateTest, FramesAreStoredInCaptureOrderAndAnalysedWithTheRingUpToThem) {
    PcapRing ring("/nonexistent", 16);
    sink.ring = &ring;
    sockets->set({{1000, 10}});
    start({}, &ring);
    sockets->hold();
    gate->frame(syn_from(1000), {1, 0});
    gate->frame(syn_from(2000), {2, 0});
    ASSERT_TRUE(sockets->wait_begun(2));
    gate->frame(test::Frame(13, 0), {3, 0});
    gate->frame(syn_from(1000), {4, 0});
    EXPECT_EQ(ring.count(), 1u) << "frames waiting for an owner, and those behind them, are not stored yet";
    sockets->release();
    gate->finish();

    std::vector<std::uint32_t> stamps;
    for (const auto& p : ring.snapshot()) stamps.push_back(p.ts_sec);
    EXPECT_EQ(stamps, (std::vector<std::uint32_t>{1, 2, 3, 4})) << "the short frame keeps its place";
    EXPECT_EQ(sink.ring_counts, (std::vector<std::size_t>{1, 2, 4})) << "a dump made for a frame ends with it";
}

TEST_F(OwnerGateTest, RecentOwnersAreAgedAsAtTheFramesArrival) {
    sockets->set({{7000, 70}});
    start();
    sockets->set({});
    clock.advance(59s);
    sockets->hold();
    gate->frame(syn_from(6000));
    ASSERT_TRUE(sockets->wait_begun(2));
    // Closed 59 s ago: still a recent owner when it arrives, behind the miss.
    gate->frame(syn_from(7000));
    // The refresh ends after the recent owner's minute has passed on the clock.
    clock.advance(5s);
    sockets->release();
    gate->finish();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"6000:unknown", "7000:p70"}));
    EXPECT_EQ(sockets->begun(), 2) << "the refresh that answered the miss also kept the recent owner";
}

TEST_F(OwnerGateTest, WaitingFramesOfMixedSizesAreAnalysedWithTheirOwnBytes) {
    sockets->set({});
    start();
    // Bursts that move the queue's arena along, wrap it and grow it while frames wait in it.
    const std::size_t sizes[] = {0, 1400, 7, 9000, 300, 20000};
    std::vector<std::string> expected;
    std::uint16_t port = 10000;
    for (const int burst : {30, 12, 45, 8}) {
        const int before = sockets->begun();
        sockets->hold();
        for (int i = 0; i < burst; ++i, ++port) {
            const auto frame = data_from(port, sizes[port % std::size(sizes)]);
            gate->frame(frame);
            const std::size_t payload = sizes[port % std::size(sizes)];
            expected.emplace_back(frame.end() - static_cast<std::ptrdiff_t>(payload), frame.end());
        }
        ASSERT_TRUE(sockets->wait_begun(before + 1));
        sockets->release();
        gate->finish();
    }
    ASSERT_EQ(sink.payloads.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sink.payloads[i], expected[i]) << "frame " << i;
    EXPECT_GT(gate->queue().byte_capacity(), WaitRing::kFirstBytes) << "the bursts outgrew the first arena";
}

TEST_F(OwnerGateTest, AFrameTooLargeForWhatIsLeftIsDroppedWhileSmallerOnesBehindItWait) {
    const std::size_t small = syn_from(1).size();
    const std::size_t large = data_from(1, 2000).size();
    sockets->set({});
    ASSERT_GT(large, 2 * small);
    start({100, large + small - 1});
    const int before = sockets->begun();
    sockets->hold();
    gate->frame(syn_from(5000));
    gate->frame(syn_from(5001));
    gate->frame(data_from(5002, 2000));
    gate->frame(syn_from(5003));
    gate->frame(data_from(5004, 2000));
    ASSERT_TRUE(sockets->wait_begun(before + 1));
    sockets->release();
    gate->finish();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"5000:unknown", "5001:unknown", "5003:unknown"}));
    EXPECT_EQ(gate->dropped(), 2u);
    EXPECT_EQ(counters.agent_dropped.load(), 2u);
}

TEST_F(OwnerGateTest, TheQueueGivesBackWhatABurstGrewOnlyOnceItHasStayedSmall) {
    sockets->set({});
    start();
    const auto burst = [&](int frames) {
        const int before = sockets->begun();
        sockets->hold();
        for (int i = 0; i < frames; ++i) gate->frame(syn_from(static_cast<std::uint16_t>(20000 + i)));
        ASSERT_TRUE(sockets->wait_begun(before + 1));
        sockets->release();
        gate->finish();
    };
    burst(static_cast<int>(WaitRing::kKeptSlots) + 1);
    const std::size_t grown = gate->queue().slot_capacity();
    ASSERT_GT(grown, WaitRing::kKeptSlots);
    clock.advance(WaitRing::kCalm - 1s);
    burst(10);
    gate->poll();
    EXPECT_EQ(gate->queue().slot_capacity(), grown) << "small fills soon after the burst keep its slots";
    clock.advance(1s);
    gate->poll();
    EXPECT_EQ(gate->queue().slot_capacity(), WaitRing::kKeptSlots) << "a read time-out, long after the burst";
    EXPECT_FALSE(gate->queue().holds_extra());
}

// Where the kernel tells every port taken and given back, the events name the ports: a frame whose
// ports nobody holds needs no refresh, and one of a port taken since the last refresh is named
// after the process that took it, which the refresher names alone when the map has no name for
// it. The tables are read again only on the cadence, when the events cannot tell, or when the
// process is gone before it could be named.
class OwnerGateToldPortsTest : public OwnerGateTest {
protected:
    OwnerGateToldPortsTest() {
        owners->told = true;
        mapper.set_connect_owners(owners);
        namer = mapper.namer();
    }
    void stream(bool one_process);
    using Kind = platform::PortEvent::Kind;
    std::shared_ptr<test::FakeConnectOwners> owners = std::make_shared<test::FakeConnectOwners>();
};

TEST_F(OwnerGateToldPortsTest, AFrameToAPortNobodyHoldsIsUnknownAtOnce) {
    sockets->set({{1000, 10}});
    start();
    ASSERT_EQ(sockets->begun(), 1);
    gate->frame(syn_from(4000));
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"4000:unknown"})) << "handed on as it came";
    EXPECT_EQ(gate->unknown_at_once(), 1u);
    gate->frame(syn_from(1000));
    gate->finish();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"4000:unknown", "1000:p10"}));
    EXPECT_EQ(sockets->begun(), 1) << "no refresh was asked for";
}

TEST_F(OwnerGateToldPortsTest, PortsTakenOrGivenBackSinceTheLastRefreshAreNamedByTheirEvents) {
    // Each case: events told after the first refresh (of a table listing 1000 as p10), the tables
    // of the next refreshes, the frame's port, the owner it gets, the tables read for it, whether
    // it was handed on as it came, and its owner once a refresh has read the tables after them.
    struct Told {
        Kind kind;
        std::uint16_t port;
        std::uint64_t socket;
        std::uint32_t pid;
    };
    struct Case {
        const char* label;
        std::vector<Told> told;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> tables;
        std::uint16_t port;
        const char* owner;
        int reads;
        bool at_once;
        const char* after;
    };
    const std::vector<Case> cases = {
        // Named again, without the tables, before the frame goes on: the pid may have exec'd another
        // program since the refresh named it (a launcher such as `ip netns exec` becoming a shell).
        {"taken by a process the last refresh named",
         {{Kind::Open, 4000, 1, 10}},
         {},
         4000,
         "p10",
         0,
         false,
         "unknown"},
        // Named alone, without the tables.
        {"taken by a process new to the map", {{Kind::Open, 4000, 1, 40}}, {}, 4000, "p40", 0, false, "unknown"},
        // The tables' last reading still remembers 1000's former owner, for the minute.
        {"given back by a socket older than the events and taken by another process",
         {{Kind::Close, 1000, 7, 0}, {Kind::Open, 1000, 2, 11}},
         {},
         1000,
         "p11",
         0,
         false,
         "p10"},
        // Its socket's last packets come after it gave the port back.
        {"taken and given back",
         {{Kind::Open, 5000, 3, 50}, {Kind::Close, 0, 3, 0}},
         {},
         5000,
         "p50",
         0,
         false,
         "unknown"},
        // Only the connect-time records still name a process gone before it could be named.
        {"taken by a process gone before it was named",
         {{Kind::Open, 4000, 1, 900}},
         {},
         4000,
         "rec900",
         1,
         false,
         "rec900"},
        {"a port could not be read",
         {{Kind::Unsure, 0, 4, 60}},
         {{1000, 10}, {6000, 60}},
         6000,
         "p60",
         1,
         false,
         "p60"},
        {"a close of a socket older than the events",
         {{Kind::Close, 0, 9, 0}},
         {{1000, 10}},
         7000,
         "unknown",
         0,
         true,
         "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sink.seen.clear();
        owners->records.clear();
        sockets->set({{1000, 10}});
        start();
        const int before = sockets->begun();
        if (std::string_view(c.owner) == "rec900") {
            // Recorded as it connected; an unconnected socket, so that its port alone is remembered.
            auto& r = owners->add(platform::SocketProtocol::Tcp, 4000, 900, "rec900");
            r.remote_address = {};
            r.remote_port = 0;
        }
        for (const auto& t : c.told) owners->tell(t.kind, t.port, t.socket, t.pid);
        sockets->set(c.tables);
        gate->frame(syn_from(c.port));
        EXPECT_EQ(!sink.seen.empty(), c.at_once);
        gate->finish();
        EXPECT_EQ(sink.seen, (std::vector<std::string>{fmt::format("{}:{}", c.port, c.owner)}));
        EXPECT_EQ(sockets->begun() - before, c.reads);
        EXPECT_EQ(gate->unknown_at_once(), c.port == 7000 ? 1u : 0u);
        // Once a refresh has read the tables after them, the tables and records alone name the port.
        clock.advance(PortMapper::kRefreshInterval);
        gate->frame(syn_from(8000));
        ASSERT_TRUE(applied(before + c.reads + 1)) << "the cadence's refresh";
        EXPECT_EQ(sockets->begun() - before, c.reads + 1);
        gate->frame(syn_from(c.port));
        gate->finish();
        EXPECT_EQ(sink.seen.back(), fmt::format("{}:{}", c.port, c.after));
        gate.reset();
        refresher.reset();
    }
}

// 200 connections a second, each recorded and told as it takes its port and gives it back: its SYN,
// the answer and a last packet after the close. For 1.9 s nothing is due; then the kernel says it lost events;
// 1.9 s more; then 6 s in which the cadence reads the tables three times. The clock waits for each
// refresh the cadence asks for, so that the cadence is counted, not the refresher's speed.
void OwnerGateToldPortsTest::stream(bool one_process) {
    constexpr auto kPace = 5ms;
    sockets->set({});
    start();
    ASSERT_EQ(sockets->begun(), 1);
    int made = 0;
    const auto connect = [&](int n) {
        for (int i = 0; i < n; ++i, ++made) {
            const auto port = static_cast<std::uint16_t>(20000 + made);
            const std::uint32_t pid = one_process ? 500 : static_cast<std::uint32_t>(1000 + made);
            // Recorded as it connects, then told; an unconnected record, so that the ports-only
            // lookups here find it once a refresh has read it.
            auto& record = owners->add(platform::SocketProtocol::Tcp, port, pid, fmt::format("p{}", pid));
            record.remote_address = {};
            record.remote_port = 0;
            owners->tell(Kind::Open, port, 100000 + made, pid);
            gate->frame(syn_from(port));
            gate->frame(test::tcp_frame("203.0.113.9", 443, "10.0.0.2", port, 0x12));
            owners->tell(Kind::Close, 0, 100000 + made, 0);
            gate->frame(test::tcp_frame("10.0.0.2", port, "203.0.113.9", 443, 0x11));
            if (mapper.refresh_due()) {
                ASSERT_TRUE(applied(mapper.refreshes_applied() + 1));
            }
            clock.advance(kPace);
        }
        gate->finish();
    };
    connect(380);
    EXPECT_EQ(sockets->begun(), 1) << "no table read for a connection the events told";
    ++owners->lost;
    connect(1);
    ASSERT_TRUE(applied(2));
    connect(379);
    EXPECT_EQ(sockets->begun(), 2) << "one read for the loss, and no more";
    connect(1200);
    EXPECT_EQ(sockets->begun(), 5) << "one read per 2 s";

    ASSERT_EQ(sink.seen.size(), 3u * made);
    std::size_t wrong = 0;
    for (std::size_t f = 0; f < sink.seen.size(); ++f) {
        const std::uint32_t pid = one_process ? 500 : static_cast<std::uint32_t>(1000 + f / 3);
        if (!sink.seen[f].ends_with(fmt::format(":p{}", pid))) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "every frame named after the process that connected";
}

TEST_F(OwnerGateToldPortsTest, AStreamOfOneProcessesAnnouncedConnectionsReadsTheTablesOnTheCadenceAlone) {
    stream(true);
}

TEST_F(OwnerGateToldPortsTest, AStreamOfNewProcessesAnnouncedConnectionsReadsTheTablesOnTheCadenceAlone) {
    stream(false);
}

TEST_F(OwnerGateToldPortsTest, ALostEventSettlesNothingUntilTheTablesAreReadAgain) {
    sockets->set({});
    start();
    owners->lost = 3;
    sockets->hold();
    gate->frame(syn_from(4000));
    ASSERT_TRUE(sockets->wait_begun(2)) << "a refresh is asked for at once";
    // Arrived after that refresh began: it waits for one of its own.
    gate->frame(syn_from(4001));
    EXPECT_TRUE(sink.seen.empty());
    sockets->release();
    gate->finish();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"4000:unknown", "4001:unknown"}));
    EXPECT_EQ(gate->unknown_at_once(), 0u);
    const int begun = sockets->begun();
    gate->frame(syn_from(4002));
    EXPECT_EQ(sink.seen.back(), "4002:unknown");
    EXPECT_EQ(sockets->begun(), begun);
    EXPECT_EQ(gate->unknown_at_once(), 1u);
}

TEST_F(OwnerGateToldPortsTest, AFrameNobodyHoldsKeepsItsPlaceBehindOneWaitingForItsName) {
    // The naming of pid 40 is held until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, go = false;
    namer = [&, name = mapper.namer()](const std::vector<std::uint32_t>& pids) {
        {
            std::unique_lock lock(mutex);
            asked = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        }
        return name(pids);
    };
    sockets->set({});
    start();
    owners->tell(Kind::Open, 4000, 1, 40);
    gate->frame(syn_from(4000));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return asked; }));
    }
    gate->frame(syn_from(4001));
    EXPECT_TRUE(sink.seen.empty()) << "nothing overtakes the frame that waits";
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    gate->finish();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"4000:p40", "4001:unknown"}));
    EXPECT_EQ(sockets->begun(), 1) << "no table was read for either";
}

// The queue's storage alone: the bytes of each frame against a model of what was pushed.
class WaitRingTest : public ::testing::Test {
protected:
    void push(std::size_t size, std::size_t bound = SIZE_MAX) {
        std::vector<std::uint8_t> frame(size);
        for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(pushed * 131 + i * 7);
        WaitingFrame& slot = ring.push(frame, bound);
        slot.seq = pushed++;
        last = &slot;
        model.push_back(std::move(frame));
        held += size;
    }
    // Pops `n` frames, each checked against what was pushed.
    void pop(std::size_t n) {
        for (; n > 0; --n) {
            ASSERT_FALSE(ring.empty());
            const auto bytes = ring.bytes(ring.front());
            ASSERT_EQ(ring.front().seq, popped);
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model.front().begin(), model.front().end()))
                << "frame " << popped << " of " << model.front().size() << " bytes";
            held -= model.front().size();
            model.pop_front();
            ring.pop();
            ++popped;
        }
    }

    WaitRing ring;
    const WaitingFrame* last = nullptr;  // the slot of the frame pushed last
    std::deque<std::vector<std::uint8_t>> model;
    std::uint64_t pushed = 0, popped = 0;
    std::size_t held = 0;
};

// Where the arena's frames lie, kept beside the ring: a frame goes just past the newest one's bytes
// when they fit before the next bytes held (the oldest frame's, once the frames run past the end
// onto the start; else the arena's end), or else to the arena's start when they fit before the
// oldest frame's; only when neither holds does the arena grow, the frames held then lying end to
// end from its start.
struct ArenaModel {
    struct Held {
        std::size_t at;
        std::size_t length;
        bool lap;
    };
    std::deque<Held> held;
    std::size_t capacity = 0;
    std::size_t tail = 0;
    bool wrapped = false;

    // How many bytes fit at the tail, and before the oldest frame at the start.
    std::size_t room_at_tail() const { return (wrapped ? held.front().at : capacity) - tail; }
    std::size_t room_at_start() const { return wrapped || held.empty() ? 0 : held.front().at; }
    std::optional<std::size_t> place(std::size_t length) const {
        if (length <= room_at_tail()) return tail;
        if (!held.empty() && !wrapped && length <= room_at_start()) return 0;
        return std::nullopt;
    }
    void push(std::size_t at, std::size_t length) {
        const bool lap = at < tail;
        if (lap) wrapped = true;
        held.push_back({at, length, lap});
        tail = at + length;
    }
    void regrow(std::size_t new_capacity) {
        capacity = new_capacity;
        tail = 0;
        wrapped = false;
        for (auto& h : held) {
            h = {tail, h.length, false};
            tail += h.length;
        }
    }
    void pop() {
        held.pop_front();
        if (held.empty()) {
            tail = 0;
            wrapped = false;
        } else if (wrapped && held.front().lap) {
            wrapped = false;
        }
    }
};

// Random pushes and pops that keep reaching the arena's edges: frames of exactly the room left at
// the tail or before the oldest frame and of a byte more, bursts of empty frames that fill the
// slots to the last one, frames that fill the arena to its last byte. Every frame must come back
// intact and in order, land where the model says, and the arena grow exactly when nothing fits.
TEST_F(WaitRingTest, FramesLandWhereThereIsRoomUpToTheArenasEdgesAndComeBackIntact) {
    const std::size_t sizes[] = {60, 1514, 0, 4000, 13, 333, 2900, 1};
    ArenaModel arena;
    std::uint32_t lcg = 7;
    std::size_t grown = 0, exact_gap = 0, exact_start = 0, wraps = 0, slots_full = 0, arena_full = 0;
    const auto check_push = [&](std::size_t size, int step) {
        const auto expected = arena.place(size);
        if (expected && *expected == arena.tail && size == arena.room_at_tail() && size != 0)
            ++(arena.wrapped ? exact_gap : arena_full);
        if (expected && *expected == 0 && arena.tail != 0 && size == arena.room_at_start()) ++exact_start;
        if (expected && *expected == 0 && arena.tail != 0) ++wraps;
        push(size);
        const WaitingFrame& slot = *last;
        ASSERT_GE(ring.slot_capacity(), ring.size()) << "step " << step;
        if (ring.size() == ring.slot_capacity()) ++slots_full;
        if (expected) {
            ASSERT_EQ(ring.byte_capacity(), arena.capacity) << "step " << step << ": " << size << " bytes fit";
            ASSERT_EQ(slot.at, *expected) << "step " << step;
        } else {
            ASSERT_GT(ring.byte_capacity(), arena.capacity) << "step " << step << ": " << size << " bytes fit nowhere";
            arena.regrow(ring.byte_capacity());
            ASSERT_EQ(slot.at, arena.tail) << "step " << step;
            ++grown;
        }
        arena.push(slot.at, size);
    };
    for (int step = 0; step < 20000; ++step) {
        lcg = lcg * 1664525 + 1013904223;
        if (step % 800 == 0) {
            // A fresh ring now and then, so the slots and the arena grow from their first sizes again.
            pop(model.size());
            if (HasFatalFailure()) return;
            ring = WaitRing();
            arena = ArenaModel();
        }
        const unsigned action = (lcg >> 8) % 16;
        // A byte more than fits makes the arena grow; past four first arenas only what fits is asked.
        const std::size_t over = arena.capacity < 4 * WaitRing::kFirstBytes && (lcg >> 4) % 2 == 0 ? 1 : 0;
        std::size_t size = sizes[(lcg >> 16) % std::size(sizes)];
        if (action == 10) size = arena.room_at_tail() + over;
        if (action == 11 && !arena.wrapped && model.size() >= 2) {
            // The tail filled to the arena's last byte, the oldest frames let go, then exactly the
            // room they left before the oldest still held, or a byte more.
            check_push(arena.room_at_tail(), step);
            if (HasFatalFailure()) return;
            const std::size_t n = 1 + (lcg >> 24) % (model.size() - 1);
            pop(n);
            for (std::size_t i = 0; i < n; ++i) arena.pop();
            if (HasFatalFailure()) return;
            const std::size_t start = arena.room_at_start();
            if (start != 0 && (lcg >> 28) % 2 == 0) {
                check_push(start + over, step);
            } else if (start > 1) {
                // Wrapped onto the start, then exactly the gap left before the oldest, or a byte more.
                check_push(start / 2, step);
                if (HasFatalFailure()) return;
                check_push(arena.room_at_tail() + over, step);
            }
            if (HasFatalFailure()) return;
            continue;
        }
        if (action == 12 && ring.slot_capacity() <= 512) {
            // Empty frames up to the slots' last one, and one past it while the slots are few (the
            // slots then double, and are not given back here).
            const std::size_t n = ring.slot_capacity() - ring.size() + (ring.slot_capacity() < 1024 ? 1 : 0);
            for (std::size_t i = 0; i < n; ++i) {
                check_push(0, step);
                if (HasFatalFailure()) return;
            }
            continue;
        }
        if (action >= 13 || arena.held.size() > 300 || held > 3 * WaitRing::kFirstBytes) {
            const std::size_t n = std::min<std::size_t>(model.size(), 1 + (lcg >> 20) % 8);
            pop(n);
            for (std::size_t i = 0; i < n; ++i) arena.pop();
            if (HasFatalFailure()) return;
            continue;
        }
        check_push(size, step);
        if (HasFatalFailure()) return;
    }
    pop(model.size());
    // Every edge was reached, many times over.
    SCOPED_TRACE(fmt::format("gap {} start {} end {} wraps {} slots {} grown {}", exact_gap, exact_start, arena_full,
                             wraps, slots_full, grown));
    EXPECT_GT(exact_gap, 50u);
    EXPECT_GT(exact_start, 50u);
    EXPECT_GT(arena_full, 50u);
    EXPECT_GT(wraps, 50u);
    EXPECT_GT(slots_full, 50u);
    EXPECT_GT(grown, 50u);
}

TEST_F(WaitRingTest, AFrameLargerThanWhatIsLeftWrapsOrGrowsTheArena) {
    // Pushes (a size) and pops (a count, as a negative number), then the arena's size.
    constexpr std::ptrdiff_t k10 = 10240;
    const std::size_t first = WaitRing::kFirstBytes;
    struct Case {
        const char* label;
        std::vector<std::ptrdiff_t> steps;
        std::size_t capacity;
    };
    const std::vector<Case> cases = {
        {"exactly what is left at the end", {k10, k10, k10, k10, k10, k10, 4096}, first},
        {"room only at the start", {k10, k10, k10, k10, k10, k10, -2, k10}, first},
        {"exactly what is free before the oldest", {k10, k10, k10, k10, k10, k10, -2, 2 * k10}, first},
        {"a byte more than is free before the oldest", {k10, k10, k10, k10, k10, k10, -2, 2 * k10 + 1}, 2 * first},
        {"wrapped, exactly what is free before the oldest", {k10, k10, k10, k10, k10, k10, -2, k10, k10}, first},
        {"wrapped, a byte more than is free before the oldest",
         {k10, k10, k10, k10, k10, k10, -2, k10, k10 + 1},
         2 * first},
        {"room neither at the end nor at the start", {k10, k10, k10, k10, k10, k10, -1, 12288}, 2 * first},
        {"wrapped, no room before the oldest", {k10, k10, k10, k10, k10, k10, -2, k10, 12288}, 2 * first},
        {"wrapped, the end's frames gone, room again after the start's",
         {k10, k10, k10, k10, k10, k10, -2, k10, -4, 40000},
         first},
        {"larger than the whole arena", {100, 3 * k10 * 10}, 3 * k10 * 10 + 100},
        {"an empty queue starts again at the arena's start", {k10, k10, k10, k10, k10, k10, -6, 60000}, first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ring = WaitRing();
        model.clear();
        held = pushed = popped = 0;
        for (const std::ptrdiff_t step : c.steps) {
            if (step < 0)
                pop(static_cast<std::size_t>(-step));
            else
                push(static_cast<std::size_t>(step));
        }
        EXPECT_EQ(ring.byte_capacity(), c.capacity);
        // The frames keep their order and bytes, and the arena keeps working after its change.
        push(777);
        pop(model.size());
    }
}

TEST_F(WaitRingTest, TheArenaGrowsNoFurtherThanTheBoundWhenTheFramesFitInIt) {
    constexpr std::size_t bound = 100000;
    std::uint32_t lcg = 3;
    for (int step = 0; step < 5000; ++step) {
        lcg = lcg * 1664525 + 1013904223;
        const std::size_t size = 1 + (lcg >> 8) % 9000;
        while (held + size > bound) {
            pop(1);
            if (HasFatalFailure()) return;
        }
        push(size, bound);
        ASSERT_LE(ring.byte_capacity(), bound);
    }
    pop(model.size());
}

TEST_F(WaitRingTest, StorageBeyondTheKeptSizesGoesBackOnceTheQueueHasStayedWithinThem) {
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    const auto fill = [&](std::size_t frames, std::size_t size, std::chrono::steady_clock::time_point at) {
        for (std::size_t i = 0; i < frames; ++i) push(size);
        ring.settle(at);
        EXPECT_EQ(ring.slot_capacity() >= frames, true) << "nothing goes back while frames wait";
        pop(model.size());
        ring.settle(at);
    };
    fill(WaitRing::kKeptSlots + 1, 60, t0);
    const std::size_t slots = ring.slot_capacity();
    ASSERT_GT(slots, WaitRing::kKeptSlots);
    fill(100, 60, t0 + WaitRing::kCalm - 1s);
    EXPECT_EQ(ring.slot_capacity(), slots);
    // A second burst starts the calm again.
    fill((WaitRing::kKeptBytes >> 14) + 1, 16384, t0 + WaitRing::kCalm - 1s);
    const std::size_t bytes = ring.byte_capacity();
    ASSERT_GT(bytes, WaitRing::kKeptBytes);
    ring.settle(t0 + WaitRing::kCalm);
    EXPECT_EQ(ring.slot_capacity(), slots);
    EXPECT_EQ(ring.byte_capacity(), bytes);
    ring.settle(t0 + 2 * WaitRing::kCalm - 1s);
    EXPECT_EQ(ring.slot_capacity(), WaitRing::kKeptSlots);
    EXPECT_EQ(ring.byte_capacity(), WaitRing::kKeptBytes);
    EXPECT_FALSE(ring.holds_extra());
    // What is kept still takes frames, and the next burst grows it again.
    fill(WaitRing::kKeptSlots * 2, 60, t0 + 3 * WaitRing::kCalm);
    EXPECT_GE(ring.slot_capacity(), WaitRing::kKeptSlots * 2);
}

}  // namespace
}  // namespace corvantide::capture
