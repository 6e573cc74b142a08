#pragma once

// The process-command journal: every 30 s one `process_commands` row per running process, with
// the suspicious indicators its name, command line and path show.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "platform/process_table.hpp"
#include "process_monitor/command_snapshot.hpp"

namespace corvantide::periodic {

struct JournalOptions {
    std::chrono::nanoseconds period{std::chrono::seconds(30)};
};

// One tick: the snapshot, then one write per process; gives the number of rows really written,
// none while the storage switch is off.
boost::asio::awaitable<std::size_t> journal_tick(db::Database& db, process_monitor::CommandSnapshot& snapshot);

// Never returns. `table` is the process table the journal reads; it must not be null.
boost::asio::awaitable<void> process_command_persistence_task(std::shared_ptr<db::Database> db,
                                                              std::shared_ptr<platform::ProcessTable> table,
                                                              JournalOptions options = {});

}  // namespace corvantide::periodic
