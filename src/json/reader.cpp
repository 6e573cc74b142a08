/*
 * Pulls values out of a JSON text held in memory: the caller asks for one value, key or element at
 * a time and pos_ moves forward as they are read. A container is opened by a begin_ method and
 * walked with next_key or next_element until they report its end, or closed with end_array. Every
 * container entered has a Level in levels_, with top_ at the innermost, and make_error renders
 * these levels as the path of a failure. next_key returns a key before its colon is consumed,
 * which pending_colon_ records until parse_colon runs. Strings come back as views into the text
 * or, if they hold escapes, into scratch_, which the next escaped string overwrites.
 */
#include "json/reader.hpp"

#include "core/debug_text.hpp"
#include "core/env.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "json/number_text.hpp"

namespace corvantide::json {

namespace msg {
// syntax_at sorts failures by the leading "EOF " of these texts, so a message that means the input
// ended too early must keep that prefix, and other messages must not begin with it.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_unicode = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// True when one of the eight bytes is a quote, a backslash or below 0x20.
inline bool has_string_stop(std::uint64_t chunk) noexcept {
    // Both constants repeat one byte eight times, so each operation below treats the chunk as
    // eight separate bytes. Byte order does not matter, since the result only says whether a stop
    // byte is present, not where.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t quote = chunk ^ (ones * '"');
    std::uint64_t backslash = chunk ^ (ones * '\\');
    // A byte equal to the quote becomes 0 after the XOR, and 0 - 1 sets its high bit. In the last
    // term 0x1F - 0x20 gives 0xFF, while 0x20 - 0x20 gives 0 and stays unmarked. Masking with the
    // complement drops bytes that had their high bit set from the start, such as UTF-8 bytes. A
    // borrow can mark the byte above a real stop by mistake, but then a real stop exists and the
    // answer is still right.
    std::uint64_t found = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                          ((chunk - ones * 0x20) & ~chunk);
    return (found & highs) != 0;
}

// Advances over plain string bytes; `high` collects the bytes seen so that text without any
// byte above 0x7F can skip the UTF-8 check.
inline std::size_t scan_plain(const unsigned char* data, std::size_t pos, std::size_t size,
                              std::uint64_t& high) noexcept {
    // Eight bytes at a time while a full chunk remains. memcpy does the load because data + pos
    // need not be aligned. A chunk with a stop byte is left unconsumed, and the byte loop after
    // this one finds the exact position and collects the bytes before it.
    while (pos + 8 <= size) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + pos, 8);
        if (has_string_stop(chunk)) break;
        high |= chunk;
        pos += 8;
    }
    while (pos < size && !kStringStop[data[pos]]) high |= data[pos++];
    // Either size, when the text ran out, or the index of a stop byte. Callers must compare with
    // size before they read data[pos].
    return pos;
}

// Both tests take an int so that the negative value that stands for the end of the text can be
// passed in and simply fails them.
constexpr bool is_ws(int c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1 for any other byte; 'b' gives 'b' - 'a' + 10 = 11.
int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A float from its JSON text. A text beyond the double range gives infinity; one too small gives
// a signed zero. The standard conversion reports both as out of range; telling them apart only
// needs the decimal magnitude, which is hundreds of orders away between the two cases.
double float_from_text(std::string_view text) noexcept {
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves value untouched when it reports out of range, so a 0 here would say
    // nothing about the direction; the rest of the function works that out from the text.
    if (result.ec != std::errc::result_out_of_range) return value;
    bool negative = !text.empty() && text.front() == '-';
    std::size_t i = negative ? 1 : 0;
    long long magnitude = 0;  // decimal exponent of the first significant digit, roughly
    bool seen_digit = false;
    long long int_digits = 0;
    long long leading_fraction_zeros = 0;
    while (i < text.size() && is_digit(text[i])) {
        // Leading zeros of the integer part do not count towards the magnitude: "0.5" has
        // int_digits 0, "120" has 3.
        if (text[i] != '0' || seen_digit) {
            seen_digit = true;
            ++int_digits;
        }
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            // Only zeros between the point and the first significant digit matter, and only if the
            // integer part was zero: "0.001" counts 2.
            if (!seen_digit) {
                if (text[i] == '0') {
                    ++leading_fraction_zeros;
                } else {
                    seen_digit = true;
                }
            }
            ++i;
        }
    }
    long long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg_exp = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
        while (i < text.size() && is_digit(text[i])) {
            // Growth stops once exp reaches 100000000, so it stays below 1000000000 however many
            // exponent digits follow and cannot overflow. The remaining digits are still stepped
            // over.
            if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
            ++i;
        }
        if (neg_exp) exp = -exp;
    }
    // "1e400" gives 400 + 1 = 401 and so infinity; "0.001e-400" gives -400 - 2 = -402 and so zero.
    // The count is rough, but out-of-range values lie hundreds of decimal orders away from 0 on
    // either side, so the sign is enough.
    magnitude = exp + (int_digits > 0 ? int_digits : -leading_fraction_zeros);
    double inf = std::numeric_limits<double>::infinity();
    if (magnitude > 0) return negative ? -inf : inf;
    return negative ? -0.0 : 0.0;
}

}  // namespace

