#pragma once

// A decoy: bait the user plants (a port, a host, an account, a file, a share). The list is kept
// in "corvantide-decoys.json" as a pretty JSON array and answered by the API in compact form.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/enums.hpp"

namespace corvantide::models {

struct Decoy {
    std::string id;
    DecoyKind kind = DecoyKind::Port;
    std::string value;
    std::string label;
    core::SysNanos created_at{};

    friend bool operator==(const Decoy&, const Decoy&) = default;
};

core::Status read_value(json::Reader& r, Decoy& out);
// The five members in field order (compact or pretty, as the writer's style says).
void write_value(json::Writer& w, const Decoy& decoy);
std::string serialize(const Decoy& decoy);

// The whole file: one array of decoys, all or nothing.
core::Result<std::vector<Decoy>> read_decoy_list(std::string_view text);
// The file's text: pretty with two-space indentation, "[]" when empty, no final line break.
std::string write_decoy_file(std::span<const Decoy> decoys);

}  // namespace corvantide::models
