// Untrusted JSON into the reader: generic values, typed records (object and array forms, an
// enumeration, lists, optionals) and the skipping of unknown keys. Any input must give a value
// or an error positioned inside the input; a value read must write back to text that reads
// back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "models/enums.hpp"

namespace {

using namespace corvantide;

struct Inner {
    std::string name;
    std::optional<std::uint32_t> count;
    models::DecoyKind kind = models::DecoyKind::Port;
};
core::Status read_value(json::Reader& r, Inner& v) {
    return json::read_record(r, "Inner", v, json::required("name", &Inner::name),
                             json::optional("count", &Inner::count), json::defaulted("kind", &Inner::kind));
}

struct Outer {
    std::vector<std::uint16_t> ports;
    bool enabled = false;
    double ratio = 0;
    float score = 0;
    std::int64_t delta = 0;
    std::vector<Inner> items;
    std::optional<std::pair<std::uint16_t, float>> pair;
    std::optional<core::SysNanos> at;
};
core::Status read_value(json::Reader& r, Outer& v) {
    return json::read_record(r, "Outer", v, json::defaulted("ports", &Outer::ports),
                             json::required("enabled", &Outer::enabled), json::defaulted("ratio", &Outer::ratio),
                             json::defaulted("score", &Outer::score), json::defaulted("delta", &Outer::delta),
                             json::defaulted("items", &Outer::items), json::optional("pair", &Outer::pair),
                             json::optional("at", &Outer::at));
}

void check_failure(const json::Failure& f, std::size_t size) {
    if (f.line < 1 || f.message.empty()) std::abort();
    if (f.column > size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    {
        json::Reader r(text);
        json::Value value;
        if (auto s = json::read_value(r, value); s) {
            std::string written = json::to_text(value);
            auto again = json::parse(written);
            if (!again || !(*again == value)) std::abort();
            if (json::to_text(*again) != written) std::abort();
        } else {
            check_failure(*r.failure(), size);
        }
    }

    auto outer = json::from_body<Outer>(text);
    if (!outer) check_failure(outer.error(), size);

    // Skipping must accept exactly the well-formed values, at any depth.
    {
        json::Reader r(text);
        if (!r.skip_value()) check_failure(*r.failure(), size);
    }
    return 0;
}
