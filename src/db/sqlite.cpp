#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <mutex>

#include <fmt/format.h>

namespace corvantide::db {

using core::Error;
using core::Result;
using core::Status;

Error sqlite_error(sqlite3* db) {
    if (db == nullptr) return Error("out of memory");
    return Error(sqlite3_errmsg(db));
}

const Value* Row::get(std::string_view name) const {
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == name) return &values_[i];
    }
    return nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind(std::span<const Value> params) {
    const int expected = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<std::size_t>(expected) != params.size()) {
        return core::fail(fmt::format("expected {} bound values, got {}", expected, params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto st = bind(i + 1, params[i]); !st) return st;
    }
    return {};
}

Status Statement::bind(std::size_t index, const Value& value) {
    const int i = static_cast<int>(index);
    int rc = SQLITE_OK;
    const auto& v = value.storage();
    if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(stmt_, i);
    } else if (auto n = value.as_int()) {
        rc = sqlite3_bind_int64(stmt_, i, *n);
    } else if (auto d = value.as_real()) {
        rc = sqlite3_bind_double(stmt_, i, *d);
    } else if (auto s = value.as_text()) {
        rc = sqlite3_bind_text64(stmt_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto b = value.as_blob()) {
        rc = sqlite3_bind_blob64(stmt_, i, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return core::fail(sqlite_error(db_));
    return {};
}

Status Statement::bind_text_view(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
        return core::fail(sqlite_error(db_));
    }
    return {};
}

Status Statement::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return core::fail(sqlite_error(db_));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error e = sqlite_error(db_);
    // Leave the statement reusable and its transaction closed.
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(e));
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    names_.reset();  // a schema change can re-prepare the statement with other columns
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int i) const noexcept {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? std::string_view(n) : std::string_view();
}

int Statement::column_index(std::string_view name) const noexcept {
    const int n = column_count();
    for (int i = 0; i < n; ++i) {
        if (column_name(i) == name) return i;
    }
    return -1;
}

bool Statement::column_is_null(int i) const noexcept { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int i) const noexcept { return sqlite3_column_int64(stmt_, i); }

double Statement::column_double(int i) const noexcept { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Value Statement::column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER: return Value(sqlite3_column_int64(stmt_, i));
        case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, i));
        case SQLITE_TEXT: return Value(column_text(i));
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
            const int n = sqlite3_column_bytes(stmt_, i);
            return Value(Value::Blob(p, p + n));
        }
        default: return Value();
    }
}

std::optional<std::string_view> Statement::text_at(int i) const noexcept {
    if (i < 0 || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::int64_t> Statement::int_at(int i) const noexcept {
    if (i < 0 || sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
}

Row Statement::row() const {
    const int n = column_count();
    if (!names_) {
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) names->emplace_back(column_name(i));
        names_ = std::move(names);
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column(i));
    return Row(names_, std::move(values));
}

Result<std::unique_ptr<Connection>> Connection::open(const Options& options) {
    // Memory statistics take a global mutex on every allocation and nothing here reads them.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* db = nullptr;
    const int mode = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(options.path.c_str(), &db, mode | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    if (rc != SQLITE_OK) {
        Error e = db ? sqlite_error(db) : Error(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    const auto ms = options.busy_timeout.count();
    sqlite3_busy_timeout(db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    return std::unique_ptr<Connection>(new Connection(db, options.statement_cache_capacity));
}

Connection::~Connection() {
    cache_.clear();
    lru_.clear();  // finalizes the cached statements before the handle closes
    sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Statement>> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(sqlite_error(db_));
    }
    if (stmt == nullptr) return core::fail("empty statement");
    return std::make_unique<Statement>(db_, stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return CachedStatement(it->second->second);
    }
    auto fresh = prepare(sql);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    std::shared_ptr<Statement> stmt = std::move(*fresh);
    if (capacity_ == 0) return CachedStatement(std::move(stmt));
    if (lru_.size() >= capacity_) {
        cache_.erase(lru_.back().first);
        lru_.pop_back();
    }
    lru_.emplace_front(std::string(sql), stmt);
    cache_.emplace(lru_.front().first, lru_.begin());
    return CachedStatement(std::move(stmt));
}

Status Connection::execute_batch(std::string_view sql) {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return core::fail(sqlite_error(db_));
        }
        p = tail;
        if (raw == nullptr) continue;  // only white space or a comment was left
        Statement stmt(db_, raw);
        while (true) {
            auto more = stmt.step();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
        }
    }
    return {};
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = (*stmt)->bind(params); !st) return std::unexpected(std::move(st.error()));
    while (true) {
        auto more = (*stmt)->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<std::optional<Row>> Connection::fetch_optional(std::string_view sql, std::span<const Value> params) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = (*stmt)->bind(params); !st) return std::unexpected(std::move(st.error()));
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<Row>();
    std::optional<Row> first((*stmt)->row());
    // A write with RETURNING hands out its first row before it is done: its commit, and the error
    // of a disk that refuses it, come with a later step. Leaving it to the reset would lose that error.
    while (true) {
        auto rest = (*stmt)->step();
        if (!rest) return std::unexpected(std::move(rest.error()));
        if (!*rest) break;
    }
    return first;
}

Result<std::vector<Row>> Connection::fetch_all(std::string_view sql, std::span<const Value> params) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = (*stmt)->bind(params); !st) return std::unexpected(std::move(st.error()));
    std::vector<Row> rows;
    while (true) {
        auto more = (*stmt)->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        rows.push_back((*stmt)->row());
    }
    return rows;
}

bool Connection::ping() {
    auto r = fetch_optional("SELECT 1");
    return r.has_value() && r->has_value();
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

bool Connection::inside_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace corvantide::db
