/*
 * Builds the JSON array of a traced route, one object per hop in the order given; an empty route
 * gives an empty array, not null.
 */
#include "models/traceroute_hop.hpp"

namespace corvantide::models {

json::Value traceroute_hops_to_json(std::span<const TracerouteHop> hops) {
    json::Array out;
    out.reserve(hops.size());
    for (const TracerouteHop& hop : hops) {
        // A fresh builder for each hop, because finish() consumes it. The calls follow the byte
        // order of the keys rather than the struct's order, so a new key goes in at its sorted
        // place.
        json::ObjectBuilder b;
        b.field_opt_str("asn", hop.asn);
        b.field_opt_str("asn_org", hop.asn_org);
        b.field_opt_str("city", hop.city);
        b.field_opt_str("country_code", hop.country_code);
        b.field_i32("hop_index", hop.hop_index);
        b.field_opt_str("hop_ip", hop.hop_ip);
        b.field_opt_f64("latitude", hop.latitude);
        b.field_opt_f64("longitude", hop.longitude);
        b.field_opt_f64("rtt_ms", hop.rtt_ms);
        out.push_back(std::move(b).finish());
    }
    return json::Value(std::move(out));
}

}  // namespace corvantide::models
