/*
 * Reads and writes decoys as JSON, singly or as a whole list. Reading fills a private twin of the
 * record, whose time field accepts more spellings, and then moves it into the public type. Writing
 * starts from the public type, and one write_value serves both the compact and the pretty text,
 * since the writer carries the style.
 */
#include "models/decoy.hpp"

#include "json/record.hpp"
#include "models/datetime_field.hpp"

namespace corvantide::models {

namespace {

// The record as the file holds it; only its time is read more leniently than elsewhere.
struct StoredDecoy {
    std::string id;
    DecoyKind kind = DecoyKind::Port;
    std::string value;
    std::string label;
    LenientTime created_at;
};

}  // namespace

core::Status read_value(json::Reader& r, Decoy& v) {
    StoredDecoy d;
    auto st = json::read_record(
        r, "Decoy", d, json::required("id", &StoredDecoy::id), json::required("kind", &StoredDecoy::kind),
        json::required("value", &StoredDecoy::value), json::required("label", &StoredDecoy::label),
        json::required("created_at", &StoredDecoy::created_at));
    if (!st) return st;
    // Reached only when the whole record has read, so v is untouched on failure. The initialisers
    // follow Decoy's member order; swapping value and label would still compile.
    v = Decoy{std::move(d.id), d.kind, std::move(d.value), std::move(d.label), d.created_at.value};
    return {};
}

void write_value(json::Writer& w, const Decoy& d) {
    json::ObjectWriter o(w);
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
    json::ListWriter list(w);
    for (const auto& d : decoys) write_value(list.element(), d);
    // Closes the array, also when the loop added nothing.
    list.end();
    return w.take();
}

}  // namespace corvantide::models
