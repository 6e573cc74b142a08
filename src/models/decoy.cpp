#include "models/decoy.hpp"

#include "json/record.hpp"
#include "models/datetime_field.hpp"

namespace corvantide::models {

core::Status read_value(json::Reader& r, Decoy& v) {
    return json::read_record(r, "Decoy", v, json::required("id", &Decoy::id), json::required("kind", &Decoy::kind),
                             json::required("value", &Decoy::value), json::required("label", &Decoy::label),
                             json::required("created_at", &Decoy::created_at));
}

void write_value(json::Writer& w, const Decoy& d) {
    json::ObjectWriter o(w, 5);
    o.field_str("id", d.id);
    o.key("kind").string(to_text(d.kind));
    o.field_str("value", d.value);
    o.field_str("label", d.label);
    o.field_datetime("created_at", d.created_at);
    o.end();
}

std::string serialize(const Decoy& decoy) {
    auto w = json::Writer::compact();
    write_value(w, decoy);
    return w.take();
}

core::Result<std::vector<Decoy>> read_decoy_list(std::string_view text) {
    return json::from_json<std::vector<Decoy>>(text);
}

std::string write_decoy_file(std::span<const Decoy> decoys) {
    auto w = json::Writer::pretty();
    json::ListWriter list(w, decoys.size());
    for (const auto& d : decoys) write_value(list.element(), d);
    list.end();
    return w.take();
}

}  // namespace corvantide::models
