/*
 * Carries a NetworkBehavior in and out of JSON: read_value fills one from a reader, write_value
 * streams one to a writer, and to_json_value builds a tree in memory, which
 * json_value_field_behavior nests in a larger object. The key texts are spelled out separately in
 * each of the three and again in kNetworkBehaviorFields, so a renamed or added field has to change
 * in all four places. Otherwise text from write_value may no longer satisfy the keys that
 * read_value requires.
 */
#include "models/network_behavior.hpp"

#include "json/record.hpp"

namespace corvantide::models {

// Linear, case-sensitive scan in which the table size doubles as "not found", so a caller must
// compare before indexing: "typical_asns" gives 1, "Typical_asns" gives 13.
std::size_t network_behavior_field_index(std::string_view key) noexcept {
    for (std::size_t i = 0; i < kNetworkBehaviorFields.size(); ++i) {
        if (kNetworkBehaviorFields[i] == key) return i;
    }
    return kNetworkBehaviorFields.size();
}

core::Status read_value(json::Reader& r, NetworkBehavior& v) {
    using NB = NetworkBehavior;
    // Only beacon_interval_secs may be missing, since a profile need not have a beacon interval.
    // Moving another field from required to optional changes which stored texts are accepted.
    return json::read_record(r, "NetworkBehavior", v, json::required("typical_ports", &NB::typical_ports),
                             json::required("typical_asns", &NB::typical_asns),
                             json::required("avg_bytes_per_session", &NB::avg_bytes_per_session),
                             json::required("upload_download_ratio", &NB::upload_download_ratio),
                             json::required("payload_entropy_avg", &NB::payload_entropy_avg),
                             json::required("payload_entropy_std", &NB::payload_entropy_std),
                             json::required("active_hours", &NB::active_hours),
                             json::required("burst_pattern", &NB::burst_pattern),
                             json::optional("beacon_interval_secs", &NB::beacon_interval_secs),
                             json::required("packet_size_mean", &NB::packet_size_mean),
                             json::required("packet_size_std", &NB::packet_size_std),
                             json::required("packet_size_histogram", &NB::packet_size_histogram),
                             json::required("dominant_data_type", &NB::dominant_data_type));
}

void write_value(json::Writer& w, const NetworkBehavior& b) {
    json::ObjectWriter o(w);
    {
        // The block keeps `list` local, so the next array can reuse the name.
        auto list = o.list("typical_ports");
        for (const auto& [port, weight] : b.typical_ports) {
            // Each entry is a two-element array, not an object: port 443 with weight 0.5 becomes
            // [443,0.5]. The pair is ended before the list hands out its next element, and the
            // list before the object's next key, because output is streamed in call order.
            json::ListWriter pair(list.element());
            pair.element().u64(port);
            pair.element().f32(weight);
            pair.end();
        }
        list.end();
    }
    {
        auto list = o.list("typical_asns");
        for (const auto& [asn, weight] : b.typical_asns) {
            json::ListWriter pair(list.element());
            pair.element().string(asn);
            pair.element().f32(weight);
            pair.end();
        }
        list.end();
    }
    // The one double in the struct; the fields after it are floats and use the f32 calls.
    o.field_f64("avg_bytes_per_session", b.avg_bytes_per_session);
    o.field_f32("upload_download_ratio", b.upload_download_ratio);
    o.field_f32("payload_entropy_avg", b.payload_entropy_avg);
    o.field_f32("payload_entropy_std", b.payload_entropy_std);
    o.field_f32_array("active_hours", b.active_hours);
    // Written as the name, for example "Beaconing", because the enum reader matches names exactly
    // and would not take a position number.
    o.key("burst_pattern").string(to_text(b.burst_pattern));
    o.field_opt_u32("beacon_interval_secs", b.beacon_interval_secs);
    o.field_f32("packet_size_mean", b.packet_size_mean);
    o.field_f32("packet_size_std", b.packet_size_std);
    o.field_f32_array("packet_size_histogram", b.packet_size_histogram);
    o.field_str("dominant_data_type", b.dominant_data_type);
    o.end();
}

namespace {

// Gives a pair the same array shape that write_value streams, with `first` at index 0. Both values
// are taken by value and moved in, so a temporary passed by the caller is not copied.
json::Value pair_value(json::Value first, json::Value second) {
    json::Array pair;
    pair.reserve(2);
    pair.push_back(std::move(first));
    pair.push_back(std::move(second));
    return json::Value(std::move(pair));
}

}  // namespace

// Must stay in step with write_value on keys and nesting, though here the order of the field calls
// does not set the order of the keys.
json::Value to_json_value(const NetworkBehavior& b) {
    json::ObjectBuilder o;
    json::Array ports;
    ports.reserve(b.typical_ports.size());
    for (const auto& [port, weight] : b.typical_ports)
        ports.push_back(pair_value(json::Value(port), json::Value(weight)));
    o.field("typical_ports", json::Value(std::move(ports)));
    json::Array asns;
    asns.reserve(b.typical_asns.size());
    for (const auto& [asn, weight] : b.typical_asns) asns.push_back(pair_value(json::Value(asn), json::Value(weight)));
    o.field("typical_asns", json::Value(std::move(asns)));
    o.field_f64("avg_bytes_per_session", b.avg_bytes_per_session);
    o.field_f32("upload_download_ratio", b.upload_download_ratio);
    o.field_f32("payload_entropy_avg", b.payload_entropy_avg);
    o.field_f32("payload_entropy_std", b.payload_entropy_std);
    o.field_f32_array("active_hours", b.active_hours);
    o.field_str("burst_pattern", to_text(b.burst_pattern));
    o.field_opt_u32("beacon_interval_secs", b.beacon_interval_secs);
    o.field_f32("packet_size_mean", b.packet_size_mean);
    o.field_f32("packet_size_std", b.packet_size_std);
    o.field_f32_array("packet_size_histogram", b.packet_size_histogram);
    o.field_str("dominant_data_type", b.dominant_data_type);
    return std::move(o).finish();
}

// Nests the profile as its own object, so its keys cannot collide with those the enclosing object
// already holds.
void json_value_field_behavior(json::ObjectBuilder& object, const NetworkBehavior& behavior) {
    object.field("behavior", to_json_value(behavior));
}

}  // namespace corvantide::models
