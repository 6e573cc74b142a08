/*
 * Periodically records the running processes in the database. The endless task owns one snapshot
 * and one interval, and on each turn passes the snapshot to journal_tick, which refreshes it,
 * analyses each process and inserts the rows one after another. A tick is awaited to its end
 * before the next wait begins, so ticks of one task do not overlap.
 */
#include "periodic/command_journal_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/interval.hpp"
#include "core/log.hpp"
#include "db/process_command_ops.hpp"

namespace corvantide::periodic {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvantide_agent";
}  // namespace

asio::awaitable<std::size_t> journal_tick(db::Database& db, process_monitor::CommandSnapshot& snapshot) {
    std::vector<process_monitor::ProcessInfo> processes = snapshot.refresh();
    std::size_t written = 0;
    for (auto& p : processes) {
        models::ProcessCommand row;
        // Must come before the moves below, which empty the strings of `p` that the analysis
        // reads.
        row.suspicious_flags = process_monitor::analyze_process(p);
        row.pid = p.pid;
        row.parent_pid = p.parent_pid;
        row.process_name = std::move(p.name);
        row.exe_path = std::move(p.exe_path);
        row.command_line = std::move(p.command_line);
        row.working_dir = std::move(p.working_dir);
        row.username = std::move(p.username);
        auto inserted = co_await db::insert_process_command(db, row);
        // A failed insert is logged and the loop goes on, so one bad row does not cost the others.
        // A successful result holding false means no row was written: of 10 processes with 1 error
        // and 2 false, `written` is 7.
        if (!inserted) {
            CVT_DEBUG(kTarget, "insert_process_command error: {}", inserted.error().message());
        } else if (*inserted) {
            ++written;
        }
    }
    if (written > 0) CVT_INFO(kTarget, "📝 {} commandes processus persistées", written);
    co_return written;
}

// The shared pointers are taken by value, so the coroutine frame keeps the database alive across
// suspensions.
asio::awaitable<void> process_command_persistence_task(std::shared_ptr<db::Database> db,
                                                       std::shared_ptr<platform::ProcessTable> table,
                                                       JournalOptions options) {
    process_monitor::CommandSnapshot snapshot(std::move(table));
    core::Interval interval(co_await asio::this_coro::executor,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.period));
    CVT_INFO(kTarget, "📝 Démarrage persistence commandes processus (toutes les 30s)");
    for (;;) {
        co_await interval.tick();
        (void)co_await journal_tick(*db, snapshot);
    }
}

}  // namespace corvantide::periodic
