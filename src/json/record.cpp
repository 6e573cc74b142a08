/*
 * Fills scalar, text and time targets from a Reader: each overload asks the reader for one value,
 * hands any error back unchanged and writes the target only once the read has succeeded. Times
 * take a longer path: the string is scanned piece by piece to find the first problem in text
 * order, then parsed by core::parse_rfc3339, which has the last word.
 */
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

// The view from read_string() lasts only until the next reading call, so the characters are copied
// into the target here.
core::Status read_value(Reader& r, std::string& out) {
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text).error());
    out.assign(text->data(), text->size());
    return {};
}

namespace {

// These view string literals, so a returned problem stays valid after the scanner is gone.
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Scans "YYYY-MM-DD", "T" (or "t" or a blank), "HH:MM:SS", an optional fraction and the offset,
// in that order, failing at the first piece that is missing or wrong.
class TimeScan {
public:
    explicit TimeScan(std::string_view text) : text_(text) {}

    // Gives none for a good text. Each range check directly follows its number, so "2024-13" is
    // out of range although the text also ends early.
    std::optional<std::string_view> run() {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (auto p = number(4, year)) return p;
        if (auto p = literal('-')) return p;
        if (auto p = number(2, month)) return p;
        if (month < 1 || month > 12) return kOutOfRange;
        if (auto p = literal('-')) return p;
        if (auto p = number(2, day)) return p;
        // Only a coarse bound: the month's real length is checked after the whole layout, so a
        // bare "2023-02-30" is reported as too short.
        if (day < 1 || day > 31) return kOutOfRange;
        if (pos_ >= text_.size()) return kTooShort;
        char sep = text_[pos_];
        if (sep != 'T' && sep != 't' && sep != ' ') return kInvalid;
        ++pos_;
        if (auto p = number(2, hour)) return p;
        if (hour > 23) return kOutOfRange;
        if (auto p = literal(':')) return p;
        if (auto p = number(2, minute)) return p;
        if (minute > 59) return kOutOfRange;
        if (auto p = literal(':')) return p;
        if (auto p = number(2, second)) return p;
        if (second > 60) return kOutOfRange;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            std::size_t digits = 0;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
                ++pos_;
                ++digits;
            }
            // A point needs at least one digit after it: "12:00:00." is too short, "12:00:00.Z" is
            // invalid. The number of digits has no upper limit here.
            if (digits == 0) return pos_ >= text_.size() ? kTooShort : kInvalid;
        }
        if (pos_ >= text_.size()) return kTooShort;
        char zone = text_[pos_];
        if (zone == 'Z' || zone == 'z') {
            ++pos_;
        } else if (zone == '+' || zone == '-') {
            ++pos_;
            int oh = 0, om = 0;
            if (auto p = number(2, oh)) return p;
            if (auto p = literal(':')) return p;
            if (auto p = number(2, om)) return p;
            if (oh > 23 || om > 59) return kOutOfRange;
        } else {
            return kInvalid;
        }
        if (pos_ < text_.size()) return kTooLong;
        static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        // The month was checked to be 1 to 12, so the index stays in bounds. The table allows 29
        // days in February; 2023-02-29 passes it and fails on the leap test.
        if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return kOutOfRange;
        return std::nullopt;
    }

private:
    // Takes exactly `width` digits; with width 2, "7" is too short and "7-" is invalid. Widths of
    // at most 4 keep the sum far from overflow.
    std::optional<std::string_view> number(int width, int& out) {
        out = 0;
        for (int i = 0; i < width; ++i) {
            if (pos_ >= text_.size()) return kTooShort;
            char c = text_[pos_];
            if (c < '0' || c > '9') return kInvalid;
            out = out * 10 + (c - '0');
            ++pos_;
        }
        return std::nullopt;
    }
    std::optional<std::string_view> literal(char c) {
        if (pos_ >= text_.size()) return kTooShort;
        if (text_[pos_] != c) return kInvalid;
        ++pos_;
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> time_text_problem(std::string_view text) {
    if (auto problem = TimeScan(text).run()) return problem;
    // A text that passes the scan but that the parser refuses is reported as out of range.
    if (!core::parse_rfc3339(text)) return kOutOfRange;
    return std::nullopt;
}

core::Status read_value(Reader& r, core::SysNanos& out) {
    auto text = r.read_string_with(expect::time);
    if (!text) return std::unexpected(std::move(text).error());
    if (auto problem = time_text_problem(*text)) return std::unexpected(r.custom(std::string(*problem)));
    // Dereferenced without a check because time_text_problem() gives none only after this same
    // parse has succeeded on the same text.
    out = *core::parse_rfc3339(*text);
    return {};
}

}  // namespace corvantide::json
