/*
 * Writes one journal row per captured command: the storage switch is read first, then the
 * command's fields are bound and the insert is queued on the database's pool. A failed insert
 * comes back as an error, distinct from the false of a switched-off journal.
 */
#include "db/process_command_ops.hpp"

#include <chrono>

#include "core/time_text.hpp"
#include "db/pool.hpp"
#include "json/writer.hpp"

namespace corvantide::db {

namespace {

// The nine placeholders are bound by position, so this column list and the Params below must
// change together. linked_alert_id is left out and starts as NULL.
constexpr std::string_view kInsertProcessCommand =
    "INSERT INTO process_commands (pid, parent_pid, process_name, exe_path, command_line, working_dir, username, "
    "suspicious_flags, captured_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Commas go before every element but the first: flags a and b give ["a","b"], and no flags give []
// rather than NULL.
std::string flags_json(const std::vector<std::string_view>& flags) {
    json::Writer w = json::Writer::compact();
    w.raw("[");
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i != 0) w.raw(",");
        w.string(flags[i]);
    }
    w.raw("]");
    return w.take();
}

}  // namespace

// Both references are used after the first suspension, so the caller must keep db and command
// alive until the awaitable finishes.
boost::asio::awaitable<core::Result<bool>> insert_process_command(Database& db, const models::ProcessCommand& command) {
    if (!co_await db.storage_switch(&models::StorageConfig::store_commands)) co_return false;
    // Taken before the insert queues for a connection, so a wait in the pool does not shift
    // captured_at.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    Params params{static_cast<std::int64_t>(command.pid),
                  command.parent_pid ? Value(static_cast<std::int64_t>(*command.parent_pid)) : Value(nullptr),
                  command.process_name,
                  command.exe_path,
                  command.command_line,
                  Value(command.working_dir),
                  Value(command.username),
                  flags_json(command.suspicious_flags),
                  core::rfc3339_db(now)};
    // The row count is not looked at; success alone gives true.
    auto changed = co_await db.pool->execute(std::string(kInsertProcessCommand), std::move(params));
    if (!changed) co_return core::fail(changed.error());
    co_return true;
}

}  // namespace corvantide::db
