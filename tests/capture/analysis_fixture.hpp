/*
 * Builds a PacketContext around objects the test also holds, so a test can set decoys and baseline
 * answers, run the analysis through `raising()` or `ctx`, and then read back notifications, events
 * and dumps. The constructor does the wiring. Both clocks read the fixture's `now` and `wall` at
 * each call, so time changes only when the test changes those fields.
 */
#pragma once

// A packet context for analysis tests: an injected monotonic and wall clock, a live-event channel
// whose events the test reads, a packet ring dumping into a temporary directory, and recording
// stand-ins for the baseline and the notifier.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "capture/analysis/alerting.hpp"
#include "capture/analysis/packet_context.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/broadcast.hpp"
#include "support/event_drain.hpp"
#include "support/paths.hpp"

namespace corvantide::test {

struct RecordingNotifier final : capture::analysis::AlertNotifier {
    void notify(models::AlertNotification alert) override { sent.push_back(std::move(alert)); }
    std::vector<models::AlertNotification> sent;
};

struct FakeBaseline final : capture::analysis::BaselineLookup {
    // Matches on all four parts exactly and ignores the time; a connection absent from `known`
    // gets a default answer.
    capture::analysis::BaselineAnswer lookup(std::string_view process, std::string_view dst_ip, std::uint16_t port,
                                             std::string_view protocol,
                                             std::chrono::system_clock::time_point) const override {
        auto it = known.find(std::make_tuple(std::string(process), std::string(dst_ip), port, std::string(protocol)));
        return it == known.end() ? capture::analysis::BaselineAnswer{} : it->second;
    }
    std::map<std::tuple<std::string, std::string, std::uint16_t, std::string>, capture::analysis::BaselineAnswer> known;
};

struct AnalysisFixture {
    // `event_capacity`: events the test's receiver holds before it lags and loses the oldest.
    explicit AnalysisFixture(models::AnalysisLevel level = models::AnalysisLevel::Medium,
                             std::size_t event_capacity = 4096) {
        auto [tx, rx] = core::Broadcast<models::WsEvent>::channel(event_capacity);
        receiver.emplace(std::move(rx));
        ctx = std::make_shared<capture::analysis::PacketContext>();
        // Nothing in the fixture runs `io`, so work posted to this executor waits until a test
        // runs it.
        ctx->outlets.executor = io.get_executor();
        ctx->detection.detectors = std::make_shared<capture::detectors::DetectorState>(level);
        ctx->detection.open_tcp_ports = std::make_shared<capture::analysis::OpenTcpPorts>();
        ctx->enrichment.baseline = baseline;
        ctx->intel.decoys = decoys;
        ctx->outlets.notifier = notifier;
        ctx->outlets.events = std::move(tx);
        ctx->outlets.pcap = std::make_shared<capture::PcapRing>(
            dir.path().string(), capture::PcapRing::kDefaultCapacity, [this] { return wall; });
        // The clocks and the ring's time function capture `this`, so a context kept beyond the
        // fixture's lifetime must not be used.
        ctx->clocks.monotonic = [this] { return now; };
        ctx->clocks.wall = [this] { return wall; };
    }

    // What raising an alert reaches of the context.
    capture::analysis::AlertRaising raising() const { return capture::analysis::alert_raising(*ctx); }

    // Events published since the last call, in order.
    std::vector<DrainedEvent> events() { return drain_events(*receiver); }

    // Directory order is unspecified, so a caller that compares several dumps has to sort the
    // paths.
    std::vector<std::filesystem::path> pcap_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".pcap") out.push_back(entry.path());
        return out;
    }

    // Moves only the monotonic clock: after an advance of 60 s, windows measured on it have passed
    // while `wall` still reads 1741944601.
    void advance(std::chrono::steady_clock::duration d) { now += d; }

    // Declared before `ctx` and so destroyed after it, which keeps the directory in place while
    // the fixture releases the context.
    TempDir dir;
    boost::asio::io_context io;
    // Starts 1000 hours in, so subtracting a detection window does not reach below zero.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // 2025-03-14T09:30:01Z
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1741944601)};
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<FakeBaseline> baseline = std::make_shared<FakeBaseline>();
    std::shared_ptr<capture::analysis::SharedDecoyList> decoys = std::make_shared<capture::analysis::SharedDecoyList>();
    // Optional because the receiver exists only once the constructor body has opened the channel.
    std::optional<core::Broadcast<models::WsEvent>::Receiver> receiver;
    std::shared_ptr<capture::analysis::PacketContext> ctx;
};

}  // namespace corvantide::test
