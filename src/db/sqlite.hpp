#pragma once

// A thin RAII layer over the SQLite C API. Values only ever reach SQL through bound
// parameters; every failure comes back as an Error carrying SQLite's own message.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvantide::db {

// A bound parameter or a column value. Integers of every width are widened to signed 64 bits
// (an unsigned value above INT64_MAX wraps, as SQLite itself would store it); booleans become 0 or 1.
class Value {
public:
    using Blob = std::vector<std::uint8_t>;
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Blob b) : v_(std::move(b)) {}
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
    const std::int64_t* as_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const double* as_real() const noexcept { return std::get_if<double>(&v_); }
    const std::string* as_text() const noexcept { return std::get_if<std::string>(&v_); }
    const Blob* as_blob() const noexcept { return std::get_if<Blob>(&v_); }
    const Storage& storage() const noexcept { return v_; }

    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage v_;
};

using Params = std::vector<Value>;

// One result row, read by column name or position.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    const Value& operator[](std::size_t i) const { return values_.at(i); }
    // The column of that name, or nullptr when the row has none.
    const Value* get(std::string_view name) const;
    const std::vector<std::string>& names() const { return *names_; }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

// An error value built from the connection's last message.
core::Error sqlite_error(sqlite3* db);

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds the values to the placeholders in order; the count must match.
    core::Status bind(std::span<const Value> params);
    core::Status bind(std::size_t index, const Value& value);  // 1-based, as in SQL
    // Binds the text without a copy: it must stay unchanged until the statement is reset or stepped
    // for the last time.
    core::Status bind_text_view(int index, std::string_view text);
    core::Status bind_int(int index, std::int64_t value);
    // Runs one step: true when a row is ready, false when the statement is done.
    core::Result<bool> step();
    // Makes the statement ready to run again with no bindings; ends any read it had open.
    void reset() noexcept;

    int column_count() const noexcept;
    std::string_view column_name(int i) const noexcept;
    // -1 when no column has that name.
    int column_index(std::string_view name) const noexcept;
    bool column_is_null(int i) const noexcept;
    std::int64_t column_int64(int i) const noexcept;
    double column_double(int i) const noexcept;
    std::string column_text(int i) const;
    Value column(int i) const;
    Row row() const;
    // The column as it is stored, without conversion: its text only when it holds text (a view valid
    // until the next step or reset), its integer only when it holds an integer; none otherwise, and
    // for an index below 0 (a column the statement does not have).
    std::optional<std::string_view> text_at(int i) const noexcept;
    std::optional<std::int64_t> int_at(int i) const noexcept;

    sqlite3_stmt* handle() const noexcept { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    mutable std::shared_ptr<const std::vector<std::string>> names_;
};

// A statement borrowed from the connection's cache; it is reset when the borrow ends, so a
// finished read never keeps a transaction open.
class CachedStatement {
public:
    explicit CachedStatement(std::shared_ptr<Statement> stmt) : stmt_(std::move(stmt)) {}
    CachedStatement(CachedStatement&&) noexcept = default;
    CachedStatement& operator=(CachedStatement&&) noexcept = default;
    ~CachedStatement() {
        if (stmt_) stmt_->reset();
    }
    Statement* operator->() const noexcept { return stmt_.get(); }
    Statement& operator*() const noexcept { return *stmt_; }

private:
    std::shared_ptr<Statement> stmt_;
};

class Connection {
public:
    struct Options {
        std::string path;
        std::chrono::milliseconds busy_timeout{10000};
        std::size_t statement_cache_capacity = 100;
        // Read-only: the file must exist and nothing through this connection can change it.
        bool read_only = false;
    };

    // Opens read-write, creating the file when it is absent; or read-only, never creating it.
    static core::Result<std::unique_ptr<Connection>> open(const Options& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A prepared statement for this exact SQL text, from the cache when it was prepared before.
    core::Result<CachedStatement> prepare_cached(std::string_view sql);
    // A statement prepared afresh and not kept.
    core::Result<std::unique_ptr<Statement>> prepare(std::string_view sql);

    // Runs every statement of a multi-statement text in order, outside any transaction;
    // the first failure stops the batch and what ran before it stays applied.
    core::Status execute_batch(std::string_view sql);

    // Runs one statement to its end; returns the number of rows it changed.
    core::Result<std::uint64_t> execute(std::string_view sql, std::span<const Value> params = {});
    // The first row, if any; the statement is still run to its end and its error, as late as the
    // commit of an autocommitted write, is the result.
    core::Result<std::optional<Row>> fetch_optional(std::string_view sql, std::span<const Value> params = {});
    core::Result<std::vector<Row>> fetch_all(std::string_view sql, std::span<const Value> params = {});

    // Whether the connection still answers a trivial query.
    bool ping();

    std::size_t cached_statements() const noexcept { return cache_.size(); }
    std::int64_t last_insert_rowid() const noexcept;
    sqlite3* handle() const noexcept { return db_; }
    // Whether a transaction opened by BEGIN is still open on this connection.
    bool inside_transaction() const noexcept;

private:
    Connection(sqlite3* db, std::size_t capacity) : db_(db), capacity_(capacity) {}

    sqlite3* db_;
    std::size_t capacity_;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<Statement>>> lru_;
    std::unordered_map<std::string_view, decltype(lru_)::iterator> cache_;
};

// Runs `body(c)` inside one transaction opened by `begin` ("BEGIN" or "BEGIN IMMEDIATE"): COMMIT
// when it succeeds, ROLLBACK when it or the commit fails. `body` returns a core::Status or a
// core::Result, handed back as it came unless the commit fails.
template <class F>
auto in_transaction(Connection& c, F&& body, std::string_view begin = "BEGIN")
    -> std::invoke_result_t<F&, Connection&> {
    if (auto st = c.execute(begin); !st) return std::unexpected(std::move(st.error()));
    auto out = body(c);
    if (!out) {
        (void)c.execute("ROLLBACK");
        return out;
    }
    if (auto st = c.execute("COMMIT"); !st) {
        (void)c.execute("ROLLBACK");
        return std::unexpected(std::move(st.error()));
    }
    return out;
}

}  // namespace corvantide::db
