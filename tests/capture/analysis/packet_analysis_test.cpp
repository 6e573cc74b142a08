/*
 * Sends hand-built packets through the analysis and checks the flows, the traffic per process, the
 * events and the detectors' alerts. A packet's owner comes from the port mapper and the process
 * cache, which read the fake socket table and process list only on refresh; its direction comes
 * from the set of local addresses. IPv4 packets mostly go straight to the analysis function, and
 * IPv6 frames enter through the sink. The sampling ratio and the packet counter are global, so
 * tests restore the one and compare the other with its starting value.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "capture/analysis/packet_analysis.hpp"
#include "capture/analysis_fixture.hpp"
#include "db/sampling.hpp"
#include "fakes/fake_platform.hpp"
#include "support/frames.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {
namespace {

using test::Frame;
using namespace std::chrono_literals;

// With 20 bytes each of IP and TCP header, a packet without payload counts as 40 bytes and one
// with 100 bytes of payload as 140.
Frame tcp_packet(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, std::uint8_t flags,
                 const Frame& payload = {}) {
    return test::ipv4_packet(src, dst, 6, test::tcp_segment(sport, dport, flags, payload));
}

// UDP is counted by its own header and payload, without the IP header: 8 + 20 = 28 bytes for a
// payload of 20.
Frame udp_packet(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                 const Frame& payload = {}) {
    return test::ipv4_packet(src, dst, 17, test::udp_segment(sport, dport, payload));
}

TEST(Ipv4Segment, SynOnlyIgnoresOtherFlags) {
    // Only SYN and ACK matter. 0x03 and 0x42 carry SYN beside another flag and pass; 0x12 is SYN
    // with ACK, the answer of a server, and does not.
    const std::pair<std::uint8_t, bool> cases[] = {{0x02, true},  {0x03, true},  {0x42, true},
                                                   {0x12, false}, {0x10, false}, {0x00, false}};
    for (auto [flags, syn] : cases) EXPECT_EQ(is_syn_only(flags), syn) << int(flags);
}

TEST(Sampling, RatioDecidesBySampledCounterValue) {
    struct Case {
        std::uint32_t ratio;
        std::uint64_t count;
        bool sampled;
    };
    // A count is sampled when the ratio divides it, 0 included. Ratio 0 has to sample everything,
    // like 1, since a remainder by 0 is undefined.
    const Case cases[] = {{10, 0, true},    {10, 1, false},   {10, 9, false}, {10, 10, true}, {10, 20, true},
                          {100, 99, false}, {100, 100, true}, {1, 7, true},   {0, 7, true},   {2, 3, false}};
    const auto saved = db::SAMPLING_RATIO.load();
    for (const auto& c : cases) {
        db::SAMPLING_RATIO.store(c.ratio);
        EXPECT_EQ(db::is_sampled(c.count), c.sampled) << c.ratio << " " << c.count;
    }
    // The ratio is global and later tests would inherit the last case's value. The loop uses
    // EXPECT, which does not leave the test, so this line is reached after a mismatch too.
    db::SAMPLING_RATIO.store(saved);
}

// Port 40000 over TCP and 5353 over UDP belong to wget, pid 42, at the local address 10.0.0.2. A
// test that adds sockets has to refresh the mapper again, and one that adds processes the process
// cache, or the new owner stays unknown.
struct PacketAnalysisTest : ::testing::Test {
    PacketAnalysisTest() {
        sockets->add(platform::SocketProtocol::Tcp, 40000, 42);
        sockets->add(platform::SocketProtocol::Udp, 5353, 42);
        processes->add(42, "wget", "/usr/bin/wget", {"wget", "https://example.org"});
        // Has to follow the additions above: the mapper was constructed while the socket table was
        // still empty.
        mapper.refresh();
        f.ctx->enrichment.process_cache = ProcessCache(processes);
        f.ctx->enrichment.process_cache.refresh();
        local.insert(*platform::IpAddress::parse("10.0.0.2"));
        f.ctx->intel.iocs = std::make_shared<threat_intel::IocStore>();
        saved_ratio = db::SAMPLING_RATIO.load();
    }
    ~PacketAnalysisTest() override { db::SAMPLING_RATIO.store(saved_ratio); }

    void analyze(const Frame& packet) { analyze_ipv4_packet(packet, flows, traffic, mapper, *f.ctx, local); }

    test::AnalysisFixture f;
    std::shared_ptr<test::FakeSocketTable> sockets = std::make_shared<test::FakeSocketTable>();
    std::shared_ptr<test::FakeProcessList> processes = std::make_shared<test::FakeProcessList>();
    PortMapper mapper{sockets, ProcessEventLookup{}, processes};
    LocalAddrs local;
    FlowTable flows;
    AppTrafficMap traffic;
    std::uint32_t saved_ratio = 0;
};

TEST_F(PacketAnalysisTest, EachDirectionIsAFlowAnnouncedOnce) {
    analyze(tcp_packet("10.0.0.2", 40000, "203.0.113.5", 443, 0x02));
    analyze(tcp_packet("10.0.0.2", 40000, "203.0.113.5", 443, 0x10, Frame(100, 'x')));
    analyze(tcp_packet("203.0.113.5", 443, "10.0.0.2", 40000, 0x12));

    // The key is ordered by source and destination, so the answer opens a second flow. The second
    // packet joins the first flow, which is why three packets make two events.
    EXPECT_EQ(flows.size(), 2u);
    auto out = flows.get(*FlowKey::of("10.0.0.2", 40000, "203.0.113.5", 443));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes_sent, 40u + 140u);
    EXPECT_EQ(out->process_name, "wget");
    auto back = flows.get(*FlowKey::of("203.0.113.5", 443, "10.0.0.2", 40000));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes_recv, 40u);

    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "NewConnection");
    EXPECT_EQ(
        events[0].data_json,
        R"({"process":"wget","command_line":"wget https://example.org","src_ip":"10.0.0.2","dst_ip":"203.0.113.5",)"
        R"("src_port":40000,"dst_port":443,"protocol":"TCP","direction":"outbound","country_code":null,)"
        R"("city":null,"latitude":null,"longitude":null,"bytes_sent":40,"bytes_recv":0,"is_vpn":false,)"
        R"("vpn_provider":null,"timestamp":"2025-03-14T09:30:01Z"})");
    EXPECT_NE(events[1].data_json.find(R"("direction":"inbound")"), std::string::npos);
    // The event is sent with the flow's first packet and carries that packet's bytes alone. For an
    // inbound packet they count as received.
    EXPECT_NE(events[1].data_json.find(R"("bytes_sent":0,"bytes_recv":40)"), std::string::npos);

    // The aggregate is kept per process and joins both directions: 40 + 140 sent and 40 received.
    auto app = traffic.get("wget");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bytes_sent, 180u);
    EXPECT_EQ(app->bytes_recv, 40u);
}

TEST_F(PacketAnalysisTest, NewFlowsOfAlternatingOwnersKeepTheirOwn) {
    sockets->add(platform::SocketProtocol::Tcp, 41000, 43);
    processes->add(43, "ssh", "/usr/bin/ssh", {"ssh", "host"});
    mapper.refresh();
    f.ctx->enrichment.process_cache.refresh();
    // wget, ssh, unknown, wget again: each new flow takes the owner of its own first packet.
    analyze(tcp_packet("10.0.0.2", 40000, "203.0.113.5", 443, 0x02));
    analyze(tcp_packet("10.0.0.2", 41000, "203.0.113.5", 22, 0x02));
    analyze(tcp_packet("10.0.0.2", 42000, "203.0.113.5", 80, 0x02));
    analyze(tcp_packet("10.0.0.2", 40000, "203.0.113.6", 443, 0x02));
    // No socket holds port 42000, so its flow is "unknown" with an empty path. An owner carried
    // over from the packet before would show here as the wrong pair.
    const std::pair<std::string, std::string> owners[] = {
        {"wget", "/usr/bin/wget"}, {"ssh", "/usr/bin/ssh"}, {"unknown", ""}, {"wget", "/usr/bin/wget"}};
    const FlowKey keys[] = {
        *FlowKey::of("10.0.0.2", 40000, "203.0.113.5", 443), *FlowKey::of("10.0.0.2", 41000, "203.0.113.5", 22),
        *FlowKey::of("10.0.0.2", 42000, "203.0.113.5", 80), *FlowKey::of("10.0.0.2", 40000, "203.0.113.6", 443)};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto r = flows.get(keys[i]);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(std::pair(r->process_name, r->exe_path), owners[i]) << i;
        EXPECT_EQ(r->protocol, "TCP");
        // Rebuilds the key from the record's own addresses and ports, so a record filed under
        // another flow's key would be noticed.
        EXPECT_EQ(flow_key(r->src_ip, r->src_port, r->dst_ip, r->dst_port),
                  flow_key("10.0.0.2", keys[i].src_port, i == 3 ? "203.0.113.6" : "203.0.113.5", keys[i].dst_port));
    }
}

TEST_F(PacketAnalysisTest, UdpMakesNoFlowAndOtherProtocolsAreNotCounted) {
    const auto before = ANALYZED_PACKET_COUNT.load();
    analyze(udp_packet("10.0.0.2", 5353, "203.0.113.5", 9000, Frame(20, 'u')));
    EXPECT_EQ(ANALYZED_PACKET_COUNT.load(), before + 1);
    EXPECT_TRUE(flows.empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(traffic.get("wget")->bytes_sent, 28u);

    analyze(test::ipv4_packet("10.0.0.2", "203.0.113.5", 1, Frame(8, 0)));
    // 19 bytes are one short of the smallest TCP header, so the packet is dropped before it is
    // counted, like the ICMP one above.
    analyze(test::ipv4_packet("10.0.0.2", "203.0.113.5", 6, Frame(19, 0)));
    EXPECT_EQ(ANALYZED_PACKET_COUNT.load(), before + 1);
}

TEST_F(PacketAnalysisTest, InboundSynsToClosedPortsRaiseScanAndProbe) {
    // Ratio 1 samples every packet; a higher one could leave out some of the 16 probes and change
    // the counts below.
    db::SAMPLING_RATIO.store(1);
    f.ctx->detection.open_tcp_ports->replace(std::vector<std::uint16_t>{22});
    // Port 22 is the only open one and lies outside 1 to 16, so all 16 probes hit closed ports.
    for (std::uint16_t port = 1; port <= 16; ++port) analyze(tcp_packet("198.51.100.7", 55555, "10.0.0.2", port, 0x02));
    std::vector<std::string> categories;
    for (const auto& e : f.events()) {
        if (e.type != "ThreatDetected") continue;
        auto at = e.data_json.find("\"category\":\"");
        // The marker is 12 characters long, so at + 12 is where the value starts, and the next
        // quote ends it.
        categories.push_back(e.data_json.substr(at + 12, e.data_json.find('"', at + 12) - at - 12));
    }
    // Medium level: probe at 3 closed ports, scan at 15 ports.
    EXPECT_EQ(categories, (std::vector<std::string>{"closed_port_probe", "port_scan"}));
    // Every probe past the threshold raised the prober's dynamic score.
    auto dynamic = f.ctx->intel.iocs->dynamic_threats();
    ASSERT_EQ(dynamic.size(), 1u);
    EXPECT_EQ(dynamic[0].ip, "198.51.100.7");
    // The threshold is reached at the third closed port, so ports 3 to 16 give 14 hits. The alert
    // itself appears only once.
    EXPECT_EQ(dynamic[0].hits, 14u);
}

TEST_F(PacketAnalysisTest, OpenPortsFollowTheListeningSockets) {
    sockets->add(platform::SocketProtocol::Tcp, 8443, 42, false, 10);
    mapper.refresh();
    // The open ports are not set by hand here, unlike in the scan test: they have to come from the
    // mapper by way of the sink.
    AnalysisSink sink(f.ctx, std::make_shared<FlowTable>(), std::make_shared<AppTrafficMap>(), mapper, local);
    sink.on_ipv4(tcp_packet("198.51.100.7", 55555, "10.0.0.2", 8443, 0x02));
    EXPECT_TRUE(f.ctx->detection.open_tcp_ports->contains(8443));
}

// IPv6 takes the same path without its IPv4 parts: the owner, the match toward the remote end
// and the aggregate, and no flow, no detector and no NewConnection event.
TEST_F(PacketAnalysisTest, Ipv6IsMatchedAndAggregatedWithoutFlows) {
    sockets->add(platform::SocketProtocol::Tcp, 50000, 42, true);
    mapper.refresh();
    local.insert(*platform::IpAddress::parse("2001:db8::10"));
    // The decoy is the remote end, so the outbound packet matches by its destination and the
    // answer by its source.
    f.decoys->replace(
        {models::Decoy{.id = "d1", .kind = models::DecoyKind::Host, .value = "2606:4700::1111", .label = "v6"}});
    auto shared_flows = std::make_shared<FlowTable>();
    auto shared_traffic = std::make_shared<AppTrafficMap>();
    AnalysisSink sink(f.ctx, shared_flows, shared_traffic, mapper, local);
    const auto v6 = [](const char* src, const char* dst, std::uint8_t next, const Frame& transport) {
        return test::ethernet(0x86DD, test::ipv6_packet(src, dst, next, transport));
    };
    sink.on_ipv6(v6("2001:db8::10", "2606:4700::1111", 6, test::tcp_segment(50000, 443, 0x02, Frame(100, 'x'))));
    sink.on_ipv6(v6("2606:4700::1111", "2001:db8::10", 6, test::tcp_segment(443, 50000, 0x12, Frame(40, 'y'))));
    // Nobody owns the port: counted under "unknown".
    sink.on_ipv6(v6("2001:db8::10", "2606:4700::2222", 17, test::udp_segment(6000, 53, Frame(4, 0))));
    // Refused by the reading: nothing counted.
    sink.on_ipv6(v6("2001:db8::10", "2606:4700::1111", 0, test::udp_segment(6000, 53, Frame(4, 0))));

    EXPECT_EQ(shared_flows->size(), 0u);
    const auto t = *shared_traffic->get("wget");
    // IPv6 header 40, TCP header 20 and payload 100 make 160 sent; the answer makes 40 + 20 + 40 =
    // 100 received.
    EXPECT_EQ(t.bytes_sent, 160u);
    EXPECT_EQ(t.bytes_recv, 100u);
    EXPECT_EQ(t.exe_path, "/usr/bin/wget");
    EXPECT_TRUE(t.unique_dests.contains("2606:4700::1111"));
    // The UDP header of 8 and the payload of 4. The refused packet came from the same unowned
    // port, so counting it would have raised this sum.
    EXPECT_EQ(shared_traffic->get("unknown")->bytes_sent, 12u);

    std::vector<std::string> matches;
    for (const auto& e : f.events()) {
        EXPECT_NE(e.type, "NewConnection");
        if (e.type == "ThreatDetected") matches.push_back(e.data_json);
    }
    // The match is toward the remote end, with the packet's own source and owner.
    ASSERT_GE(matches.size(), 1u);
    for (const char* part :
         {"\"src_ip\":\"2001:db8::10\"", "\"dst_ip\":\"2606:4700::1111\"", "\"dst_port\":443", "\"process\":\"wget\""})
        EXPECT_NE(matches[0].find(part), std::string::npos) << part << " in " << matches[0];
}

}  // namespace
}  // namespace corvantide::capture::analysis