std::string Failure::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string Failure::detail() const {
    if (path.empty()) return text();
    return fmt::format("{}: {}", path, text());
}

std::string describe_string(std::string_view text) { return "string " + core::debug_quoted(text); }

std::string describe_number(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.u);
        case Number::Kind::Negative: return fmt::format("integer `{}`", number.i);
        // The digits live in a local buffer; fmt::format copies them into the returned string
        // before the buffer goes away.
        case Number::Kind::Float: {
            char buf[kNumberBufferSize];
            return fmt::format("floating point `{}`", std::string_view(buf, format_f64(buf, number.f)));
        }
    }
    // Reached only if kind holds none of the three enumerators.
    return {};
}

// Neither constructor copies the input. The caller's bytes must outlive the reader and the string
// views it hands out.
Reader::Reader(std::string_view text) noexcept
    : data_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

Reader::Reader(std::span<const std::uint8_t> bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

// ---------------------------------------------------------------------------------------------
// Errors

core::Error Reader::make_error(FailureKind kind, std::string message, std::size_t at) {
    // Builds the full Failure, keeps it in failure_ and returns an error that carries only its
    // one-line text. The path comes from the levels open at this moment, so a caller must set or
    // clear the top level's segment before it reports.
    Failure f;
    f.kind = kind;
    f.message = std::move(message);
    f.path = render_path();
    // Positions past the end are pulled back to the end, so the newline search stays within the
    // text.
    at = at < size_ ? at : size_;
    std::size_t line_start = 0;
    std::size_t line = 1;
    const auto* base = reinterpret_cast<const char*>(data_);
    for (const char* p = base; p < base + at;) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(base + at - p));
        if (nl == nullptr) break;
        p = static_cast<const char*>(nl) + 1;
        ++line;
        line_start = static_cast<std::size_t>(p - base);
    }
    f.line = line;
    f.column = at - line_start;
    // The text has to be taken before f is moved into failure_.
    core::Error error(f.text());
    failure_ = std::move(f);
    return error;
}

core::Error Reader::syntax_at(std::string_view message, std::size_t at) {
    // The kind follows from the wording: messages that start with "EOF " mean the input stopped
    // too early, all others are plain syntax errors.
    FailureKind kind = message.starts_with("EOF ") ? FailureKind::Eof : FailureKind::Syntax;
    return make_error(kind, std::string(message), at);
}

// Reports at pos_. When a scalar has already been consumed, as in read_integer, the position is
// the one just after it.
core::Error Reader::data_here(std::string message) { return make_error(FailureKind::Data, std::move(message), pos_); }

core::Error Reader::custom(std::string message) { return data_here(std::move(message)); }

core::Error Reader::duplicate_field(std::string_view name) {
    // The key has been read; the record's path holds, and the position is where its value would begin.
    if (top_ != nullptr && top_->segment == Segment::PendingKey) top_->segment = Segment::None;
    // The colon of the refused key will not be consumed, so the flag must not stay set.
    pending_colon_ = false;
    while (pos_ < size_ && is_ws(data_[pos_])) ++pos_;
    return data_here(fmt::format("duplicate field `{}`", name));
}

core::Error Reader::missing_field(std::string_view name) { return data_here(fmt::format("missing field `{}`", name)); }

core::Error Reader::invalid_length(std::size_t length, std::string_view expected) {
    return data_here(fmt::format("invalid length {}, expected {}", length, expected));
}

// The list of names is worded by its length: "`a`", "`a` or `b`", "one of `a`, `b`, `c`", or a
// separate sentence when there are none.
core::Error Reader::unknown_variant(std::string_view text, std::span<const std::string_view> names) {
    std::string message = fmt::format("unknown variant `{}`, expected ", text);
    // Replaces the prefix built above, since "expected" would have nothing to follow it.
    if (names.empty()) {
        message = fmt::format("unknown variant `{}`, there are no variants", text);
    } else if (names.size() == 1) {
        message += fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        message += fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        message += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) message += ", ";
            message += fmt::format("`{}`", names[i]);
        }
    }
    return data_here(std::move(message));
}

// Joins the open levels from the outermost inwards. Keys are separated by dots and indexes attach
// directly, so key a, index 2, key b gives "a[2].b". Levels whose segment is None or PendingKey
// add nothing, so a failure between a key and its colon is reported under the enclosing container.
std::string Reader::render_path() const {
    std::string path;
    bool first = true;
    for (std::size_t i = 0; i < depth_; ++i) {
        const Level& level = levels_[i];
        if (level.segment == Segment::Key) {
            if (!first) path.push_back('.');
            path += level.key;
            first = false;
        } else if (level.segment == Segment::Index) {
            path += fmt::format("[{}]", level.index);
            first = false;
        }
    }
    return path;
}

