/*
 * Writes integers and floating-point numbers as JSON text into a caller's buffer and returns the
 * length, with no terminating zero. The buffer must have room for kNumberBufferSize characters, as
 * to_chars is told that many are there. Floating-point values are reduced to their shortest
 * round-trip digits and a decimal exponent, then laid out in plain or exponent form according to
 * the bounds given for their type.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvantide::json {

std::size_t format_u64(char* out, std::uint64_t value) noexcept {
    auto result = std::to_chars(out, out + kNumberBufferSize, value);
    return static_cast<std::size_t>(result.ptr - out);
}

std::size_t format_i64(char* out, std::int64_t value) noexcept {
    auto result = std::to_chars(out, out + kNumberBufferSize, value);
    return static_cast<std::size_t>(result.ptr - out);
}

namespace {

// Lays out the shortest digits given by the standard library's scientific form
// ("d.ddde+XX") in the writer's own positional and exponent rules.
template <class F>
std::size_t format_float(char* out, F value, int min_exp, int max_exp) noexcept {
    // JSON has no NaN or infinity, so both become null.
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    char* p = out;
    // signbit also sees the sign of negative zero, which comes out as "-0.0"; a test for value < 0
    // would lose it.
    if (std::signbit(value)) *p++ = '-';
    if (value == 0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p - out) + 3;
    }
    char sci[kNumberBufferSize];
    // F is not widened to double, so 0.1f gives the digit 1 and not the long tail of its double
    // value.
    auto result = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    const char* s = sci;
    const char* end = result.ptr;
    // Digits without the point; `exp` is the power of ten of the first one. 1234.5 arrives as
    // "1.2345e+03" and leaves "12345", n = 5, exp = 3.
    char digits[24];
    int n = 0;
    while (s < end && *s != 'e') {
        if (*s != '.') digits[n++] = *s;
        ++s;
    }
    while (n > 1 && digits[n - 1] == '0') --n;  // the shortest form has none; kept safe anyway
    ++s;                                        // 'e'
    bool negative_exp = *s == '-';
    ++s;
    int exp = 0;
    while (s < end) exp = exp * 10 + (*s++ - '0');
    if (negative_exp) exp = -exp;

    if (exp >= min_exp && exp <= max_exp) {
        if (exp < 0) {
            *p++ = '0';
            *p++ = '.';
            // 0.00123 has digits "123" and exp -3: two zeros follow the point.
            for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
            std::memcpy(p, digits, static_cast<std::size_t>(n));
            p += n;
        } else if (n > exp + 1) {
            // The point falls inside the digits, after exp + 1 of them: "12345" with exp 3 gives
            // "1234.5".
            std::memcpy(p, digits, static_cast<std::size_t>(exp + 1));
            p += exp + 1;
            *p++ = '.';
            std::memcpy(p, digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
            p += n - exp - 1;
        } else {
            std::memcpy(p, digits, static_cast<std::size_t>(n));
            p += n;
            // Zeros fill up to the point: "15" with exp 3 gets two, giving "1500.0". The ".0"
            // keeps the number recognisable as floating-point.
            for (int i = 0; i < exp + 1 - n; ++i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        }
    } else {
        *p++ = digits[0];
        // A single digit takes no point: "1e+20", but "2.5e-7".
        if (n >= 2) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        auto r = std::to_chars(p, out + kNumberBufferSize, exp < 0 ? -exp : exp);
        p = r.ptr;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace

// Both bounds are inclusive: 1e15 is written "1000000000000000.0" and 1e16 "1e+16"; 1e-5 is
// "0.00001" and 1e-6 "1e-6".
std::size_t format_f64(char* out, double value) noexcept { return format_float(out, value, -5, 15); }

// Floats switch at other exponents: 1e-6 is still "0.000001", while 1e13 is already "1e+13".
std::size_t format_f32(char* out, float value) noexcept { return format_float(out, value, -6, 12); }

}  // namespace corvantide::json
