// Reads one input as an Ethernet frame and walks every header view over it in both modes.
// The sanitizers catch any read outside the input.

#include <cstddef>
#include <cstdint>

#include "capture/packet_headers.hpp"

using namespace corvantide::capture;

namespace {

volatile std::size_t sink;

void transport(std::uint8_t protocol, Bytes segment, ParseMode mode) {
    if (protocol == kIpProtoTcp) {
        if (auto tcp = TcpView::parse(segment, mode)) {
            sink = tcp->payload().size() + tcp->source_port() + tcp->flags() + tcp->sequence();
            if (tcp->payload().size() > segment.size()) __builtin_trap();
        }
    } else if (protocol == kIpProtoUdp) {
        if (auto udp = UdpView::parse(segment, mode)) {
            sink = udp->payload().size() + udp->length();
            if (udp->payload().size() > segment.size()) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes frame(data, size);
    auto eth = EthernetView::parse(frame);
    if (!eth) return 0;
    const Bytes net = eth->payload();
    for (ParseMode mode : {ParseMode::Strict, ParseMode::Lenient}) {
        // Every view is tried whatever the EtherType says, so a mislabelled frame is covered too.
        if (auto ip = Ipv4View::parse(net, mode)) {
            sink = ipv4_text(ip->source()).size();
            transport(ip->protocol(), ip->segment(), mode);
        }
        if (auto ip = Ipv6View::parse(net, mode)) {
            sink = ipv6_text(ip->source()).size() + ipv6_text(ip->destination()).size();
            transport(ip->next_header(), ip->payload(), mode);
        }
    }
    if (auto arp = ArpView::parse(net)) sink = mac_text(arp->sender_mac()).size() + arp->operation();
    return 0;
}