// Describes the value at the current byte for an invalid-type message; scalars are consumed
// first so that the message can name them, containers are not.
core::Error Reader::invalid_type_here(std::string_view expected) {
    // Expects pos_ to be exactly on the first byte of the value, which callers ensure with
    // peek_byte.
    int c = pos_ < size_ ? data_[pos_] : -1;
    std::string met;
    switch (c) {
        case 'n':
            ++pos_;
            // A scalar that turns out to be malformed gives its own syntax error instead of the
            // type mismatch: "nul" in place of a string is reported as a broken null.
            if (auto s = parse_ident("ull"); !s) return s.error();
            met = "null";
            break;
        case 't':
            ++pos_;
            if (auto s = parse_ident("rue"); !s) return s.error();
            met = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (auto s = parse_ident("alse"); !s) return s.error();
            met = "boolean `false`";
            break;
        case '"': {
            ++pos_;
            auto s = parse_string();
            if (!s) return s.error();
            met = describe_string(*s);
            break;
        }
        // Only the kind of a container is named and pos_ stays on the bracket; its content is not
        // checked.
        case '[': met = "sequence"; break;
        case '{': met = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                auto n = parse_number();
                if (!n) return n.error();
                met = describe_number(*n);
                break;
            }
            // The byte starts no JSON value at all, so this is a syntax error rather than a wrong
            // type.
            return syntax_peek(msg::expected_value);
    }
    return data_here(fmt::format("invalid type: {}, expected {}", met, expected));
}

// ---------------------------------------------------------------------------------------------
// Structure

core::Status Reader::parse_colon() {
    int c = peek_byte();
    if (c == ':') {
        ++pos_;
        pending_colon_ = false;
        // From here on the key is part of the path, so errors in the value are reported under it.
        top_->segment = Segment::Key;
        return {};
    }
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_object));
    return std::unexpected(syntax_peek(msg::expected_colon));
}

// Consumes the opening bracket and pushes a level; objects and arrays are treated alike here. Each
// successful call needs one leave().
core::Status Reader::enter(bool /*object*/) {
    // The budget is tested before anything changes: if it drops to 0 it is restored and pos_ stays
    // on the bracket. A budget of 3 therefore allows two nested containers and refuses the third.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(syntax_peek(msg::recursion_limit));
    }
    ++pos_;
    // levels_ is not shrunk by leave(), so a slot used before is taken again. That is why segment,
    // first and count are reset below; the old key may stay, as the path does not read it while
    // segment is None.
    if (levels_.size() <= depth_) levels_.emplace_back();
    Level& level = levels_[depth_++];
    top_ = &level;
    level.segment = Segment::None;
    level.first = true;
    level.count = 0;
    return {};
}

// Undoes enter(). The slot itself remains in levels_, so a Level reference taken before this call
// still refers to an existing element.
void Reader::leave() noexcept {
    ++remaining_depth_;
    --depth_;
    top_ = depth_ > 0 ? &levels_[depth_ - 1] : nullptr;
}

// A record may be written as an object or as an array. The returned form tells the caller whether
// to go on with next_key or with next_element.
core::Result<RecordForm> Reader::begin_record(std::string_view struct_name) {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    int c = peek_byte();
    if (c == '{' || c == '[') {
        if (auto s = enter(c == '{'); !s) return std::unexpected(s.error());
        return c == '{' ? RecordForm::Object : RecordForm::Array;
    }
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(invalid_type_here(fmt::format("struct {}", struct_name)));
}

core::Status Reader::begin_object(std::string_view expected) {
    if (auto s = prepare_value(); !s) return s;
    int c = peek_byte();
    if (c == '{') return enter(true);
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(invalid_type_here(expected));
}

core::Status Reader::begin_array(std::string_view expected) {
    if (auto s = prepare_value(); !s) return s;
    int c = peek_byte();
    if (c == '[') return enter(false);
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(invalid_type_here(expected));
}

