/*
 * Carries a behaviour signature between JSON and memory. Reading goes through one table of keys
 * and members, while writing exists in two forms: direct text, and a json::Value tree for the API.
 * The three functions spell out the same keys separately, so adding or renaming a member means
 * changing each of them as well as the header's field list.
 */
#include "models/app_signature.hpp"

#include "json/record.hpp"

namespace corvantide::models {

// No key has a fallback, so a stored record lacking even one of them fails to read.
core::Status read_value(json::Reader& r, AppSignature& v) {
    using S = AppSignature;
    return json::read_record(
        r, "AppSignature", v, json::required("app_hash", &S::app_hash), json::required("app_name", &S::app_name),
        json::required("app_version", &S::app_version), json::required("os", &S::os),
        json::required("behavior", &S::behavior), json::required("sample_count", &S::sample_count),
        json::required("confidence", &S::confidence), json::required("risk_score", &S::risk_score),
        json::required("classification", &S::classification), json::required("created_at", &S::created_at),
        json::required("updated_at", &S::updated_at));
}

core::Result<AppSignature> read_app_signature(std::string_view text) { return json::from_json<AppSignature>(text); }

core::Status read_app_signature_list(json::Reader& r, std::vector<AppSignature>& out) {
    // Filled locally and moved over only on success, so a bad element leaves the caller's list as
    // it was.
    std::vector<AppSignature> list;
    if (auto s = json::read_value(r, list); !s) return s;
    out = std::move(list);
    return {};
}

void write_value(json::Writer& w, const AppSignature& s) {
    json::ObjectWriter o(w);
    o.field_str("app_hash", s.app_hash);
    o.field_str("app_name", s.app_name);
    o.field_str("app_version", s.app_version);
    o.field_str("os", s.os);
    // The nested object is written by its own overload, straight into the value position that
    // key() opens.
    write_value(o.key("behavior"), s.behavior);
    o.field_u32("sample_count", s.sample_count);
    o.field_f32("confidence", s.confidence);
    o.field_f32("risk_score", s.risk_score);
    // Stored as the enum's text, not its number.
    o.key("classification").string(to_text(s.classification));
    o.field_datetime("created_at", s.created_at);
    o.field_datetime("updated_at", s.updated_at);
    o.end();
}

std::string serialize(const AppSignature& signature) {
    auto w = json::Writer::compact();
    write_value(w, signature);
    return w.take();
}

json::Value to_json_value(const AppSignature& s) {
    json::ObjectBuilder o;
    o.field_str("app_hash", s.app_hash);
    o.field_str("app_name", s.app_name);
    o.field_str("app_version", s.app_version);
    o.field_str("os", s.os);
    json_value_field_behavior(o, s.behavior);
    o.field_u32("sample_count", s.sample_count);
    o.field_f32("confidence", s.confidence);
    o.field_f32("risk_score", s.risk_score);
    o.field_str("classification", to_text(s.classification));
    o.field_datetime("created_at", s.created_at);
    o.field_datetime("updated_at", s.updated_at);
    // finish() is called on an rvalue, so the builder is used up here and must not receive more
    // fields.
    return std::move(o).finish();
}

}  // namespace corvantide::models
