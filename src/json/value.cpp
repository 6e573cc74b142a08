/*
 * Carries JSON between text and an in-memory tree, in both directions. Reading picks a branch from
 * the next token, builds each array or object in a local container by recursion, and hands it to
 * the caller only once it is closed. Writing walks the same tree through the writer's framing
 * classes, so compact and pretty text differ only in the writer passed in. The number accessors
 * convert between the stored kinds, with no value where the integer does not fit.
 */
#include "json/value.hpp"

#include <limits>

namespace corvantide::json {

std::optional<std::uint64_t> Value::as_u64() const noexcept {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
    // A non-negative integer is stored unsigned, so both integer alternatives have to be tried;
    // 9223372036854775808 is one above the signed range and gives no value.
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
    // Integers above 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    if (const auto* f = std::get_if<double>(&data_)) return *f;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const Object* object = as_object();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

void ObjectBuilder::field(std::string_view key, Value value) {
    // The lookup works on the view itself, so a key string is built only when the key is new.
    auto it = object_.find(key);
    if (it != object_.end()) {
        it->second = std::move(value);
    } else {
        object_.emplace(std::string(key), std::move(value));
    }
}

void ObjectBuilder::field_f32_array(std::string_view key, std::span<const float> values) {
    Array array;
    array.reserve(values.size());
    // Goes through the float constructor, so a NaN or infinity becomes a null element and the
    // others keep their positions.
    for (float v : values) array.emplace_back(v);
    field(key, Value(std::move(array)));
}

void write_value(Writer& writer, const Value& value) {
    // kind() is the index of the alternative held, so in each case the matching accessor has a
    // value and can be dereferenced without a check.
    switch (value.kind()) {
        case Value::Kind::Null: writer.null(); return;
        case Value::Kind::Bool: writer.boolean(*value.as_bool()); return;
        case Value::Kind::Unsigned: writer.u64(*value.as_u64()); return;
        case Value::Kind::Negative: writer.i64(*value.as_i64()); return;
        case Value::Kind::Float: writer.f64(*value.as_f64()); return;
        case Value::Kind::String: writer.string(*value.as_string()); return;
        case Value::Kind::Array: {
            const Array& array = *value.as_array();
            ListWriter list(writer);
            for (const Value& element : array) write_value(list.element(), element);
            list.end();
            return;
        }
        case Value::Kind::Object: {
            const Object& object = *value.as_object();
            ObjectWriter out(writer);
            for (const auto& [key, member] : object) write_value(out.key(key), member);
            out.end();
            return;
        }
    }
}

std::string to_text(const Value& value) {
    // The limit here is the largest size_t, so the text is taken without asking for the writer's
    // status.
    Writer writer = Writer::compact();
    write_value(writer, value);
    return writer.take();
}

std::string to_pretty_text(const Value& value) {
    Writer writer = Writer::pretty();
    write_value(writer, value);
    return writer.take();
}

// Recursion is bounded by the reader's nesting limit of 127 levels.
core::Status read_value(Reader& reader, Value& out) {
    auto token = reader.peek();
    if (!token) return std::unexpected(token.error());
    switch (*token) {
        case Token::Null: {
            auto n = reader.read_null();
            if (!n) return std::unexpected(n.error());
            out = Value();
            return {};
        }
        case Token::True:
        case Token::False: {
            auto b = reader.read_bool();
            if (!b) return std::unexpected(b.error());
            out = Value(*b);
            return {};
        }
        case Token::Number: {
            auto n = reader.read_number(expect::f64);
            if (!n) return std::unexpected(n.error());
            switch (n->kind) {
                case Number::Kind::Unsigned: out = Value(n->u); break;
                // Passes through the constructor's sign test, so the signed alternative never
                // holds zero or more.
                case Number::Kind::Negative: out = Value(n->i); break;
                case Number::Kind::Float: out = Value(n->f); break;
            }
            return {};
        }
        case Token::String: {
            auto s = reader.read_string();
            if (!s) return std::unexpected(s.error());
            out = Value(*s);
            return {};
        }
        case Token::Array: {
            if (auto s = reader.begin_array(expect::sequence); !s) return s;
            Array array;
            for (;;) {
                auto more = reader.next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                Value element;
                // An error at any depth returns before out is assigned, so the caller's value
                // stays as it was and the partly filled array is dropped.
                if (auto s = read_value(reader, element); !s) return s;
                array.push_back(std::move(element));
            }
            out = Value(std::move(array));
            return {};
        }
        case Token::Object: {
            if (auto s = reader.begin_object("a map"); !s) return s;
            Object object;
            for (;;) {
                auto key = reader.next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                // Copied before the member is read, because reading it moves the same reader on.
                std::string name(**key);
                Value member;
                if (auto s = read_value(reader, member); !s) return s;
                // {"a":1,"a":2} ends with a = 2.
                object.insert_or_assign(std::move(name), std::move(member));
            }
            out = Value(std::move(object));
            return {};
        }
    }
    return {};
}

core::Result<Value> parse(std::string_view text) {
    Reader reader(text);
    Value value;
    if (auto s = read_value(reader, value); !s) return std::unexpected(s.error());
    // Runs after a complete value was read; an error here discards that value and fails the whole
    // parse.
    if (auto s = reader.finish(); !s) return std::unexpected(s.error());
    return value;
}

}  // namespace corvantide::json
