#pragma once

#include <string_view>

namespace corvantide::baseline {
class BaselineStore;
}
namespace corvantide::threat_intel {
class GeoIp;
}

namespace corvantide::capture {

struct FlowRecord;

// Feeds one expired TCP flow to the endpoint baseline when it went to an address that can be
// public and has a process name: the executable's digest is checked against the process's (a
// flow without an executable path is learned with an empty digest and checks nothing), then the
// endpoint is learned with its GeoIP owner and country. `geoip` may be null. Synchronous; the
// first flow of an executable path reads and hashes that file.
void observe_flow(const FlowRecord& record, baseline::BaselineStore& store, const threat_intel::GeoIp* geoip);

// Whether an expired flow's destination belongs in the endpoint baseline: an address text (IPv4
// or IPv6, the whole text) that can be public. Refused: IPv4 10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16, 224/4, 0.0.0.0 and 255.255.255.255; IPv6 ::, ::1 and ff00::/8.
bool is_observable_destination(std::string_view dst_ip);

}  // namespace corvantide::capture
