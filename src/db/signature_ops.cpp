#include "db/signature_ops.hpp"

#include "db/pool.hpp"

namespace corvantide::db {

namespace {

constexpr std::string_view kUpsertSignature = R"SQL(
INSERT INTO signatures(app_name, app_hash, data, updated_at)
VALUES(?, ?, ?, ?)
ON CONFLICT(app_name) DO UPDATE SET
data = excluded.data,
updated_at = excluded.updated_at
)SQL";

Params upsert_params(const models::AppSignature& s) {
    return Params{s.app_name, s.app_hash, models::serialize(s), core::rfc3339_db(s.updated_at)};
}

}  // namespace

boost::asio::awaitable<core::Status> upsert_signature(Database& db, const models::AppSignature& s) {
    Params params = upsert_params(s);
    auto done = co_await db.pool->execute(std::string(kUpsertSignature), std::move(params));
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

}  // namespace corvantide::db
