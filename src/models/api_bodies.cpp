/*
 * Maps JSON request bodies onto plain structs, with one read_value overload per body type. Each
 * overload is a single read_record call that pairs keys with members, and its status goes back to
 * the caller unchanged. The helper around a pair settles what a missing key means: an error, no
 * value, or an empty one. The order of the pairs is also the element order of the array form, so
 * it must follow the struct's declaration.
 */
#include "models/api_bodies.hpp"

#include "json/record.hpp"

namespace corvantide::models {

using json::defaulted;
using json::optional;
using json::read_record;
using json::required;

// In array form ["a","b","c"] gives value a, type b and description c.
core::Status read_value(json::Reader& r, WhitelistBody& out) {
    return read_record(r, "WhitelistBody", out, required("value", &WhitelistBody::value),
                       required("type", &WhitelistBody::type), optional("description", &WhitelistBody::description));
}

core::Status read_value(json::Reader& r, SetProfileBody& out) {
    return read_record(r, "SetProfileBody", out, required("profile", &SetProfileBody::profile));
}

core::Status read_value(json::Reader& r, BlockIpRequest& out) {
    return read_record(r, "BlockIpRequest", out, required("ip", &BlockIpRequest::ip),
                       optional("reason", &BlockIpRequest::reason));
}

core::Status read_value(json::Reader& r, BlockProgramRequest& out) {
    return read_record(r, "BlockProgramRequest", out, required("exe_path", &BlockProgramRequest::exe_path),
                       optional("reason", &BlockProgramRequest::reason));
}

core::Status read_value(json::Reader& r, AbuseIpDbCheckBody& out) {
    return read_record(r, "AbuseIpDbCheckBody", out, required("ip", &AbuseIpDbCheckBody::ip));
}

// A body holding only ip is enough: categories then ends up as an empty list and comment as an
// empty string.
core::Status read_value(json::Reader& r, AbuseIpDbReportBody& out) {
    return read_record(r, "AbuseIpDbReportBody", out, required("ip", &AbuseIpDbReportBody::ip),
                       defaulted("categories", &AbuseIpDbReportBody::categories),
                       defaulted("comment", &AbuseIpDbReportBody::comment));
}

core::Status read_value(json::Reader& r, AddDecoyBody& out) {
    return read_record(r, "AddDecoyBody", out, required("kind", &AddDecoyBody::kind),
                       required("value", &AddDecoyBody::value), defaulted("label", &AddDecoyBody::label));
}

// The action is kept as the text sent, so an unknown word passes this step.
core::Status read_value(json::Reader& r, ResolveAlertBody& out) {
    return read_record(r, "ResolveAlertBody", out, required("alert_id", &ResolveAlertBody::alert_id),
                       required("action", &ResolveAlertBody::action));
}

core::Status read_value(json::Reader& r, AnalysisLevelBody& out) {
    return read_record(r, "AnalysisLevelBody", out, required("level", &AnalysisLevelBody::level));
}

// With every key required, the struct's initial allowed = false cannot stand in for a key the
// caller left out.
core::Status read_value(json::Reader& r, SetPolicyBody& out) {
    return read_record(r, "SetPolicyBody", out, required("process", &SetPolicyBody::process),
                       required("allowed", &SetPolicyBody::allowed),
                       required("allowed_ports", &SetPolicyBody::allowed_ports));
}

// Only id and created_at may be missing, so a rule can be sent before it has either. The other
// eight keys must be present, which keeps the struct's zero and false initial values from filling
// a gap unnoticed.
core::Status read_value(json::Reader& r, PlaybookRule& out) {
    return read_record(
        r, "PlaybookRule", out, optional("id", &PlaybookRule::id), required("name", &PlaybookRule::name),
        required("categories", &PlaybookRule::categories), required("min_severity", &PlaybookRule::min_severity),
        required("threshold", &PlaybookRule::threshold), required("window_secs", &PlaybookRule::window_secs),
        required("block_src_ip", &PlaybookRule::block_src_ip), required("block_dst_ip", &PlaybookRule::block_dst_ip),
        required("enabled", &PlaybookRule::enabled), optional("created_at", &PlaybookRule::created_at));
}

}  // namespace corvantide::models
