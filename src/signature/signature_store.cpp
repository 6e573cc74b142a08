#include "signature/signature_store.hpp"

#include "core/env.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"

namespace corvantide::signature {

namespace asio = boost::asio;

std::optional<models::AppSignature> signature_from_row(const db::Row& row) {
    const db::Value* data = row.get("data");
    if (data == nullptr || data->as_text() == nullptr) return std::nullopt;
    const std::string& text = *data->as_text();
    if (!core::is_valid_utf8(text)) return std::nullopt;
    auto signature = models::read_app_signature(text);
    if (!signature) return std::nullopt;
    return std::move(*signature);
}

std::optional<models::AppSignature> StoredSignatureCursor::next() {
    while (pos_ < rows_->size()) {
        if (auto s = signature_from_row((*rows_)[pos_++])) return s;
    }
    return std::nullopt;
}

SignatureStore::SignatureStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

asio::awaitable<core::Status> SignatureStore::load() {
    auto rows = co_await db_->pool->fetch_all("SELECT data FROM signatures");
    if (!rows) co_return core::fail(rows.error());
    std::vector<models::AppSignature> loaded;
    {
        StoredSignatureCursor cursor(*rows);
        while (auto s = cursor.next()) loaded.push_back(std::move(*s));
    }
    rows->clear();
    auto guard = co_await signatures_.write();
    // A later document naming the same application replaces the earlier one.
    for (auto& s : loaded) {
        std::string name = s.app_name;
        (*guard).insert_or_assign(std::move(name), std::move(s));
    }
    co_return core::Status{};
}

asio::awaitable<std::size_t> SignatureStore::count() const {
    auto guard = co_await signatures_.read();
    co_return guard->size();
}

asio::awaitable<std::vector<models::AppSignature>> SignatureStore::list() const {
    auto guard = co_await signatures_.read();
    std::vector<models::AppSignature> out;
    out.reserve(guard->size());
    for (const auto& [name, s] : *guard) out.push_back(s);
    co_return out;
}

asio::awaitable<std::optional<models::AppSignature>> SignatureStore::get(std::string app_name) const {
    auto guard = co_await signatures_.read();
    auto it = guard->find(app_name);
    if (it == guard->end()) co_return std::nullopt;
    co_return it->second;
}

boost::asio::awaitable<void> SignatureStore::update_behavior(BehaviorSample) { co_return; }

}  // namespace corvantide::signature
