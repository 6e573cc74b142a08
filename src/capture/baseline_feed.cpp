/*
 * Filters expired flows by destination and turns those that pass into baseline observations. One
 * address predicate serves both the text check and the feed, so the two agree on what is refused.
 * Parsing, the address test and the process-name test all come before the first store call, so a
 * refused flow leaves the store untouched.
 */
#include "capture/baseline_feed.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "baseline/baseline_store.hpp"
#include "capture/flow_table.hpp"
#include "core/saturating.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::capture {

namespace {

bool is_observable(const platform::IpAddress* a) {
    if (a == nullptr) return false;
    const auto& b = a->bytes;
    if (a->is_v4()) {
        if (b[0] == 10 || b[0] == 127) return false;
        // The mask keeps the top four bits of the second byte: 172.31 gives 16 and is refused,
        // 172.32 gives 32 and passes.
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        if ((b[0] & 0xF0) == 224) return false;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
        return true;
    }
    if (b[0] == 0xFF) return false;
    bool zero_head = true;
    // With fifteen leading zero bytes the last byte decides: ::1 is refused, ::2 passes.
    for (std::size_t i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
    return !(zero_head && (b[15] == 0 || b[15] == 1));
}

boost::asio::ip::address to_asio(const platform::IpAddress& a) {
    if (a.is_v4()) {
        return boost::asio::ip::address_v4(
            boost::asio::ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
    }
    boost::asio::ip::address_v6::bytes_type b{};
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return boost::asio::ip::address_v6(b);
}

}  // namespace

bool is_observable_destination(std::string_view dst_ip) {
    const auto a = platform::IpAddress::parse(dst_ip);
    return is_observable(a ? &*a : nullptr);
}

void observe_flow(const FlowRecord& record, baseline::BaselineStore& store, const threat_intel::GeoIp* geoip) {
    const auto address = platform::IpAddress::parse(record.dst_ip);
    if (!address || !is_observable(&*address)) return;
    if (record.process_name.empty()) return;

    baseline::BaselineObservation o;
    // Without GeoIP the owner fields keep their defaults and the flow is still learned.
    if (geoip != nullptr) {
        threat_intel::GeoInfo geo = geoip->lookup(to_asio(*address));
        o.asn_org = std::move(geo.asn_org);
        o.country_code = std::move(geo.country_code);
        o.asn = geo.asn;
    }
    o.binary_hash = store.executable_hash(record.exe_path);
    // Must come before the observation is moved into the store below, while its hash can still be
    // read.
    store.check_binary(record.process_name, o.binary_hash);

    o.process_name = record.process_name;
    o.exe_path = record.exe_path;
    o.dst_ip = record.dst_ip;
    o.protocol = record.protocol;
    o.bytes = core::saturating_add(record.bytes_sent, record.bytes_recv);
    o.dst_port = record.dst_port;
    store.observe(std::move(o));
}

}  // namespace corvantide::capture
