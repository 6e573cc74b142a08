#pragma once

// Table `process_commands`: the command journal's rows.

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "models/process_command.hpp"

namespace corvantide::db {

// With `store_commands` off, writes nothing and gives false. Otherwise one plain INSERT, stamped
// now ("+00:00" form), the indicators as a compact JSON array of texts, and gives true.
boost::asio::awaitable<core::Result<bool>> insert_process_command(Database& db, const models::ProcessCommand& command);

}  // namespace corvantide::db
