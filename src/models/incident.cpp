/*
 * Builds the JSON list of incidents in memory, one finished object per incident, copying from the
 * span and leaving the incidents unchanged.
 */
#include "models/incident.hpp"

namespace corvantide::models {

json::Value to_json_value(std::span<const Incident> incidents) {
    json::Array out;
    // One slot per incident, so the array doesn't reallocate while filling; an empty span gives an
    // empty array.
    out.reserve(incidents.size());
    for (const auto& i : incidents) {
        json::ObjectBuilder o;
        o.field_id(i.id);
        o.field_str("src_ip", i.src_ip);
        o.field_str("first_seen", i.first_seen);
        o.field_str("last_seen", i.last_seen);
        o.field_i32("alert_count", i.alert_count);
        o.field_str("categories", i.categories);
        o.field_str("max_severity", i.max_severity);
        o.field_opt_str("country_code", i.country_code);
        o.field_bool("is_vpn", i.is_vpn);
        o.field_opt_str("vpn_provider", i.vpn_provider);
        o.field_str("status", i.status);
        o.field_opt_str("notes", i.notes);
        // finish() is called on an rvalue, so the builder is spent here and each iteration starts
        // a new one.
        out.push_back(std::move(o).finish());
    }
    return json::Value(std::move(out));
}

}  // namespace corvantide::models
