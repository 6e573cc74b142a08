#pragma once

// Streaming JSON text writer: records go straight into text, field by field, in their own
// field order. Three paths share one framing and one set of value texts:
//
//   auto w = json::Writer::compact();      // stored JSON, live events, webhook and sync bodies
//   auto w = json::Writer::answer();       // HTTP answer bodies (bounded buffer, can fail)
//   auto w = json::Writer::pretty();       // two-space indentation (the decoy file)
//
//   json::ObjectWriter o(w, 3);            // the record's number of fields; 0 gives "{}" at once
//   o.field_str("name", name);
//   o.field_opt_u32("asn", asn);           // null when absent
//   o.key("kind").string(to_text(kind));   // any other value: frame the key, then write the value
//   { auto inner = o.object("behavior", 13); ...; inner.end(); }
//   o.end();
//   std::string text = w.take();
//
// Only the answer path can fail: once its buffer holds its limit every further byte is refused
// and `status()` gives "failed to write whole buffer"; the caller then discards the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/time_format.hpp"

namespace corvantide::json {

// The largest HTTP answer body, in bytes.
inline constexpr std::size_t kAnswerBufferLimit = 9223372036854775807ULL;

inline constexpr std::string_view kWriteWholeBufferError = "failed to write whole buffer";

class ObjectWriter;
class ListWriter;

enum class FieldState : std::uint8_t { Empty, First, Rest };

class Writer {
public:
    enum class Style : std::uint8_t { Compact, Pretty };

    static Writer compact() { return Writer(Style::Compact, static_cast<std::size_t>(-1)); }
    static Writer answer(std::size_t limit = kAnswerBufferLimit) { return Writer(Style::Compact, limit); }
    static Writer pretty() { return Writer(Style::Pretty, static_cast<std::size_t>(-1)); }

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Value texts.
    void null() { put("null"); }
    void boolean(bool value) { value ? put("true") : put("false"); }
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void f32(float value);
    void f64(double value);
    void string(std::string_view text);
    void time(std::int64_t unix_seconds, std::uint32_t nanos);
    template <class Duration>
    void time(std::chrono::sys_time<Duration> value) {
        char buf[kTimeBufferSize];
        string(std::string_view(buf, format_time(buf, value)));
    }
    void opt_string(const std::optional<std::string>& text) { text ? string(*text) : null(); }
    // JSON text made elsewhere (a finished value's text), copied as it is.
    void raw(std::string_view json_text) { put(json_text); }

    // Success, or on the answer path the error "failed to write whole buffer".
    core::Status status() const;
    bool failed() const noexcept { return failed_; }

    // Room for `bytes` of text without growing the buffer again.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }
    Style style() const noexcept { return style_; }

private:
    friend class ObjectWriter;
    friend class ListWriter;

    Writer(Style style, std::size_t limit);

    void put(char c) {
        if (out_.size() < limit_) {
            out_.push_back(c);
        } else {
            failed_ = true;
        }
    }
    void put(std::string_view piece) {
        if (piece.size() <= limit_ - out_.size()) {
            out_.append(piece);
        } else {
            put_bounded(piece);
        }
    }
    void put_bounded(std::string_view piece);
    void indent();
    // Ends an object or array whose member state is `state`.
    void close_container(FieldState& state, char closer);

    std::string out_;
    std::size_t limit_;
    std::uint32_t level_ = 0;
    Style style_;
    bool failed_ = false;
};

// One open object. Each field is written once, in the record's field order; end() closes it, as
// "{}" when no field was written.
class ObjectWriter {
public:
    explicit ObjectWriter(Writer& writer);

    // Frames one field (separator, indentation, key, colon); the caller then writes its value.
    Writer& key(std::string_view key);

    void field_str(std::string_view k, std::string_view v) { key(k).string(v); }
    void field_opt_str(std::string_view k, const std::optional<std::string>& v) { key(k).opt_string(v); }
    void field_opt_str(std::string_view k, std::optional<std::string_view> v) { v ? key(k).string(*v) : key(k).null(); }
    void field_bool(std::string_view k, bool v) { key(k).boolean(v); }
    void field_u8(std::string_view k, std::uint8_t v) { key(k).u64(v); }
    void field_u16(std::string_view k, std::uint16_t v) { key(k).u64(v); }
    void field_u32(std::string_view k, std::uint32_t v) { key(k).u64(v); }
    void field_u64(std::string_view k, std::uint64_t v) { key(k).u64(v); }
    void field_i64(std::string_view k, std::int64_t v) { key(k).i64(v); }
    void field_opt_u8(std::string_view k, std::optional<std::uint8_t> v) { v ? key(k).u64(*v) : key(k).null(); }
    void field_opt_u32(std::string_view k, std::optional<std::uint32_t> v) { v ? key(k).u64(*v) : key(k).null(); }
    void field_opt_i64(std::string_view k, std::optional<std::int64_t> v) { v ? key(k).i64(*v) : key(k).null(); }
    void field_f32(std::string_view k, float v) { key(k).f32(v); }
    void field_f64(std::string_view k, double v) { key(k).f64(v); }
    void field_opt_f64(std::string_view k, std::optional<double> v) { v ? key(k).f64(*v) : key(k).null(); }
    void field_null(std::string_view k) { key(k).null(); }
    template <class Duration>
    void field_datetime(std::string_view k, std::chrono::sys_time<Duration> v) {
        key(k).time(v);
    }
    // A list of texts; an empty list is "[]".
    void field_str_list(std::string_view k, std::span<const std::string> texts);
    // A fixed array of 32-bit floats, each null when not finite.
    void field_f32_array(std::string_view k, std::span<const float> values);

    // A nested object or list as the value of one field.
    ObjectWriter object(std::string_view k);
    ListWriter list(std::string_view k);

    void end();
    core::Status status() const { return writer_->status(); }

private:
    Writer* writer_;
    FieldState state_;
};

// One open list. element() comes before each element's own text; end() closes it, as "[]" when
// no element was written.
class ListWriter {
public:
    explicit ListWriter(Writer& writer);

    Writer& element();
    void end();
    core::Status status() const { return writer_->status(); }

private:
    Writer* writer_;
    FieldState state_;
};

}  // namespace corvantide::json
