#pragma once

// Records read from JSON by a list of their fields, in declared order:
//
//   struct WhitelistBody { std::string value; std::string type; std::optional<std::string> description; };
//
//   core::Status read_value(json::Reader& r, WhitelistBody& v) {      // found by argument lookup
//       return json::read_record(r, "WhitelistBody", v,
//                                json::required("value", &WhitelistBody::value),
//                                json::required("type", &WhitelistBody::type),
//                                json::optional("description", &WhitelistBody::description));
//   }
//
//   auto body = json::from_json<WhitelistBody>(stored_text);   // whole text, then only whitespace
//   auto body = json::from_body<WhitelistBody>(request_body);  // first value only; Failure with path
//
// Object form: keys in any order, compared byte for byte; unknown keys skipped whatever their
// value; a repeated field is "duplicate field"; after '}' the first absent required field is
// "missing field"; absent optional fields are none, absent defaulted fields keep the value the
// record had before the read (construct it with its defaults).
// Array form: one element per field in declared order; optional fields must be present (null
// for none); when the array ends early, defaulted fields keep their value and the first other
// field fails with "invalid length N, expected struct X with M elements"; extra elements fail
// with "trailing characters".
//
// Field values are read by `read_value(Reader&, T&)`: the overloads below cover texts, booleans,
// integers, floats, optionals, lists, fixed arrays and pairs; records and enumerations supply
// their own next to their type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "json/reader.hpp"

namespace corvantide::json {

core::Status read_value(Reader& r, bool& out);
core::Status read_value(Reader& r, std::uint8_t& out);
core::Status read_value(Reader& r, std::uint16_t& out);
core::Status read_value(Reader& r, std::uint32_t& out);
core::Status read_value(Reader& r, std::uint64_t& out);
core::Status read_value(Reader& r, std::int32_t& out);
core::Status read_value(Reader& r, std::int64_t& out);
core::Status read_value(Reader& r, float& out);
core::Status read_value(Reader& r, double& out);
core::Status read_value(Reader& r, std::string& out);
// An RFC 3339 date and time with a fraction and "Z" or an offset, converted to UTC. A value that is
// not a string: invalid type, expected "an RFC 3339 formatted date and time string"; a string
// that is not such a time: "premature end of input", "input contains invalid characters",
// "trailing input" or "input is out of range".
core::Status read_value(Reader& r, core::SysNanos& out);
// The problem with a time text, in the words above, or none when it reads.
std::optional<std::string_view> time_text_problem(std::string_view text);
template <class T>
core::Status read_value(Reader& r, std::optional<T>& out);
template <class T, class A>
core::Status read_value(Reader& r, std::vector<T, A>& out);
template <class T, std::size_t N>
core::Status read_value(Reader& r, std::array<T, N>& out);
template <class A, class B>
core::Status read_value(Reader& r, std::pair<A, B>& out);

template <class T>
core::Status read_value(Reader& r, std::optional<T>& out) {
    auto is_null = r.read_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = read_value(r, value); !s) return s;
    out = std::move(value);
    return {};
}

template <class T, class A>
core::Status read_value(Reader& r, std::vector<T, A>& out) {
    if (auto s = r.begin_array(expect::sequence); !s) return s;
    out.clear();
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // Read in place; a failed read fails the whole value, so a partial element never stays.
        if (auto s = read_value(r, out.emplace_back()); !s) return s;
    }
}

template <class T, std::size_t N>
core::Status read_value(Reader& r, std::array<T, N>& out) {
    static constexpr auto expected = [] {
        // "an array of length N"
        std::array<char, 48> text{};
        std::string_view head = "an array of length ";
        std::size_t i = 0;
        for (char c : head) text[i++] = c;
        char digits[24];
        std::size_t n = 0;
        std::size_t v = N;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) text[i++] = digits[--n];
        return std::pair{text, i};
    }();
    std::string_view expected_text(expected.first.data(), expected.second);
    if (auto s = r.begin_array(expected_text); !s) return s;
    for (std::size_t i = 0; i < N; ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(r.invalid_length(i, expected_text));
        if (auto s = read_value(r, out[i]); !s) return s;
    }
    return r.end_array();
}

template <class A, class B>
core::Status read_value(Reader& r, std::pair<A, B>& out) {
    if (auto s = r.begin_array(expect::pair); !s) return s;
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.invalid_length(0, expect::pair));
    if (auto s = read_value(r, out.first); !s) return s;
    more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.invalid_length(1, expect::pair));
    if (auto s = read_value(r, out.second); !s) return s;
    return r.end_array();
}

