#pragma once

// The generic in-memory JSON value. Objects keep their keys in byte-wise order (shorter first
// when one key is a prefix of the other) whatever the order they were added in; adding a key
// already present replaces its value. Numbers are a non-negative integer, a negative integer or
// a finite float; a float that is not finite never enters a value (it becomes null).
//
//   json::ObjectBuilder b;
//   b.field_str("name", name);
//   b.field_f32("confidence", 0.1f);     // widened: written 0.10000000149011612
//   json::Value v = std::move(b).finish();
//   std::string text = json::to_text(v);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/time_format.hpp"
#include "json/writer.hpp"

namespace corvantide::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(std::uint64_t u) : data_(u) {}
    Value(std::uint32_t u) : data_(static_cast<std::uint64_t>(u)) {}
    Value(std::uint16_t u) : data_(static_cast<std::uint64_t>(u)) {}
    Value(std::uint8_t u) : data_(static_cast<std::uint64_t>(u)) {}
    Value(std::int64_t i) { set_signed(i); }
    Value(std::int32_t i) { set_signed(i); }
    Value(double f) {
        if (f - f == 0) data_ = f;  // finite
    }
    // Widened to 64 bits exactly.
    Value(float f) : Value(static_cast<double>(f)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_number() const noexcept {
        return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Float;
    }

    const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
    Array* as_array() noexcept { return std::get_if<Array>(&data_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
    Object* as_object() noexcept { return std::get_if<Object>(&data_); }
    // Integers that fit, whatever kind of number holds them.
    std::optional<std::uint64_t> as_u64() const noexcept;
    std::optional<std::int64_t> as_i64() const noexcept;
    std::optional<double> as_f64() const noexcept;

    // Member of an object, or null when absent or not an object.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    void set_signed(std::int64_t i) {
        if (i >= 0) {
            data_ = static_cast<std::uint64_t>(i);
        } else {
            data_ = i;
        }
    }

    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// The optional's value, or null when it has none.
template <class T>
Value value_or_null(const std::optional<T>& v) {
    return v ? Value(*v) : Value();
}

// An object under construction; each operation converts its value and inserts it at its
// sorted place (replacing an earlier value under the same key).
class ObjectBuilder {
public:
    void field(std::string_view key, Value value);
    void field_str(std::string_view key, std::string_view v) { field(key, Value(v)); }
    void field_opt_str(std::string_view key, const std::optional<std::string>& v) { field(key, value_or_null(v)); }
    void field_bool(std::string_view key, bool v) { field(key, Value(v)); }
    void field_u8(std::string_view key, std::uint8_t v) { field(key, Value(v)); }
    void field_u16(std::string_view key, std::uint16_t v) { field(key, Value(v)); }
    void field_u32(std::string_view key, std::uint32_t v) { field(key, Value(v)); }
    void field_opt_u32(std::string_view key, std::optional<std::uint32_t> v) { field(key, value_or_null(v)); }
    void field_u64(std::string_view key, std::uint64_t v) { field(key, Value(v)); }
    void field_i32(std::string_view key, std::int32_t v) { field(key, Value(v)); }
    void field_i64(std::string_view key, std::int64_t v) { field(key, Value(v)); }
    // The key "id": the number, or null when absent.
    void field_id(std::optional<std::int64_t> id) { field("id", id ? Value(*id) : Value()); }
    void field_f32(std::string_view key, float v) { field(key, Value(v)); }
    void field_f64(std::string_view key, double v) { field(key, Value(v)); }
    void field_opt_f64(std::string_view key, std::optional<double> v) { field(key, value_or_null(v)); }
    template <class Duration>
    void field_datetime(std::string_view key, std::chrono::sys_time<Duration> v) {
        field(key, Value(time_text(v)));
    }
    // Fixed float arrays (active hours, size histogram): one element per float, null when not finite.
    void field_f32_array(std::string_view key, std::span<const float> values);

    Value finish() && { return Value(std::move(object_)); }

private:
    Object object_;
};

// Text of a value: compact, or pretty with two-space indentation.
void write_value(Writer& writer, const Value& value);
std::string to_text(const Value& value);
std::string to_pretty_text(const Value& value);

// Reads any JSON value; every array and object level counts toward the nesting limit, and a
// key repeated in an object keeps its last value.
core::Status read_value(Reader& reader, Value& out);
core::Result<Value> parse(std::string_view text);

}  // namespace corvantide::json
