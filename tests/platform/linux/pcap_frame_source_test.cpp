#include "platform/linux/pcap_frame_source.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/frames.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"

namespace corvantide::platform::linux_impl {
namespace {

// Writes frames with libpcap's own writer, so the reader is tested against the reference format.
void write_pcap(const std::string& path, const std::vector<test::Frame>& frames, int snaplen = 65535) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, snaplen);
    pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(out, nullptr);
    long sec = 1700000000;
    for (const auto& f : frames) {
        pcap_pkthdr h{};
        h.ts.tv_sec = sec++;
        h.ts.tv_usec = 250;
        h.len = static_cast<bpf_u_int32>(f.size());
        h.caplen = std::min<bpf_u_int32>(h.len, static_cast<bpf_u_int32>(snaplen));
        pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
}

TEST(PcapFrameSource, ReplaysAFileThenEnds) {
    test::TempDir dir;
    const auto path = (dir.path() / "in.pcap").string();
    const std::vector<test::Frame> frames = {test::tcp_frame("10.0.0.1", 1000, "10.0.0.2", 80, 0x02),
                                             test::udp_frame("10.0.0.1", 5353, "224.0.0.251", 5353, test::bytes("x")),
                                             test::Frame(1000, 0xEE)};
    write_pcap(path, frames, 256);

    auto source = open_capture_file(path);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ((*source)->link_type(), kLinkTypeEthernet);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameRead r = (*source)->next();
        ASSERT_EQ(r.status, FrameRead::Status::Frame) << i;
        const auto expected_size = std::min<std::size_t>(frames[i].size(), 256);
        ASSERT_EQ(r.frame.data.size(), expected_size);
        EXPECT_TRUE(std::equal(r.frame.data.begin(), r.frame.data.end(), frames[i].begin()));
        EXPECT_EQ(r.frame.original_length, frames[i].size());
        EXPECT_EQ(r.frame.ts_sec, 1700000000 + static_cast<long>(i));
        EXPECT_EQ(r.frame.ts_usec, 250u);
    }
    EXPECT_EQ((*source)->next().status, FrameRead::Status::End);
}

TEST(PcapFrameSource, OpenFailuresAreErrors) {
    test::TempDir dir;
    auto missing = open_capture_file((dir.path() / "missing.pcap").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing.pcap"), std::string::npos);

    const auto garbage = (dir.path() / "garbage.pcap").string();
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    std::fputs("not a capture file at all", f);
    std::fclose(f);
    EXPECT_FALSE(open_capture_file(garbage));

    auto live = open_live_capture("cvt-no-such-if0");
    ASSERT_FALSE(live);
    EXPECT_NE(live.error().message().find("cvt-no-such-if0"), std::string::npos);
}

// A live link that falls silent still answers Timeout: the capture loop hands on what waits for a
// quiet moment (frames waiting for their owner, the published counters) only then.
TEST(PcapFrameSource, LiveReadOfASilentLinkTimesOutAndAnInterruptEndsIt) {
    test::VethNamespace net;
    if (!net.failure().empty()) GTEST_SKIP() << "live capture test skipped: " << net.failure();
    auto opened = open_live_capture(net.host_interface());
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<FrameSource> source = std::move(*opened);

    // One datagram out of the host side, then nothing more is sent.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, test::VethNamespace::kPeerAddress, &to.sin_addr);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(fd);

    auto reads = std::async(std::launch::async, [source] {
        bool frame = false;
        for (int i = 0; i < 10000; ++i) {
            const auto r = source->next();
            if (r.status == FrameRead::Status::Frame) frame = true;
            if (r.status == FrameRead::Status::Timeout && frame) return true;
            if (r.status != FrameRead::Status::Frame && r.status != FrameRead::Status::Timeout) return false;
        }
        return false;
    });
    ASSERT_EQ(reads.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a read on a silent link never returned";
    EXPECT_TRUE(reads.get()) << "frames, then a Timeout once the link fell silent";

    auto blocked = std::async(std::launch::async, [source] {
        for (;;) {
            const auto r = source->next();
            if (r.status != FrameRead::Status::Frame && r.status != FrameRead::Status::Timeout) return r.status;
        }
    });
    source->interrupt();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), FrameRead::Status::End);
}

TEST(PcapFrameSource, ListingHoldsSystemInterfacesOnly) {
    const auto list = list_capture_interfaces();
    for (const auto& iface : list) {
        EXPECT_NE(iface.index, 0u) << iface.name;
        EXPECT_NE(iface.name, "any");
    }
}

// What a worker passes over of the frames its socket received before it was held: the held ones
// only, however the wall clock that stamps the frames moved after the hold.
TEST(HeldFrames, PassOverTheHeldFramesOnlyWhateverTheClockDid) {
    using us = std::chrono::microseconds;
    constexpr us kHold{1'000'000'000};
    struct Case {
        const char* what;
        std::uint64_t held;
        std::vector<us> stamps;
        std::vector<bool> skipped;
    };
    const Case cases[] = {
        {"nothing held", 0, {kHold - us(5), kHold + us(5)}, {false, false}},
        {"the held frames, then the later ones", 2, {kHold - us(9), kHold - us(1), kHold + us(3)}, {true, true, false}},
        // Stepped back an hour right after the hold: every later frame is stamped before it, and
        // only the two held ones may go (a skip by stamps alone lost an hour of frames).
        {"a clock stepped back after the hold",
         2,
         {kHold - us(9), kHold - us(1), kHold - std::chrono::hours(1), kHold - std::chrono::hours(1) + us(7)},
         {true, true, false, false}},
        // Stepped forward: the first frame after the hold ends the skipping, even with held ones
        // counted and not seen.
        {"a clock stepped forward after the hold",
         3,
         {kHold - us(2), kHold + std::chrono::hours(1), kHold - us(1)},
         {true, false, false}},
        {"a frame stamped at the hold itself is held", 1, {kHold, kHold}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldFrames held(c.held, kHold);
        std::vector<bool> skipped;
        for (const us at : c.stamps) skipped.push_back(held.skip(at));
        EXPECT_EQ(skipped, c.skipped);
    }
}

}  // namespace
}  // namespace corvantide::platform::linux_impl