enum class Presence : std::uint8_t {
    Required,   // absent from an object: "missing field"
    Optional,   // std::optional member: absent or null is none; present in the array form
    Defaulted,  // absent (or past the end of a short array): keeps the record's default
};

template <class Rec, class T>
struct Field {
    std::string_view name;
    T Rec::* member;
    Presence presence;
};

template <class Rec, class T>
constexpr Field<Rec, T> required(std::string_view name, T Rec::* member) {
    return {name, member, Presence::Required};
}
template <class Rec, class T>
constexpr Field<Rec, std::optional<T>> optional(std::string_view name, std::optional<T> Rec::* member) {
    return {name, member, Presence::Optional};
}
template <class Rec, class T>
constexpr Field<Rec, T> defaulted(std::string_view name, T Rec::* member) {
    return {name, member, Presence::Defaulted};
}

// "struct X with N elements" ("element" for one).
inline std::string record_length_text(std::string_view struct_name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", struct_name, fields, fields == 1 ? "" : "s");
}

namespace detail {

template <std::size_t I, class Rec, class F, class... Fs>
core::Status read_field_at(Reader& r, Rec& out, std::size_t index, const F& field, const Fs&... rest) {
    if (index == I) return read_value(r, out.*(field.member));
    if constexpr (sizeof...(Fs) > 0) {
        return read_field_at<I + 1>(r, out, index, rest...);
    } else {
        return {};
    }
}

}  // namespace detail

template <class Rec, class... Ts>
core::Status read_record(Reader& r, std::string_view struct_name, Rec& out, const Field<Rec, Ts>&... fields) {
    constexpr std::size_t kCount = sizeof...(Ts);
    static_assert(kCount <= 64, "a record reads at most 64 fields");
    const std::string_view names[kCount > 0 ? kCount : 1] = {fields.name...};
    const Presence presence[kCount > 0 ? kCount : 1] = {fields.presence...};

    auto form = r.begin_record(struct_name);
    if (!form) return std::unexpected(form.error());

    if (*form == RecordForm::Object) {
        std::uint64_t seen = 0;
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            std::size_t index = kCount;
            for (std::size_t i = 0; i < kCount; ++i) {
                if (names[i] == **key) {
                    index = i;
                    break;
                }
            }
            if (index == kCount) {
                if (auto s = r.skip_value(); !s) return s;
                continue;
            }
            if (seen & (std::uint64_t{1} << index)) return std::unexpected(r.duplicate_field(names[index]));
            seen |= std::uint64_t{1} << index;
            if (auto s = detail::read_field_at<0>(r, out, index, fields...); !s) return s;
        }
        for (std::size_t i = 0; i < kCount; ++i) {
            if (!(seen & (std::uint64_t{1} << i)) && presence[i] == Presence::Required) {
                return std::unexpected(r.missing_field(names[i]));
            }
        }
        // Absent optional fields are none, whatever the record held before.
        std::size_t i = 0;
        (
            [&] {
                if constexpr (requires { (out.*(fields.member)).reset(); }) {
                    if (!(seen & (std::uint64_t{1} << i)) && fields.presence == Presence::Optional) {
                        (out.*(fields.member)).reset();
                    }
                }
                ++i;
            }(),
            ...);
        return {};
    }

    for (std::size_t i = 0; i < kCount; ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) {
            if (auto s = detail::read_field_at<0>(r, out, i, fields...); !s) return s;
            continue;
        }
        // The array ended (its ']' is consumed): the rest must all have defaults.
        for (std::size_t k = i; k < kCount; ++k) {
            if (presence[k] != Presence::Defaulted) {
                return std::unexpected(r.invalid_length(i, record_length_text(struct_name, kCount)));
            }
        }
        return {};
    }
    return r.end_array();
}

// One whole JSON text of T: the value, then nothing but whitespace (stored rows, files, replies).
template <class T>
core::Result<T> from_json(std::string_view text) {
    Reader r(text);
    T value{};
    if (auto s = read_value(r, value); !s) return std::unexpected(s.error());
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    return value;
}

// The first JSON value of a request body; what follows it is not examined. The failure keeps
// its path and kind for the HTTP answer.
template <class T>
std::expected<T, Failure> from_body(std::string_view body) {
    Reader r(body);
    T value{};
    if (auto s = read_value(r, value); !s) {
        if (const Failure* f = r.failure()) return std::unexpected(*f);
        // A reader of the caller's own that failed without the reader's help.
        return std::unexpected(Failure{FailureKind::Data, s.error().message(), {}, 0, 0});
    }
    return value;
}

}  // namespace corvantide::json
