// The benchmark's traffic captures and a capture of attacks, replayed through the real capture loop
// and the whole analysis with stepped clocks: everything the analysis leaves behind (flows,
// per-process aggregates with every entropy sample's bits, live events, notifications, PCAP dumps)
// is written out as canonical text and compared line by line with the golden files kept in
// tests/capture/golden. Work that makes the capture thread cheaper has to leave these outputs
// exactly as they were. After a change meant to move them, CORVANTIDE_GOLDEN_WRITE=1 rewrites the
// files from this run (see the README's test section); the diff then shows what moved.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/analysis/packet_analysis.hpp"
#include "capture/analysis_fixture.hpp"
#include "capture/capture_loop.hpp"
#include "capture/detectors/detector_state.hpp"
#include "platform/capture_fanout.hpp"
#include "db/sampling.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "support/analysis_replay.hpp"
#include "support/frames.hpp"
#include "support/gzip_util.hpp"
#include "support/pcap_file.hpp"
#include "threat_intel/store.hpp"
#include "traffic_mix.hpp"

namespace corvantide::capture::analysis {
namespace {

using test::Frame;
using namespace std::chrono_literals;

// Lines of canonical text, one output of a replay (its flows, its events, ...) per instance.
using Lines = std::vector<std::string>;

// Adds the live events published since the last call, in order.
void take_events(test::AnalysisFixture& f, Lines& events) {
    for (const auto& e : f.events()) events.push_back(fmt::format("{} {}", e.type, e.data_json));
}

void take_alerts(test::AnalysisFixture& f, Lines& events, std::vector<std::string>& alerts);

// Sets the analysis clocks to each frame's capture time and collects the live events published
// while the frames before it were analysed.
class SteppedSource final : public platform::FrameSource {
public:
    SteppedSource(std::unique_ptr<platform::FrameSource> inner, test::AnalysisFixture& f, Lines& events,
                  std::vector<std::string>* alerts = nullptr)
        : inner_(std::move(inner)), f_(f), events_(events), alerts_(alerts) {}
    int link_type() const override { return inner_->link_type(); }
    platform::FrameRead next() override {
        if (alerts_ != nullptr)
            take_alerts(f_, events_, *alerts_);
        else
            take_events(f_, events_);
        auto r = inner_->next();
        if (r.status == platform::FrameRead::Status::Frame) {
            const auto at = std::chrono::seconds(r.frame.ts_sec) + std::chrono::microseconds(r.frame.ts_usec);
            f_.now = std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + at;
            f_.wall = std::chrono::system_clock::time_point(at);
        }
        return r;
    }
    void interrupt() override { inner_->interrupt(); }
    bool can_wait() const override { return inner_->can_wait(); }

private:
    std::unique_ptr<platform::FrameSource> inner_;
    test::AnalysisFixture& f_;
    Lines& events_;
    std::vector<std::string>* alerts_;
};

std::shared_ptr<threat_intel::IocStore> indicators() {
    std::vector<models::IocEntry> entries;
    for (const char* text : {"203.0.113.99", "198.51.100.0/24"}) {
        models::IocEntry e;
        e.ip_or_cidr = text;
        e.category = models::ThreatCategory::Botnet;
        e.severity = models::Severity::High;
        e.source = "test";
        e.confidence = 90;
        entries.push_back(std::move(e));
    }
    auto store = std::make_shared<threat_intel::IocStore>();
    store->replace_all(std::move(entries));
    return store;
}

// Scans, a flood, beaconing, suspicious DNS, an upload burst, a mining login, an indicator
// contact and an ARP reply that changes a known address, one after the other on 192.168.1.10.
std::string write_attacks(const std::filesystem::path& dir) {
    std::vector<test::StampedFrame> out;
    std::chrono::microseconds at{0};
    const auto add = [&](std::chrono::microseconds step, Frame frame) {
        at += step;
        out.push_back({at, std::move(frame)});
    };
    const char* me = "192.168.1.10";
    for (std::uint16_t p = 1; p <= 20; ++p) add(100ms, test::tcp_frame("198.51.100.7", 50000, me, p, 0x02));
    for (int i = 0; i < 250; ++i)
        add(10ms, test::tcp_frame("192.0.2.8", static_cast<std::uint16_t>(10000 + i), me, 80, 0x02));
    for (int i = 0; i < 8; ++i)
        add(30s, test::tcp_frame(me, static_cast<std::uint16_t>(41000 + i), "203.0.113.50", 8443, 0x02));
    for (const char* n : {"xkqjzvbwtmrplfhg.com", "qpwzlmxnrtkvbjhy.net", "zrtvmqkpwxjlbnhc.org"})
        add(1s, test::udp_frame(me, 53000, "203.0.113.53", 53, test::dns_query(n)));
    for (int i = 0; i < 3; ++i)
        add(1s,
            test::udp_frame(me, 53001, "203.0.113.53", 53,
                            test::dns_query(fmt::format("a9x3k2q8z7m1p4w6t5r0v{}b8n2j7h3g6f1d4s9.tunnel-c2.net", i))));
    Frame chunk(60000);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    for (int i = 0; i < 900; ++i) add(50ms, test::tcp_frame(me, 42000, "203.0.113.60", 443, 0x18, chunk));
    const Frame login = test::bytes(R"({"id":1,"method":"mining.subscribe","params":["xmrig/6.21"]})");
    for (int i = 0; i < 3; ++i) add(1s, test::tcp_frame(me, 43000, "203.0.113.77", 3333, 0x18, login));
    add(1s, test::tcp_frame(me, 44000, "203.0.113.99", 443, 0x02));
    add(1s, test::tcp_frame("203.0.113.99", 443, me, 44000, 0x12));
    add(1s, test::ethernet(0x0806, test::arp_packet(2, "02:00:00:00:00:aa", "192.168.1.1", "02:00:00:00:00:01", me)));
    add(5s, test::ethernet(0x0806, test::arp_packet(2, "02:00:00:00:00:bb", "192.168.1.1", "02:00:00:00:00:01", me)));
    const auto path = (dir / "attacks.input").string();
    test::write_pcap_file(path, out);
    return path;
}

// What counts across remote hosts, on 192.168.1.10: a scan from this machine whose ports each
// go to another host, lateral movement over five internal hosts, one DGA domain asked of two
// resolvers, an upload spread over many hosts by one process, a SYN flood from many sources with
// a port scan from one more source inside it, and a beacon.
std::string write_cross_host_attacks(const std::filesystem::path& dir) {
    std::vector<test::StampedFrame> out;
    std::chrono::microseconds at{0};
    const auto add = [&](std::chrono::microseconds step, Frame frame) {
        at += step;
        out.push_back({at, std::move(frame)});
    };
    const char* me = "192.168.1.10";
    for (std::uint16_t p = 1; p <= 20; ++p)
        add(50ms,
            test::tcp_frame(me, 51000, fmt::format("203.0.113.{}", p), static_cast<std::uint16_t>(1000 + p), 0x02));
    for (int h = 1; h <= 6; ++h)
        add(1s, test::tcp_frame(me, static_cast<std::uint16_t>(52000 + h), fmt::format("10.9.0.{}", h), 445, 0x02));
    add(1s, test::udp_frame(me, 53002, "203.0.113.53", 53, test::dns_query("xkqjzvbwtmrplfhg.com")));
    add(1s, test::udp_frame(me, 53003, "198.51.100.53", 53, test::dns_query("xkqjzvbwtmrplfhg.com")));
    Frame chunk(60000);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    for (int i = 0; i < 900; ++i)
        add(50ms, test::tcp_frame(me, 42000, fmt::format("198.18.{}.{}", i % 7, 1 + i % 5), 443, 0x18, chunk));
    for (int i = 0; i < 3000; ++i) {
        add(1ms, test::tcp_frame(fmt::format("11.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255),
                                 static_cast<std::uint16_t>(1024 + i), me, 8443, 0x02));
        if (i % 100 == 50)
            add(1ms, test::tcp_frame("198.51.100.77", 40000, me, static_cast<std::uint16_t>(20 + i / 100), 0x02));
    }
    for (int i = 0; i < 8; ++i)
        add(30s, test::tcp_frame(me, static_cast<std::uint16_t>(41000 + i), "203.0.113.50", 8443, 0x02));
    const auto path = (dir / "cross_host.input").string();
    test::write_pcap_file(path, out);
    return path;
}

std::uint32_t ipv4_word(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Several workers' analyses behind one sink: each frame goes to the worker the kernel's fanout
// would give it to, each worker with its own packet context and per-host detector memory, as the
// capture service builds them, and one after the other in capture order, so the replay stays
// deterministic.
class WorkerSinks final : public PacketSink {
public:
    WorkerSinks(std::size_t n, const std::shared_ptr<PacketContext>& shared, std::shared_ptr<FlowTable> flows,
                std::shared_ptr<AppTrafficMap> traffic, PortMapper& mapper, const LocalAddrs& local) {
        for (const auto& a : local)
            if (a.is_v4()) local_ipv4_.push_back(ipv4_word(a.bytes, 0));
        for (std::size_t i = 0; i < n; ++i) {
            auto ctx = std::make_shared<PacketContext>(*shared);
            ctx->detection.source_detectors = detectors::worker_detector_state(*shared->detection.detectors);
            ctx->detection.evicts_shared = i == 0;
            sinks_.push_back(std::make_unique<AnalysisSink>(ctx, flows, traffic, mapper, local));
        }
    }
    FrameTime arrival_time() override { return sinks_[0]->arrival_time(); }
    void analyse_as_at(const FrameTime* arrival) override {
        for (auto& s : sinks_) s->analyse_as_at(arrival);
    }
    void on_ipv4(std::span<const std::uint8_t> packet) override {
        // The frame as the kernel hashed it: an Ethernet header before the packet.
        test::Frame frame = test::ethernet(0x0800, test::Frame(packet.begin(), packet.end()));
        sinks_[platform::fanout_worker(frame, sinks_.size(), local_ipv4_)]->on_ipv4(packet);
    }
    void on_ipv6(std::span<const std::uint8_t> frame) override {
        sinks_[platform::fanout_worker(frame, sinks_.size(), local_ipv4_)]->on_ipv6(frame);
    }
    void on_arp(std::span<const std::uint8_t> frame) override {
        sinks_[platform::fanout_worker(frame, sinks_.size(), local_ipv4_)]->on_arp(frame);
    }

private:
    std::vector<std::uint32_t> local_ipv4_;
    std::vector<std::unique_ptr<AnalysisSink>> sinks_;
};

template <class Set>
std::string sorted_text(const Set& set) {
    std::vector<typename Set::value_type> v(set.begin(), set.end());
    std::sort(v.begin(), v.end());
    return fmt::format("{}", fmt::join(v, ","));
}

// What a replay leaves behind, as canonical text.
struct Outcome {
    Lines flows;   // one line per flow, sorted by its addresses and ports
    Lines apps;    // per process: its aggregate, destinations, ports and entropy samples' bits
    Lines events;  // every live event, in the order published
    Lines alerts;  // the notifications, in the order sent
    Lines dumps;   // per PCAP dump: its name and size, then one line per record
    std::size_t processes = 0;
    std::size_t dump_count = 0;
};

// Every alert's live event, and every notification, sorted.
struct AlertSet {
    std::vector<std::string> alerts;
    std::vector<std::string> notes;
};

// Keeps the alerts' live events apart as they are taken.
void take_alerts(test::AnalysisFixture& f, Lines& events, std::vector<std::string>& alerts) {
    for (const auto& e : f.events()) {
        events.push_back(fmt::format("{} {}", e.type, e.data_json));
        if (e.type == "ThreatDetected") alerts.push_back(e.data_json);
    }
}

std::uint32_t little_u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// A dump's records, one line each: time stamp, captured and original length, the first bytes in
// hex (the headers) and a checksum of the whole frame, so a changed payload shows without the
// golden file holding every byte. Bytes that do not make a record are listed as such.
void dump_lines(const std::string& bytes, Lines& out) {
    constexpr std::size_t kGlobalHeader = 24, kRecordHeader = 16, kShown = 64;
    if (bytes.size() < kGlobalHeader) {
        out.push_back(fmt::format("  short file of {} bytes", bytes.size()));
        return;
    }
    const auto hex = [](std::string_view b) {
        std::string text;
        for (const char c : b) text += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
        return text;
    };
    out.push_back("  header " + hex(std::string_view(bytes).substr(0, kGlobalHeader)));
    std::size_t at = kGlobalHeader;
    while (at + kRecordHeader <= bytes.size()) {
        const std::string_view b(bytes);
        const std::uint32_t sec = little_u32(b, at), usec = little_u32(b, at + 4), caplen = little_u32(b, at + 8),
                            len = little_u32(b, at + 12);
        at += kRecordHeader;
        if (caplen > bytes.size() - at) break;
        const std::string_view frame = b.substr(at, caplen);
        std::uint64_t fnv = 0xcbf29ce484222325ULL;
        for (const char c : frame) fnv = (fnv ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
        out.push_back(fmt::format("  {}.{:06} {} {} {}{} fnv1a:{:016x}", sec, usec, caplen, len,
                                  hex(frame.substr(0, kShown)), caplen > kShown ? "…" : "", fnv));
        at += caplen;
    }
    if (at != bytes.size()) out.push_back(fmt::format("  {} bytes that make no record", bytes.size() - at));
}

// `workers` above 1: the frames go through that many workers' analyses (WorkerSinks).
Outcome replay(const std::string& path, models::AnalysisLevel level, bool owned, std::size_t workers = 1,
               AlertSet* raised = nullptr) {
    AlertSet local_set;
    AlertSet& set = raised != nullptr ? *raised : local_set;
    const auto saved_ratio = db::SAMPLING_RATIO.load();
    db::set_sampling_ratio(level);
    ANALYZED_PACKET_COUNT.store(0);

    // Frames that wait for an owner refresh are analysed in a burst when it completes, so the
    // receiver holds every event a whole capture can publish.
    test::AnalysisFixture f(level, std::size_t{1} << 16);
    f.ctx->intel.iocs = indicators();
    f.ctx->enrichment.geoip = test::range_geoip();
    auto sockets = std::make_shared<test::FixedSockets>();
    if (owned) sockets->rows = test::owned_ports(path);
    PortMapper mapper(sockets, test::replay_owner, {}, [&] { return f.now; });
    LocalAddrs local{*platform::IpAddress::parse("192.168.1.10"), *platform::IpAddress::parse("2001:db8::10")};
    auto flows = std::make_shared<FlowTable>();
    auto traffic = std::make_shared<AppTrafficMap>();
    Outcome o;
    const FrameSourceOpener open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto src = platform::linux_impl::open_capture_file(path);
        if (!src) return std::unexpected(src.error());
        return std::make_unique<SteppedSource>(std::move(*src), f, o.events, &set.alerts);
    };
    CaptureEnd end = CaptureEnd::OpenFailed;
    if (workers > 1) {
        WorkerSinks sinks(workers, f.ctx, flows, traffic, mapper, local);
        end = run_capture_loop(open, *f.ctx->outlets.pcap, mapper, sinks, CaptureLoopClocks{[&] { return f.wall; }});
    } else {
        end = test::replay_capture(open, f.ctx, mapper, local, flows, traffic,
                                   CaptureLoopClocks{[&] { return f.wall; }});
    }
    EXPECT_EQ(end, CaptureEnd::Finished);
    // Frames still waiting for their owner at the end of the file are analysed after the last read.
    take_alerts(f, o.events, set.alerts);
    db::SAMPLING_RATIO.store(saved_ratio);

    std::vector<FlowRecord> records;
    flows->take_if([](const FlowEntry&) { return true; }, records);
    std::sort(records.begin(), records.end(), [](const FlowRecord& a, const FlowRecord& b) {
        return std::tie(a.src_ip, a.src_port, a.dst_ip, a.dst_port) <
               std::tie(b.src_ip, b.src_port, b.dst_ip, b.dst_port);
    });
    for (const auto& r : records)
        o.flows.push_back(fmt::format("{}:{} {}:{} {} {} {} {} {} {} {}", r.src_ip, r.src_port, r.dst_ip, r.dst_port,
                                      r.protocol, r.process_name, r.exe_path, r.bytes_sent, r.bytes_recv,
                                      r.last_seen.time_since_epoch().count(), r.started_at.time_since_epoch().count()));

    std::vector<std::pair<std::string, const AppTraffic*>> apps;
    traffic->for_each([&](const std::string& name, const AppTraffic& t) { apps.emplace_back(name, &t); });
    std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, t] : apps) {
        std::vector<std::uint32_t> samples;
        for (const float s : t->entropy_samples) samples.push_back(std::bit_cast<std::uint32_t>(s));
        o.apps.push_back(fmt::format("app {} {} {} {} {} {} {} {} {} {}", name, t->process_name, t->exe_path, t->pid,
                                     t->bytes_sent, t->bytes_recv, t->packets_sent, t->packets_recv,
                                     t->first_seen.time_since_epoch().count(),
                                     t->last_seen.time_since_epoch().count()));
        o.apps.push_back(fmt::format("  dests {}", sorted_text(t->unique_dests)));
        o.apps.push_back(fmt::format("  ports {}", sorted_text(t->ports)));
        o.apps.push_back(fmt::format("  entropy {:08x} {} {:08x}", fmt::join(samples, ","), t->entropy_count,
                                     std::bit_cast<std::uint32_t>(t->entropy_sum)));
    }
    o.processes = apps.size();

    for (const auto& n : f.notifier->sent) {
        o.alerts.push_back(fmt::format("note {} {} {} {} {} {} {} {} {} {} {} {} {} {}", n.alert_id, n.timestamp,
                                       n.severity, n.category, n.threat_name.value_or("-"), n.src_ip, n.dst_ip,
                                       n.dst_port, n.protocol, n.process, n.anomaly_score, n.country_code.value_or("-"),
                                       n.is_vpn, n.vpn_provider.value_or("-")));
    }
    for (const auto& n : f.notifier->sent)
        set.notes.push_back(fmt::format("{} {} {} {} {} {} {} {} {} {}", n.alert_id, n.severity, n.category,
                                        n.threat_name.value_or("-"), n.src_ip, n.dst_ip, n.dst_port, n.protocol,
                                        n.process, n.anomaly_score));
    std::sort(set.alerts.begin(), set.alerts.end());
    std::sort(set.notes.begin(), set.notes.end());

    auto dumps = f.pcap_files();
    std::sort(dumps.begin(), dumps.end());
    for (const auto& file : dumps) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        o.dumps.push_back(fmt::format("dump {} {}", file.filename().string(), bytes.size()));
        dump_lines(bytes, o.dumps);
    }
    o.dump_count = dumps.size();
    return o;
}

struct GoldenCase {
    const char* name;
    const char* capture;  // "mix", "sessions" or "attacks"
    models::AnalysisLevel level;
};

// Golden texts larger than this are kept gzipped (`<file>.gz`, read with zcat or zdiff): the
// everyday capture's tens of thousands of flows and events would otherwise be megabytes of text.
constexpr std::size_t kPlainGoldenLimit = 1 << 20;

// Compares `actual` with the golden file `<name>.<kind>` (or its gzipped form) line by line, naming
// the first lines that differ; with CORVANTIDE_GOLDEN_WRITE set, writes `actual` there instead.
void expect_golden(const std::string& name, const std::string& kind, const Lines& actual) {
    const auto file = std::filesystem::path(CORVANTIDE_SOURCE_DIR) / "tests/capture/golden" / (name + "." + kind);
    auto zipped = file;
    zipped += ".gz";
    if (std::getenv("CORVANTIDE_GOLDEN_WRITE") != nullptr) {
        std::string text;
        for (const auto& row : actual) text += row + '\n';
        const bool zip = text.size() > kPlainGoldenLimit;
        std::ofstream out(zip ? zipped : file, std::ios::binary | std::ios::trunc);
        out << (zip ? test::gzip_bytes(text) : text);
        ASSERT_TRUE(out.flush()) << "could not write " << (zip ? zipped : file);
        std::error_code ec;
        std::filesystem::remove(zip ? file : zipped, ec);
        return;
    }
    std::string text;
    if (std::ifstream in(file, std::ios::binary); in) {
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else if (std::ifstream gz(zipped, std::ios::binary); gz) {
        auto unzipped = test::gunzip_bytes(std::string(std::istreambuf_iterator<char>(gz), {}));
        ASSERT_TRUE(unzipped) << zipped << " is not a whole gzip file";
        text = std::move(*unzipped);
    } else {
        FAIL() << "no golden file at " << file << " (CORVANTIDE_GOLDEN_WRITE=1 writes it)";
    }
    Lines expected;
    std::istringstream rows(text);
    for (std::string row; std::getline(rows, row);) expected.push_back(row);
    if (expected == actual) return;
    constexpr int kShownRows = 10;
    std::string report = fmt::format("{} lines kept, {} now\n", expected.size(), actual.size());
    int shown = 0;
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()) && shown < kShownRows; ++i) {
        const std::string want = i < expected.size() ? expected[i] : "(none)";
        const std::string got = i < actual.size() ? actual[i] : "(none)";
        if (want == got) continue;
        report += fmt::format("line {}\n  kept: {}\n  now:  {}\n", i + 1, want, got);
        ++shown;
    }
    ADD_FAILURE() << kind << " differ from " << file << ":\n" << report;
}

class AnalysisGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(AnalysisGolden, OutputsAreUnchanged) {
    constexpr std::size_t kFrames = 30000;
    const GoldenCase& c = GetParam();
    test::TempDir dir;
    const std::string capture = c.capture;
    const std::string path = capture == "attacks" ? write_attacks(dir.path())
                                                  : bench::traffic_mix_file(dir.path(), kFrames, capture == "sessions");
    const Outcome o = replay(path, c.level, capture != "mix");
    // One process owns everything in these captures: a replay that names no owner, or two, has
    // gone wrong before any line is compared.
    EXPECT_EQ(o.processes, 1u);
    expect_golden(c.name, "flows", o.flows);
    expect_golden(c.name, "apps", o.apps);
    expect_golden(c.name, "events", o.events);
    expect_golden(c.name, "alerts", o.alerts);
    expect_golden(c.name, "dumps", o.dumps);
}

using models::AnalysisLevel;
INSTANTIATE_TEST_SUITE_P(Replays, AnalysisGolden,
                         ::testing::Values(GoldenCase{"mix_medium", "mix", AnalysisLevel::Medium},
                                           GoldenCase{"mix_high", "mix", AnalysisLevel::High},
                                           GoldenCase{"sessions_medium", "sessions", AnalysisLevel::Medium},
                                           GoldenCase{"sessions_high", "sessions", AnalysisLevel::High},
                                           GoldenCase{"attacks_medium", "attacks", AnalysisLevel::Medium},
                                           GoldenCase{"attacks_high", "attacks", AnalysisLevel::High}),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

struct WorkersCase {
    const char* name;
    const char* capture;  // "mix", "sessions", "attacks" or "cross_host"
    models::AnalysisLevel level;
};

class AnalysisWorkers : public ::testing::TestWithParam<WorkersCase> {};

// Frames spread over four workers by remote host raise the alerts one worker raises, each once.
TEST_P(AnalysisWorkers, RaiseTheAlertsOfOneWorker) {
    constexpr std::size_t kFrames = 30000;
    const WorkersCase& c = GetParam();
    test::TempDir dir;
    const std::string capture = c.capture;
    const std::string path = capture == "attacks" ? write_attacks(dir.path())
                             : capture == "cross_host"
                                 ? write_cross_host_attacks(dir.path())
                                 : bench::traffic_mix_file(dir.path(), kFrames, capture == "sessions");
    const bool owned = capture == "sessions" || capture == "attacks";
    AlertSet one_set, four_set;
    const Outcome one = replay(path, c.level, owned, 1, &one_set);
    const Outcome four = replay(path, c.level, owned, 4, &four_set);
    // Everyday traffic (mix, sessions) raises nothing; the attack replays must, or the comparison
    // below shows nothing.
    if (std::string_view(c.capture) != "mix" && std::string_view(c.capture) != "sessions") {
        EXPECT_FALSE(one_set.alerts.empty());
    }
    EXPECT_EQ(four_set.alerts, one_set.alerts);
    EXPECT_EQ(four_set.notes, one_set.notes);
    EXPECT_EQ(four.flows.size(), one.flows.size());
    EXPECT_EQ(four.processes, one.processes);
    EXPECT_EQ(four.dump_count, one.dump_count);
}

// The cross-host capture raises what it was made for, so the comparison above is not vacuous.
TEST(AnalysisWorkers, CrossHostCaptureRaisesItsAlerts) {
    test::TempDir dir;
    AlertSet four;
    (void)replay(write_cross_host_attacks(dir.path()), models::AnalysisLevel::High, false, 4, &four);
    const auto has = [&](std::string_view category, std::string_view text) {
        return std::ranges::any_of(four.alerts, [&](const std::string& a) {
            return a.find(fmt::format("\"category\":\"{}\"", category)) != std::string::npos &&
                   a.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("port_scan", "SORTANT")) << "the outbound scan over 20 hosts";
    EXPECT_TRUE(has("port_scan", "198.51.100.77")) << "the scan inside the flood";
    EXPECT_TRUE(has("lateral_movement", "445"));
    EXPECT_TRUE(has("dga_domain", "xkqjzvbwtmrplfhg.com"));
    EXPECT_TRUE(has("beacon_c2", "203.0.113.50"));
}

INSTANTIATE_TEST_SUITE_P(Replays, AnalysisWorkers,
                         ::testing::Values(WorkersCase{"mix_high", "mix", AnalysisLevel::High},
                                           WorkersCase{"sessions_medium", "sessions", AnalysisLevel::Medium},
                                           WorkersCase{"attacks_medium", "attacks", AnalysisLevel::Medium},
                                           WorkersCase{"attacks_high", "attacks", AnalysisLevel::High},
                                           WorkersCase{"cross_host_high", "cross_host", AnalysisLevel::High}),
                         [](const ::testing::TestParamInfo<WorkersCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvantide::capture::analysis