// Gives the next key, or an empty optional once '}' has been consumed and the level closed. After
// each key the caller must read or skip its value before it calls this again.
core::Result<std::optional<std::string_view>> Reader::next_key() {
    Level& level = *top_;
    // The previous member is finished, so its key leaves the path before the comma or the closing
    // brace is checked.
    level.segment = Segment::None;
    pending_colon_ = false;
    int c = peek_byte();
    if (c == '}') {
        ++pos_;
        leave();
        return std::optional<std::string_view>();
    }
    // A comma is accepted only after a member. In "{,", first is still true, so the comma is not
    // consumed and falls through to the key check, which reports that the key must be a string.
    if (c == ',' && !level.first) {
        ++pos_;
        c = peek_byte();
    } else if (c < 0) {
        return std::unexpected(syntax_peek(msg::eof_object));
    } else if (level.first) {
        level.first = false;
    } else {
        return std::unexpected(syntax_peek(msg::expected_object_comma));
    }
    if (c == '"') {
        ++pos_;
        if (!parse_plain_string(level.key)) {
            auto key = parse_string();
            if (!key) return std::unexpected(key.error());
            // A key with escapes was decoded into scratch_, which the next escaped string
            // overwrites, while the path may need the key until its value is done. It is therefore
            // copied into the level's own string. A key that is a view into the text needs no
            // copy.
            if (key->data() == scratch_.data()) {
                level.owned.assign(key->data(), key->size());
                level.key = level.owned;
            } else {
                level.key = *key;
            }
        }
        // PendingKey keeps the key out of the path until parse_colon has seen the colon.
        level.segment = Segment::PendingKey;
        pending_colon_ = true;
        return std::optional<std::string_view>(level.key);
    }
    // Only reachable after a comma, since a '}' seen at the start has already closed the object.
    if (c == '}') return std::unexpected(syntax_peek(msg::trailing_comma));
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(syntax_peek(msg::key_must_be_string));
}

// Returns true when an element follows, with pos_ before its value, and false once ']' has been
// consumed and the level closed. The caller must read or skip each element before the next call.
core::Result<bool> Reader::next_element() {
    Level& level = *top_;
    level.segment = Segment::None;
    int c = peek_byte();
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_list));
    if (c == ']') {
        ++pos_;
        leave();
        return false;
    }
    // The first element needs no comma. "[,1]" passes this test too: element 0 is announced, and
    // the error comes when its value is read at the comma.
    if (level.first) {
        level.first = false;
    } else if (c == ',') {
        ++pos_;
        int next = peek_byte();
        if (next == ']') return std::unexpected(syntax_peek(msg::trailing_comma));
        if (next < 0) return std::unexpected(syntax_peek(msg::eof_value));
    } else {
        return std::unexpected(syntax_peek(msg::expected_list_comma));
    }
    // Indexes count from 0. The segment is set only after the separator checks, so errors about
    // commas and brackets name the array and not an element.
    level.segment = Segment::Index;
    level.index = level.count++;
    return true;
}

// Closes an array after the caller has taken all the elements it wants, where next_element would
// open another one. With two elements taken, "[1,2]" succeeds, "[1,2,]" is a trailing comma and
// "[1,2,3]" gives trailing characters.
core::Status Reader::end_array() {
    top_->segment = Segment::None;
    int c = peek_byte();
    if (c == ']') {
        ++pos_;
        leave();
        return {};
    }
    if (c == ',') {
        ++pos_;
        if (peek_byte() == ']') return std::unexpected(syntax_peek(msg::trailing_comma));
        return std::unexpected(syntax_peek(msg::trailing_characters));
    }
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_list));
    return std::unexpected(syntax_peek(msg::trailing_characters));
}

// Call once the outermost value is read: anything left that peek_byte reports is an error.
core::Status Reader::finish() {
    if (peek_byte() >= 0) return std::unexpected(syntax_peek(msg::trailing_characters));
    return {};
}

// Tells the kind of the next value from its first byte without consuming the value. Only that byte
// is checked, so "tru" still gives Token::True and the error comes from the read that follows.
core::Result<Token> Reader::peek() {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    int c = peek_byte();
    switch (c) {
        case 'n': return Token::Null;
        case 't': return Token::True;
        case 'f': return Token::False;
        case '"': return Token::String;
        case '[': return Token::Array;
        case '{': return Token::Object;
        default:
            if (c == '-' || is_digit(c)) return Token::Number;
            if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
            return std::unexpected(syntax_peek(msg::expected_value));
    }
}

// ---------------------------------------------------------------------------------------------
// Scalars

core::Status Reader::parse_ident(std::string_view rest) {
    // The caller has consumed the first letter and passes the rest. The byte after the word is not
    // examined, so the "x" in "nullx" is left for the next structural check to refuse.
    for (char expected : rest) {
        if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_value));
        // Steps over the byte before comparing, so a mismatch is reported with pos_ already past
        // the wrong byte.
        if (data_[pos_++] != static_cast<unsigned char>(expected))
            return std::unexpected(syntax_here(msg::expected_ident));
    }
    return {};
}

core::Result<bool> Reader::read_bool() {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    int c = peek_byte();
    if (c == 't') {
        ++pos_;
        if (auto s = parse_ident("rue"); !s) return std::unexpected(s.error());
        return true;
    }
    if (c == 'f') {
        ++pos_;
        if (auto s = parse_ident("alse"); !s) return std::unexpected(s.error());
        return false;
    }
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(invalid_type_here(expect::boolean));
}

