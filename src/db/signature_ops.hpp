#pragma once

// Table `signatures`: one application's signature per row, as compact JSON in `data`.

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "models/app_signature.hpp"

namespace corvantide::db {

// Inserts the signature, or for a stored application name replaces only `data` and `updated_at`
// (the first `app_hash` stays). `updated_at` is the signature's own time. No storage switch.
boost::asio::awaitable<core::Status> upsert_signature(Database& db, const models::AppSignature& signature);

}  // namespace corvantide::db
