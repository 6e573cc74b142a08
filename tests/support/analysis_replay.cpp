/*
 * Feeds a recorded capture through the capture loop with clocks that follow the frames' timestamps
 * instead of real time. The opener from clocked_capture_file yields a source that writes each
 * frame's time into two variables of the caller before handing the frame on, and replay_capture
 * runs the loop over it into an analysis sink. owned_ports makes its own pass over a capture to
 * build socket rows for one pid, which replay_owner can then describe, while range_geoip supplies
 * synthetic location data.
 */
#include "support/analysis_replay.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/pcap_frame_source.hpp"

namespace corvantide::test {

namespace {

// Holds references to the caller's two time points, which must outlive it.
class ClockedSource final : public platform::FrameSource {
public:
    ClockedSource(std::unique_ptr<platform::FrameSource> inner, std::chrono::steady_clock::time_point& now,
                  std::chrono::system_clock::time_point& wall)
        : inner_(std::move(inner)), now_(now), wall_(wall) {}
    int link_type() const override { return inner_->link_type(); }
    platform::FrameRead next() override {
        auto r = inner_->next();
        // Only a real frame moves the clocks; any other read status leaves them at the last
        // frame's time.
        if (r.status == platform::FrameRead::Status::Frame) {
            const auto at = std::chrono::seconds(r.frame.ts_sec) + std::chrono::microseconds(r.frame.ts_usec);
            // Both clocks advance by the same amount between frames: a timestamp of 5 s and 250000
            // us gives 1000 h + 5.25 s here and the epoch + 5.25 s on the wall clock.
            now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + at;
            wall_ = std::chrono::system_clock::time_point(at);
        }
        return r;
    }
    void interrupt() override { inner_->interrupt(); }
    // A file waits for its frames' owners instead of losing them, as the live path cannot.
    bool can_wait() const override { return inner_->can_wait(); }

private:
    std::unique_ptr<platform::FrameSource> inner_;
    std::chrono::steady_clock::time_point& now_;
    std::chrono::system_clock::time_point& wall_;
};

}  // namespace

std::vector<platform::SocketEntry> owned_ports(const std::string& capture_path) {
    // The set folds the many frames of one port into one row and orders the rows by protocol
    // number, then port.
    std::set<std::pair<std::uint8_t, std::uint16_t>> ports;
    auto source = platform::linux_impl::open_capture_file(capture_path);
    // A capture that cannot be opened gives the same empty list as one without local ports.
    if (!source) return {};
    const auto be16 = [](const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); };
    const std::uint8_t local[4] = {192, 168, 1, 10};
    const std::array<std::uint8_t, 16> local_v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    for (auto read = (*source)->next(); read.status == platform::FrameRead::Status::Frame; read = (*source)->next()) {
        const std::uint8_t* d = read.frame.data.data();
        const std::size_t n = read.frame.data.size();
        // Ethernet (14), IPv6 (40) and TCP (20) headers need 74 bytes. TCP must follow the fixed
        // IPv6 header directly, and only the source side is matched, so a port that merely
        // receives adds no row.
        if (n >= 14 + 40 + 20 && d[12] == 0x86 && d[13] == 0xDD && d[14 + 6] == 6 &&
            std::equal(d + 14 + 8, d + 14 + 24, local_v6.begin())) {
            ports.emplace(6, be16(d + 14 + 40));
            continue;
        }
        // At least 42 bytes: Ethernet, a minimal IPv4 header and 8 bytes of transport header,
        // which hold both ports.
        if (n < 14 + 20 + 8 || d[12] != 0x08 || d[13] != 0x00) continue;
        const std::uint8_t* ip = d + 14;
        if (ip[9] != 6 && ip[9] != 17) continue;
        // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        const std::uint8_t* l4 = ip + 4 * (ip[0] & 0x0F);
        // Either direction counts, and a frame from the local address to itself adds both of its
        // ports.
        if (std::equal(ip + 12, ip + 16, local)) ports.emplace(ip[9], be16(l4));
        if (std::equal(ip + 16, ip + 20, local)) ports.emplace(ip[9], be16(l4 + 2));
    }
    std::vector<platform::SocketEntry> rows;
    for (const auto& [proto, port] : ports) {
        platform::SocketEntry e;
        e.protocol = proto == 6 ? platform::SocketProtocol::Tcp : platform::SocketProtocol::Udp;
        e.local_address = *platform::IpAddress::parse("192.168.1.10");
        e.local_port = port;
        e.remote_address = *platform::IpAddress::parse("0.0.0.0");
        e.state = proto == 6 ? 1 : 7;
        e.pids = {kReplayOwnerPid};
        rows.push_back(std::move(e));
    }
    return rows;
}

std::optional<capture::ProcessEventRecord> replay_owner(std::uint32_t pid) {
    if (pid != kReplayOwnerPid) return std::nullopt;
    return capture::ProcessEventRecord{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr",
                                       "/usr/lib/firefox-esr/firefox-esr --new-window"};
}

std::shared_ptr<threat_intel::GeoIp> range_geoip() {
    std::vector<threat_intel::CountryRange> countries;
    std::vector<threat_intel::AsnRange> asns;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::uint32_t start = i << 20;
        countries.push_back({i % 2 ? "DE" : "US", start, start + 0xFFFFF});
        asns.push_back({fmt::format("Network {}", i), start, start + 0xFFFFF, 64512 + i});
    }
    return std::make_shared<threat_intel::GeoIp>(nullptr, nullptr, nullptr,
                                                 threat_intel::IpDb(std::move(countries), std::move(asns)));
}

capture::FrameSourceOpener clocked_capture_file(std::string path, std::chrono::steady_clock::time_point& now,
                                                std::chrono::system_clock::time_point& wall) {
    // The path is kept by value but the clocks by reference, so both must outlive the opener. Each
    // call opens the file anew.
    return [path = std::move(path), &now, &wall]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto source = platform::linux_impl::open_capture_file(path);
        if (!source) return std::unexpected(source.error());
        return std::make_unique<ClockedSource>(std::move(*source), now, wall);
    };
}

capture::CaptureEnd replay_capture(const capture::FrameSourceOpener& open,
                                   std::shared_ptr<capture::analysis::PacketContext> ctx, capture::PortMapper& mapper,
                                   capture::LocalAddrs local, std::shared_ptr<capture::FlowTable> flows,
                                   std::shared_ptr<capture::AppTrafficMap> traffic, capture::CaptureLoopClocks clocks) {
    // Taken before ctx is moved into the sink, because ctx is null afterwards.
    capture::PcapRing& ring = *ctx->outlets.pcap;
    capture::analysis::AnalysisSink sink(std::move(ctx), std::move(flows), std::move(traffic), mapper,
                                         std::move(local));
    return capture::run_capture_loop(open, ring, mapper, sink, std::move(clocks));
}

}  // namespace corvantide::test