// Returns false and leaves the value in place when it does not start with 'n', so the caller can
// go on to read it as something else. End of input also gives false, and the read that follows
// reports it.
core::Result<bool> Reader::read_null() {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    if (peek_byte() != 'n') return false;
    ++pos_;
    if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
    return true;
}

core::Result<std::string_view> Reader::read_string() { return read_string_with(expect::string); }

// Tries the fast path first; it leaves pos_ alone on failure, so parse_string starts again from
// the same byte. The returned view may point into scratch_, so copy it if it must outlast the next
// string read.
core::Result<std::string_view> Reader::read_string_with(std::string_view expected) {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    int c = peek_byte();
    if (c == '"') {
        ++pos_;
        std::string_view text;
        if (parse_plain_string(text)) return text;
        return parse_string();
    }
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(invalid_type_here(expected));
}

core::Result<std::uint16_t> Reader::hex_escape() {
    // Requires pos_ <= size_, or the unsigned difference would wrap. With fewer than four bytes
    // left the input counts as ended, whatever those bytes are.
    if (size_ - pos_ < 4) {
        pos_ = size_;
        return std::unexpected(syntax_here(msg::eof_string));
    }
    int value = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(data_[pos_ + static_cast<std::size_t>(k)]);
        if (h < 0) {
            pos_ += 4;
            return std::unexpected(syntax_here(msg::invalid_escape));
        }
        // Four digits fit easily: "00e9" builds up 0, 0, 14 and then 14 * 16 + 9 = 233.
        value = value * 16 + h;
    }
    pos_ += 4;
    return static_cast<std::uint16_t>(value);
}

// After the backslash; decodes into scratch_.
core::Status Reader::parse_escape() {
    if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_string));
    unsigned char ch = data_[pos_++];
    switch (ch) {
        case '"': scratch_.push_back('"'); return {};
        case '\\': scratch_.push_back('\\'); return {};
        case '/': scratch_.push_back('/'); return {};
        case 'b': scratch_.push_back('\b'); return {};
        case 'f': scratch_.push_back('\f'); return {};
        case 'n': scratch_.push_back('\n'); return {};
        case 'r': scratch_.push_back('\r'); return {};
        case 't': scratch_.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(syntax_here(msg::invalid_escape));
    }
    // pos_ is now just after the 'u'. A value outside the surrogate range is a complete code point
    // and goes straight to UTF-8.
    auto first = hex_escape();
    if (!first) return std::unexpected(first.error());
    std::uint32_t n = *first;
    // A trailing surrogate cannot come first; it is valid only as the second half of a pair.
    if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(syntax_here(msg::lone_surrogate));
    if (n < 0xD800 || n > 0xDBFF) {
        core::append_utf8(scratch_, n);
        return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_string));
    if (data_[pos_] != '\\') {
        ++pos_;
        return std::unexpected(syntax_here(msg::end_of_hex_escape));
    }
    ++pos_;
    if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_string));
    if (data_[pos_] != 'u') {
        ++pos_;
        return std::unexpected(syntax_here(msg::end_of_hex_escape));
    }
    ++pos_;
    auto second = hex_escape();
    if (!second) return std::unexpected(second.error());
    std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(syntax_here(msg::lone_surrogate));
    core::append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// After the opening quote: the common string without escapes or bytes above 0x7F, which
// needs neither the scratch buffer nor the UTF-8 check. Leaves the position alone otherwise.
bool Reader::parse_plain_string(std::string_view& out) noexcept {
    std::uint64_t high = 0;
    std::size_t end = scan_plain(data_, pos_, size_, high);
    // The test against size_ must come first, as scan_plain may return size_ itself. The mask
    // picks the top bit of each byte, which is set as soon as one byte above 0x7F was seen.
    if (end >= size_ || data_[end] != '"' || (high & 0x8080808080808080ULL) != 0) return false;
    out = std::string_view(reinterpret_cast<const char*>(data_) + pos_, end - pos_);
    pos_ = end + 1;
    return true;
}

