#include "json/record.hpp"

namespace corvantide::json {

namespace {

template <class T>
core::Status assign(core::Result<T> result, T& out) {
    if (!result) return std::unexpected(std::move(result).error());
    out = *result;
    return {};
}

}  // namespace

core::Status read_value(Reader& r, bool& out) { return assign(r.read_bool(), out); }
core::Status read_value(Reader& r, std::uint8_t& out) { return assign(r.read_u8(), out); }
core::Status read_value(Reader& r, std::uint16_t& out) { return assign(r.read_u16(), out); }
core::Status read_value(Reader& r, std::uint32_t& out) { return assign(r.read_u32(), out); }
core::Status read_value(Reader& r, std::uint64_t& out) { return assign(r.read_u64(), out); }
core::Status read_value(Reader& r, std::int32_t& out) { return assign(r.read_i32(), out); }
core::Status read_value(Reader& r, std::int64_t& out) { return assign(r.read_i64(), out); }
core::Status read_value(Reader& r, float& out) { return assign(r.read_f32(), out); }
core::Status read_value(Reader& r, double& out) { return assign(r.read_f64(), out); }

core::Status read_value(Reader& r, std::string& out) {
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text).error());
    out.assign(text->data(), text->size());
    return {};
}

}  // namespace corvantide::json
