#pragma once

// One-pass pull reader over a JSON text in memory, for reading records straight into their
// types. Every error is a core::Error whose message is the reader's message followed by
// " at line L column C"; failure() keeps the parts apart (message, error path such as
// "ports[2]", position, and whether the text or the shape was at fault) for the HTTP layer.
//
// A hand-written record reader:
//
//   json::Reader r(text);
//   auto form = r.begin_record("StorageConfig");          // '{' or '[', else invalid type
//   if (!form) return std::unexpected(form.error());
//   if (*form == json::RecordForm::Object) {
//       for (;;) {
//           auto key = r.next_key();                       // none once '}' is consumed
//           if (!key) return std::unexpected(key.error());
//           if (!*key) break;
//           if (**key == "store_connections") {
//               if (seen) return std::unexpected(r.duplicate_field("store_connections"));
//               auto v = r.read_bool(); ...
//           } else if (auto s = r.skip_value(); !s) {      // unknown keys: any depth
//               return std::unexpected(s.error());
//           }
//       }
//       // absent required field: return std::unexpected(r.missing_field("name"));
//   } else {
//       auto more = r.next_element();                      // false once ']' is consumed
//       ...                                                // too few: r.invalid_length(n, "struct X with 9 elements")
//       r.end_array();                                     // more elements than fields: "trailing characters"
//   }
//   r.finish();                                            // stored text: only whitespace may follow
//
// json/record.hpp does all of this from a field list; prefer it.
//
// Containers read into the target (begin_record/begin_object/begin_array/read_variant's object
// form) nest at most 127 levels; skip_value() does not count levels and uses no recursion.
// A key from next_key() stays valid until the next next_key() of its object (nested reads
// included); a text from read_string() until the next call that reads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvantide::json {

// What a value of each kind is expected to be, as error messages say it.
namespace expect {
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view pair = "a tuple of size 2";
inline constexpr std::string_view time = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view variant = "variant identifier";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view u8 = "u8";
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view i32 = "i32";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view f32 = "f32";
inline constexpr std::string_view f64 = "f64";
}  // namespace expect

// For request bodies: Syntax and Eof are "malformed JSON" (400), Data is "wrong shape" (422).
enum class FailureKind : std::uint8_t {
    Syntax,  // the text is not JSON (or nests too deep, or an array record is too long)
    Eof,     // the text ends early
    Data,    // well-formed JSON of the wrong shape for the target
};

struct Failure {
    FailureKind kind = FailureKind::Syntax;
    std::string message;  // the reader's message alone
    std::string path;     // where it arose: keys joined by ".", indexes as "[i]"; empty at top level
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string text() const;
    // text() preceded by "{path}: " when the path is not empty.
    std::string detail() const;
};

enum class RecordForm : std::uint8_t { Object, Array };

// A JSON number as read: integers stay exact, anything with a fraction or exponent is a float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative (always below zero)
    double f = 0;         // Float
};

// What the next value is, without reading it.
enum class Token : std::uint8_t { Null, True, False, Number, String, Array, Object };

class Reader {
public:
    static constexpr int kMaxDepth = 127;

    explicit Reader(std::string_view text) noexcept;
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Containers read into the target.
    core::Result<RecordForm> begin_record(std::string_view struct_name);
    core::Status begin_object(std::string_view expected);
    core::Status begin_array(std::string_view expected);
    core::Result<std::optional<std::string_view>> next_key();
    core::Result<bool> next_element();
    // Closes an array whose every expected element has been read.
    core::Status end_array();

    // Scalars.
    core::Result<bool> read_bool();
    core::Result<std::uint8_t> read_u8();
    core::Result<std::uint16_t> read_u16();
    core::Result<std::uint32_t> read_u32();
    core::Result<std::uint64_t> read_u64();
    core::Result<std::int32_t> read_i32();
    core::Result<std::int64_t> read_i64();
    core::Result<float> read_f32();
    core::Result<double> read_f64();
    core::Result<std::string_view> read_string();
    // A string, where the expectation text of a value of another type is `expected`
    // (for string-borne values such as times).
    core::Result<std::string_view> read_string_with(std::string_view expected);
    core::Result<Number> read_number(std::string_view expected);
    // Consumes a null and gives true; gives false, consuming nothing, when another value follows.
    core::Result<bool> read_null();
    // An enumeration value by name: the name as a string, or {"Name":null}. Gives its position.
    core::Result<std::size_t> read_variant(std::span<const std::string_view> names);

    // Reads and drops one value of any kind and depth.
    core::Status skip_value();
    // What the next value is (whitespace skipped); fails at the end of the text.
    core::Result<Token> peek();

    // Only whitespace may follow the value read.
    core::Status finish();

    // Shape errors for record readers, placed at the record's own path.
    core::Error duplicate_field(std::string_view name);
    core::Error missing_field(std::string_view name);
    core::Error invalid_length(std::size_t length, std::string_view expected);
    core::Error custom(std::string message);

    const Failure* failure() const noexcept { return failure_ ? &*failure_ : nullptr; }
    std::size_t offset() const noexcept { return pos_; }

private:
    enum class Segment : std::uint8_t { None, PendingKey, Key, Index };
    struct Level {
        std::string_view key;  // into the text, or into `owned` when the key had escapes
        std::string owned;
        std::size_t index = 0;
        std::size_t count = 0;
        Segment segment = Segment::None;
        bool first = true;
    };

    int peek_byte() noexcept {
        while (pos_ < size_) {
            unsigned char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        return -1;
    }
    core::Status prepare_value() {
        if (!pending_colon_) return {};
        return parse_colon();
    }
    core::Status parse_colon();
    core::Status enter(bool object);
    void leave() noexcept;
    core::Result<std::string_view> parse_string();
    bool parse_plain_string(std::string_view& out) noexcept;
    core::Status skip_string();
    core::Status parse_escape();
    core::Result<std::uint16_t> hex_escape();
    core::Status parse_ident(std::string_view rest);
    core::Result<Number> parse_number();
    core::Status scan_fraction_and_exponent();
    core::Status skip_number();
    core::Error invalid_type_here(std::string_view expected);
    core::Error unknown_variant(std::string_view text, std::span<const std::string_view> names);
    template <class T>
    core::Result<T> read_integer(std::string_view expected);

    core::Error syntax_at(std::string_view message, std::size_t at);
    core::Error syntax_here(std::string_view message) { return syntax_at(message, pos_); }
    core::Error syntax_peek(std::string_view message) { return syntax_at(message, pos_ < size_ ? pos_ + 1 : size_); }
    core::Error data_here(std::string message);
    core::Error make_error(FailureKind kind, std::string message, std::size_t at);
    std::string render_path() const;

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
    std::size_t depth_ = 0;
    bool pending_colon_ = false;
    std::string scratch_;
    std::deque<Level> levels_;
    Level* top_ = nullptr;  // levels_[depth_ - 1]  // stable addresses: a key's text outlives deeper levels
    std::vector<char> skip_stack_;
    std::optional<Failure> failure_;
};

// "string \"...\"" and the other descriptions of a value met, as error messages say them.
std::string describe_string(std::string_view text);
std::string describe_number(const Number& number);

}  // namespace corvantide::json