// After the opening quote. Plain strings are returned as a view into the text.
core::Result<std::string_view> Reader::parse_string() {
    // start marks the beginning of the run not yet copied to scratch_. For ab\ncd the escape
    // appends "ab", parse_escape adds the newline, start moves behind it, and the closing quote
    // appends "cd".
    std::size_t start = pos_;
    bool copied = false;
    std::uint64_t high = 0;
    for (;;) {
        pos_ = scan_plain(data_, pos_, size_, high);
        if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_string));
        unsigned char c = data_[pos_];
        if (c == '"') {
            std::string_view result;
            if (!copied) {
                result = std::string_view(reinterpret_cast<const char*>(data_) + start, pos_ - start);
            } else {
                scratch_.append(reinterpret_cast<const char*>(data_) + start, pos_ - start);
                result = scratch_;
            }
            ++pos_;
            // Escapes decode to valid UTF-8 by construction; only raw bytes above 0x7F need the check.
            if ((high & 0x8080808080808080ULL) != 0 && !core::is_valid_utf8(result)) {
                return std::unexpected(syntax_here(msg::invalid_unicode));
            }
            return result;
        }
        if (c == '\\') {
            if (!copied) {
                // Cleared at the first escape only, so a string without escapes does not disturb
                // an earlier result that still points into scratch_.
                scratch_.clear();
                copied = true;
            }
            scratch_.append(reinterpret_cast<const char*>(data_) + start, pos_ - start);
            ++pos_;
            if (auto s = parse_escape(); !s) return std::unexpected(s.error());
            // The next run begins after the whole escape, which parse_escape has consumed,
            // including both halves of a surrogate pair.
            start = pos_;
            continue;
        }
        // scan_plain stops only at a quote, a backslash or a control byte, and the first two are
        // handled above.
        ++pos_;
        return std::unexpected(syntax_here(msg::control_character));
    }
}

core::Status Reader::skip_string() {
    // Required by scan_plain; the result is not used here.
    std::uint64_t high = 0;
    for (;;) {
        pos_ = scan_plain(data_, pos_, size_, high);
        if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_string));
        unsigned char c = data_[pos_++];
        if (c == '"') return {};
        if (c != '\\') return std::unexpected(syntax_here(msg::control_character));
        if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_string));
        unsigned char e = data_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u':
                if (auto h = hex_escape(); !h) return std::unexpected(h.error());
                break;
            default: return std::unexpected(syntax_here(msg::invalid_escape));
        }
    }
}

// The digits after a first digit, fraction and exponent, checked against the JSON grammar.
core::Status Reader::scan_fraction_and_exponent() {
    // Both parts are optional: for a plain integer nothing is consumed and the result is success.
    if (pos_ < size_ && data_[pos_] == '.') {
        ++pos_;
        std::size_t digits = 0;
        while (pos_ < size_ && is_digit(data_[pos_])) {
            ++pos_;
            ++digits;
        }
        // A point needs at least one digit after it. "1." at the end of the text is reported as
        // early end, "1.x" as an invalid number.
        if (digits == 0) {
            if (pos_ < size_) return std::unexpected(syntax_peek(msg::invalid_number));
            return std::unexpected(syntax_peek(msg::eof_value));
        }
    }
    if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_value));
        // The sign is optional but one digit is not: "1e+" followed by a letter fails here, with
        // pos_ past that letter.
        if (!is_digit(data_[pos_++])) return std::unexpected(syntax_here(msg::invalid_number));
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    return {};
}

// At the first byte of a number ('-' or a digit).
core::Result<Number> Reader::parse_number() {
    // Kept so that a float can be converted from its complete text, sign included, once the
    // grammar check is through.
    std::size_t start = pos_;
    bool negative = data_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_value));
    unsigned char first = data_[pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    // A leading zero must stand alone: "0" and "0.5" are numbers, "01" is not.
    if (first == '0') {
        if (pos_ < size_ && is_digit(data_[pos_])) return std::unexpected(syntax_peek(msg::invalid_number));
    } else if (first >= '1' && first <= '9') {
        significand = first - '0';
        while (pos_ < size_ && is_digit(data_[pos_])) {
            auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
            // Tests before multiplying, so significand never wraps. At 1844674407370955161 a next
            // digit 5 is allowed, since (max - 5) / 10 is the same number, and gives exactly the
            // largest 64-bit value; a 6 lowers the limit by one and counts as overflow.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
                break;
            }
            significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        return std::unexpected(syntax_here(msg::invalid_number));
    }
    // An integer too large for 64 bits is not an error; it becomes a float converted from the
    // text, with the precision that implies.
    bool is_float = overflow;
    if (pos_ < size_ && (data_[pos_] == '.' || data_[pos_] == 'e' || data_[pos_] == 'E')) {
        is_float = true;
        if (auto s = scan_fraction_and_exponent(); !s) return std::unexpected(s.error());
    }
    Number number;
    if (!is_float) {
        if (!negative) {
            number.kind = Number::Kind::Unsigned;
            number.u = significand;
            return number;
        }
        // "-0" and magnitudes beyond the signed range are floats, as is usual for JSON readers.
        if (significand != 0 &&
            significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            number.kind = Number::Kind::Negative;
            // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so it cannot
            // be cast and negated like the others and is mapped to the minimum directly.
            number.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                           ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(significand);
            return number;
        }
        number.kind = Number::Kind::Float;
        // Negating as a double keeps the sign of "-0", which an integer would lose.
        number.f = -static_cast<double>(significand);
        return number;
    }
    number.kind = Number::Kind::Float;
    number.f = float_from_text(std::string_view(reinterpret_cast<const char*>(data_) + start, pos_ - start));
    // Too large a value such as 1e400 is an error, while one too small, such as 1e-400, is
    // accepted as zero.
    if (std::isinf(number.f)) return std::unexpected(syntax_here(msg::number_out_of_range));
    return number;
}

