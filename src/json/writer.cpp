/*
 * Appends JSON text to one string, with commas, colons and indentation placed by small framing
 * objects that point at a shared writer. Text reaches the string through put, which enforces the
 * size limit. Each framing object records whether it has had a member yet, while the nesting level
 * lives in the writer, so an inner object or list has to be ended before its parent gets its next
 * key or element. The writer must stay in place while they are in use.
 */
#include "json/writer.hpp"

#include <array>

#include "json/number_text.hpp"

namespace corvantide::json {

namespace {

// 0: copied as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> table{};
    // The general form is filled in first so that the short forms below replace it where they
    // exist. Bytes from 0x80 up stay 0, so UTF-8 passes through unchanged.
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// Calls `run` for every piece of the escaped text; runs needing no escape come in one piece.
template <class Sink>
void escape_into(std::string_view text, Sink&& run) {
    const char* data = text.data();
    std::size_t n = text.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte from 0x80 up would give a wrong index without the cast.
        char e = kEscape[static_cast<unsigned char>(data[i])];
        if (e == 0) continue;
        // For a"b this hands over a, then the escape follows, and the call after the loop hands
        // over b.
        if (i > start) run(std::string_view(data + start, i - start));
        if (e == 'u') {
            auto byte = static_cast<unsigned char>(data[i]);
            const char seq[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            run(std::string_view(seq, 6));
        } else {
            const char seq[2] = {'\\', e};
            run(std::string_view(seq, 2));
        }
        start = i + 1;
    }
    if (n > start) run(std::string_view(data + start, n - start));
}

}  // namespace

Writer::Writer(Style style, std::size_t limit) : limit_(limit), style_(style) { out_.reserve(128); }

void Writer::put_bounded(std::string_view piece) {
    // With a limit of 10 and 8 bytes held, a piece of 5 adds its first 2 and marks the writer
    // failed; no later write clears that mark.
    std::size_t room = limit_ > out_.size() ? limit_ - out_.size() : 0;
    out_.append(piece.substr(0, room));
    failed_ = true;
}

void Writer::indent() {
    for (std::uint32_t i = 0; i < level_; ++i) put("  ");
}

core::Status Writer::status() const {
    if (failed_) return core::fail(std::string(kWriteWholeBufferError));
    return {};
}

void Writer::u64(std::uint64_t value) {
    char buf[kNumberBufferSize];
    put(std::string_view(buf, format_u64(buf, value)));
}

void Writer::i64(std::int64_t value) {
    char buf[kNumberBufferSize];
    put(std::string_view(buf, format_i64(buf, value)));
}

void Writer::f32(float value) {
    char buf[kNumberBufferSize];
    put(std::string_view(buf, format_f32(buf, value)));
}

void Writer::f64(double value) {
    char buf[kNumberBufferSize];
    put(std::string_view(buf, format_f64(buf, value)));
}

void Writer::string(std::string_view text) {
    put('"');
    escape_into(text, [this](std::string_view piece) { put(piece); });
    put('"');
}

void Writer::time(std::int64_t unix_seconds, std::uint32_t nanos) {
    char buf[kTimeBufferSize];
    string(std::string_view(buf, format_time(buf, unix_seconds, nanos)));
}

ObjectWriter::ObjectWriter(Writer& writer) : writer_(&writer), state_(FieldState::First) {
    // Raised before there is any member; close_container lowers it again, also for an empty
    // object.
    if (writer.style_ == Writer::Style::Pretty) ++writer.level_;
    writer.put('{');
}

Writer& ObjectWriter::key(std::string_view key) {
    Writer& w = *writer_;
    if (w.style_ == Writer::Style::Pretty) {
        w.put(state_ == FieldState::First ? std::string_view("\n") : std::string_view(",\n"));
        w.indent();
        state_ = FieldState::Rest;
        w.string(key);
        w.put(": ");
    } else {
        if (state_ != FieldState::First) w.put(',');
        state_ = FieldState::Rest;
        w.string(key);
        w.put(':');
    }
    return w;
}

void ObjectWriter::field_str_list(std::string_view k, std::span<const std::string> texts) {
    key(k);
    ListWriter list(*writer_);
    for (const auto& text : texts) list.element().string(text);
    list.end();
}

void ObjectWriter::field_f32_array(std::string_view k, std::span<const float> values) {
    key(k);
    ListWriter list(*writer_);
    for (float v : values) list.element().f32(v);
    list.end();
}

ObjectWriter ObjectWriter::object(std::string_view k) {
    key(k);
    return ObjectWriter(*writer_);
}

ListWriter ObjectWriter::list(std::string_view k) {
    key(k);
    return ListWriter(*writer_);
}

void Writer::close_container(FieldState& state, char closer) {
    // A second end() does nothing; without this it would write another closer and, in pretty
    // style, lower the level twice.
    if (state == FieldState::Empty) return;
    if (style_ == Style::Pretty) {
        // Lowered before indenting, so the closer lines up with the line that opened the
        // container: members at level 2 get four spaces, their closer two.
        --level_;
        // A member or element was written exactly when the state moved on from First.
        if (state == FieldState::Rest) {
            put('\n');
            indent();
        }
    }
    put(closer);
    state = FieldState::Empty;
}

void ObjectWriter::end() { writer_->close_container(state_, '}'); }

ListWriter::ListWriter(Writer& writer) : writer_(&writer), state_(FieldState::First) {
    if (writer.style_ == Writer::Style::Pretty) ++writer.level_;
    writer.put('[');
}

Writer& ListWriter::element() {
    Writer& w = *writer_;
    if (w.style_ == Writer::Style::Pretty) {
        w.put(state_ == FieldState::First ? std::string_view("\n") : std::string_view(",\n"));
        w.indent();
    } else if (state_ != FieldState::First) {
        w.put(',');
    }
    // Set in both styles: compact needs it for the next comma, and pretty also to decide whether
    // the closer goes on its own line.
    state_ = FieldState::Rest;
    return w;
}

void ListWriter::end() { writer_->close_container(state_, ']'); }

}  // namespace corvantide::json
