// Values built from fuzz bytes are written by the writer and read back by the reader: texts,
// integers and floats of both widths must come back exactly (non-finite floats as null).

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace corvantide;

// A cursor over the fuzz input. It borrows the data, and pos_ moves only in byte(), which yields 0
// once the input is used up, so the other readers need no bounds checks of their own.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Fills the bytes of T in input order and pads with zeros when the input runs short, so three
    // remaining bytes still give a full 64-bit value. The memcpy takes the bit pattern as it is,
    // which lets NaNs, infinities and negative zero reach the writer.
    template <class T>
    T take() {
        T value{};
        std::uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }
    // The first byte chooses a length of 0 to 63: 70 asks for 6 bytes, and fewer come back if the
    // input ends first. The bytes are arbitrary, so quotes, control characters and broken UTF-8
    // all occur.
    std::string text() {
        std::size_t n = byte() % 64;
        std::string out;
        for (std::size_t i = 0; i < n && !empty(); ++i) out.push_back(static_cast<char>(byte()));
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The JSON code itself is the judge: the string is written as a single value, and a failed parse
// counts as not UTF-8.
bool valid_utf8(const std::string& s) { return json::parse(json::to_text(json::Value(s))).has_value(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    auto w = json::Writer::compact();
    // The order of the values lives in kinds and the values in one vector for each type, so the
    // second half can replay the same sequence.
    std::vector<std::uint8_t> kinds;
    std::vector<std::string> texts;
    std::vector<std::uint64_t> unsigneds;
    std::vector<std::int64_t> signeds;
    std::vector<double> doubles;
    std::vector<float> floats;
    // Both list writers work on w. The outer list gets the inner one as its single element, so the
    // inner list has to be ended first.
    json::ListWriter list(w);
    list.element();
    json::ListWriter items(w);
    // Each round uses up at least the kind byte, so the loop ends. A byte of 7 gives kind 2, a
    // signed integer.
    while (!in.empty() && kinds.size() < 64) {
        std::uint8_t kind = in.byte() % 5;
        kinds.push_back(kind);
        json::Writer& e = items.element();
        switch (kind) {
            case 0:
                texts.push_back(in.text());
                e.string(texts.back());
                break;
            case 1:
                unsigneds.push_back(in.take<std::uint64_t>());
                e.u64(unsigneds.back());
                break;
            case 2:
                signeds.push_back(in.take<std::int64_t>());
                e.i64(signeds.back());
                break;
            case 3:
                doubles.push_back(in.take<double>());
                e.f64(doubles.back());
                break;
            case 4:
                floats.push_back(in.take<float>());
                e.f32(floats.back());
                break;
        }
    }
    items.end();
    list.end();
    const std::string& text = w.text();

    bool all_utf8 = true;
    // Has to be known before reading starts, because it decides whether a refused text is an
    // error.
    for (const auto& t : texts) all_utf8 = all_utf8 && valid_utf8(t);

    json::Reader r(text);
    if (!r.begin_array(json::expect::sequence) || !r.next_element().value_or(false)) std::abort();
    auto first = r.peek();
    if (!first) std::abort();
    if (*first == json::Token::Array) {
        if (!r.begin_array(json::expect::sequence)) std::abort();
        // One index for each vector, moved on only when a value of that kind is read, which pairs
        // the nth text read with the nth text written.
        std::size_t t = 0, u = 0, s = 0, d = 0, f = 0;
        for (std::uint8_t kind : kinds) {
            auto more = r.next_element();
            // Two different failures are caught here: the reader reporting an error, and the list
            // ending before all written values were seen.
            if (!more || !*more) std::abort();
            switch (kind) {
                case 0: {
                    auto got = r.read_string();
                    if (!got) {
                        if (all_utf8) std::abort();
                        return 0;  // a text that is not UTF-8 is written as it is and refused on reading
                    }
                    if (*got != texts[t++]) std::abort();
                    break;
                }
                case 1: {
                    auto got = r.read_u64();
                    if (!got || *got != unsigneds[u++]) std::abort();
                    break;
                }
                case 2: {
                    auto got = r.read_i64();
                    if (!got || *got != signeds[s++]) std::abort();
                    break;
                }
                case 3: {
                    double want = doubles[d++];
                    // JSON has no form for NaN or the infinities, so the value itself cannot be
                    // compared and only the null is checked.
                    if (!std::isfinite(want)) {
                        if (!r.read_null().value_or(false)) std::abort();
                    } else {
                        auto got = r.read_f64();
                        // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
                        if (!got || std::bit_cast<std::uint64_t>(*got) != std::bit_cast<std::uint64_t>(want))
                            std::abort();
                    }
                    break;
                }
                case 4: {
                    float want = floats[f++];
                    if (!std::isfinite(want)) {
                        if (!r.read_null().value_or(false)) std::abort();
                    } else {
                        auto got = r.read_f32();
                        // Compared at 32 bits, since the text only has to identify the float: 0.1f
                        // must come back as 0x3DCCCCCD, not as the double 0.1.
                        if (!got || std::bit_cast<std::uint32_t>(*got) != std::bit_cast<std::uint32_t>(want))
                            std::abort();
                    }
                    break;
                }
            }
        }
        if (!r.next_element().has_value()) std::abort();
    }
    return 0;
}