// Checks the same grammar as parse_number but computes no value, so range is not considered: 1e400
// can be skipped although it cannot be read. pos_ must be on '-' or a digit.
core::Status Reader::skip_number() {
    if (data_[pos_] == '-') ++pos_;
    if (pos_ >= size_) return std::unexpected(syntax_here(msg::eof_value));
    unsigned char first = data_[pos_++];
    if (first == '0') {
        if (pos_ < size_ && is_digit(data_[pos_])) return std::unexpected(syntax_peek(msg::invalid_number));
    } else if (first >= '1' && first <= '9') {
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    } else {
        return std::unexpected(syntax_here(msg::invalid_number));
    }
    return scan_fraction_and_exponent();
}

core::Result<Number> Reader::read_number(std::string_view expected) {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    int c = peek_byte();
    if (c == '-' || is_digit(c)) return parse_number();
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    return std::unexpected(invalid_type_here(expected));
}

// Narrows the parsed number to T. A float is the wrong type even if it is whole, so 1.0, 1e2 and
// also "-0" are refused, whereas an integer outside T, such as 300 for std::uint8_t, is an invalid
// value.
template <class T>
core::Result<T> Reader::read_integer(std::string_view expected) {
    auto number = read_number(expected);
    if (!number) return std::unexpected(number.error());
    switch (number->kind) {
        case Number::Kind::Unsigned:
            if (number->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(number->u);
            break;
        case Number::Kind::Negative:
            // For an unsigned T the branch is compiled out, and every negative number goes on to
            // the invalid value error.
            if constexpr (std::is_signed_v<T>) {
                if (number->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return static_cast<T>(number->i);
            }
            break;
        case Number::Kind::Float:
            return std::unexpected(
                data_here(fmt::format("invalid type: {}, expected {}", describe_number(*number), expected)));
    }
    return std::unexpected(
        data_here(fmt::format("invalid value: {}, expected {}", describe_number(*number), expected)));
}

core::Result<std::uint8_t> Reader::read_u8() { return read_integer<std::uint8_t>(expect::u8); }
core::Result<std::uint16_t> Reader::read_u16() { return read_integer<std::uint16_t>(expect::u16); }
core::Result<std::uint32_t> Reader::read_u32() { return read_integer<std::uint32_t>(expect::u32); }
core::Result<std::uint64_t> Reader::read_u64() { return read_integer<std::uint64_t>(expect::u64); }
core::Result<std::int32_t> Reader::read_i32() { return read_integer<std::int32_t>(expect::i32); }
core::Result<std::int64_t> Reader::read_i64() { return read_integer<std::int64_t>(expect::i64); }

core::Result<double> Reader::read_f64() {
    auto number = read_number(expect::f64);
    if (!number) return std::unexpected(number.error());
    switch (number->kind) {
        // Integers above 2^53 may be rounded here, because a double has no more than 53
        // significant bits.
        case Number::Kind::Unsigned: return static_cast<double>(number->u);
        case Number::Kind::Negative: return static_cast<double>(number->i);
        case Number::Kind::Float: return number->f;
    }
    return 0.0;
}

core::Result<float> Reader::read_f32() {
    auto number = read_number(expect::f32);
    if (!number) return std::unexpected(number.error());
    double d = 0;
    switch (number->kind) {
        case Number::Kind::Unsigned: d = static_cast<double>(number->u); break;
        case Number::Kind::Negative: d = static_cast<double>(number->i); break;
        case Number::Kind::Float: d = number->f; break;
    }
    // Rounded to nearest; beyond the largest float (by at least half a step) it becomes infinite.
    constexpr double kFloatOverflow = 3.4028235677973366e38;
    // The bound is the midpoint between the largest float and the next step above it, where a tie
    // already rounds away, hence >=. 1e39 thus gives infinity and not an error, while 1e400 has
    // already been refused by parse_number.
    if (d >= kFloatOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kFloatOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Reads a variant without data, written either as "name" or as {"name": null}, and returns its
// index in names. Matching is exact, and the first equal name wins.
core::Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
    if (auto s = prepare_value(); !s) return std::unexpected(s.error());
    auto match = [&](std::string_view text) -> core::Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) return i;
        }
        return std::unexpected(unknown_variant(text, names));
    };
    int c = peek_byte();
    if (c == '"') {
        ++pos_;
        auto text = parse_string();
        if (!text) return std::unexpected(text.error());
        return match(*text);
    }
    if (c != '{') {
        if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
        return std::unexpected(syntax_peek(msg::expected_value));
    }
    // The object form is read by hand and not through next_key, so the key never becomes pending
    // and the colon is consumed right here.
    if (auto s = enter(true); !s) return std::unexpected(s.error());
    c = peek_byte();
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    // A key of another type is described as an invalid type. For "{}" the byte is '}', which
    // starts no value, so the result is a syntax error.
    if (c != '"') return std::unexpected(invalid_type_here(expect::variant));
    ++pos_;
    auto text = parse_string();
    if (!text) return std::unexpected(text.error());
    auto index = match(*text);
    if (!index) return index;
    c = peek_byte();
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_object));
    if (c != ':') return std::unexpected(syntax_peek(msg::expected_colon));
    ++pos_;
    Level& level = *top_;
    // Takes the caller's name and not the text just read: that text may lie in scratch_, which
    // invalid_type_here can overwrite before the path is rendered.
    level.key = names[*index];
    level.segment = Segment::Key;
    c = peek_byte();
    if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
    if (c != 'n') return std::unexpected(invalid_type_here(expect::unit));
    ++pos_;
    if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
    level.segment = Segment::None;
    c = peek_byte();
    // The object must hold exactly this one member; even a comma is an error.
    if (c == '}') {
        ++pos_;
        leave();
        return index;
    }
    if (c < 0) return std::unexpected(syntax_here(msg::eof_object));
    return std::unexpected(syntax_here(msg::expected_value));
}

// Iterative, with its own stack of open brackets, so that no depth of input reaches the
// machine stack.
core::Status Reader::skip_value() {
    // Opens no Level and does not use remaining_depth_. An error deep inside the skipped value is
    // therefore reported under the path already open, and nesting is limited only by the memory of
    // skip_stack_.
    if (auto s = prepare_value(); !s) return s;
    skip_stack_.clear();
    // The innermost open bracket while one of its values is read, or 0 at the outermost value.
    // Brackets further out wait in skip_stack_.
    char enclosing = 0;
    for (;;) {
        int c = peek_byte();
        char frame = 0;
        switch (c) {
            case 'n':
                ++pos_;
                if (auto s = parse_ident("ull"); !s) return s;
                break;
            case 't':
                ++pos_;
                if (auto s = parse_ident("rue"); !s) return s;
                break;
            case 'f':
                ++pos_;
                if (auto s = parse_ident("alse"); !s) return s;
                break;
            case '"':
                ++pos_;
                if (auto s = skip_string(); !s) return s;
                break;
            case '[':
            case '{':
                // The container around this one is saved so that it can be resumed when the new
                // one closes.
                if (enclosing != 0) skip_stack_.push_back(enclosing);
                enclosing = 0;
                ++pos_;
                frame = static_cast<char>(c);
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (auto s = skip_number(); !s) return s;
                    break;
                }
                if (c < 0) return std::unexpected(syntax_peek(msg::eof_value));
                return std::unexpected(syntax_peek(msg::expected_value));
        }
        bool accept_comma;
        // A container just opened may close at once or start its first member, but a comma is not
        // yet allowed. After a finished value a comma or the closing bracket must follow.
        if (frame != 0) {
            accept_comma = false;
        } else if (enclosing != 0) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!skip_stack_.empty()) {
            frame = skip_stack_.back();
            skip_stack_.pop_back();
            accept_comma = true;
        } else {
            // The outermost value was a scalar, so nothing is open and the skip is complete.
            return {};
        }
        // Close every container that ends here; stop at a comma or at the first member.
        for (;;) {
            int d = peek_byte();
            if (d == ',' && accept_comma) {
                ++pos_;
                break;
            }
            // Closing a container completes a value of the one around it, so the loop goes on
            // there with commas allowed. In [1,{"a":2}] the '}' brings back '[', the ']' then
            // finds the stack empty, and the skip ends.
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++pos_;
                if (skip_stack_.empty()) return {};
                frame = skip_stack_.back();
                skip_stack_.pop_back();
                accept_comma = true;
                continue;
            }
            if (d < 0) return std::unexpected(syntax_peek(frame == '[' ? msg::eof_list : msg::eof_object));
            if (accept_comma) {
                return std::unexpected(
                    syntax_peek(frame == '[' ? msg::expected_list_comma : msg::expected_object_comma));
            }
            break;
        }
        // In an object a key and its colon come before the next value. After a comma this also
        // refuses a '}', because it is not a quote.
        if (frame == '{') {
            int d = peek_byte();
            if (d < 0) return std::unexpected(syntax_peek(msg::eof_object));
            if (d != '"') return std::unexpected(syntax_peek(msg::key_must_be_string));
            ++pos_;
            if (auto s = skip_string(); !s) return s;
            d = peek_byte();
            if (d < 0) return std::unexpected(syntax_peek(msg::eof_object));
            if (d != ':') return std::unexpected(syntax_peek(msg::expected_colon));
            ++pos_;
        }
        // The next turn reads a value that belongs to this container. In an array a ']' right
        // after a comma is met there, where it starts no value.
        enclosing = frame;
    }
}

}  // namespace corvantide::json
