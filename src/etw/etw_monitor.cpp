/*
 * Polls the process table and keeps a record of the processes it sees. Each scan lists the pids,
 * reads a short stat for each, and fetches the longer text only for a process that is new or
 * changed, keeping it in details_. The result goes into recent, which recent_events_after filters
 * by time, while known remembers when a pid was first noticed.
 */
#include "etw/etw_monitor.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/interval.hpp"
#include "core/log.hpp"

namespace corvantide::etw {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvantide_agent::etw";
}  // namespace

EtwMonitor::EtwMonitor(std::shared_ptr<platform::ProcessTable> table, EtwMonitorOptions options)
    : poll_interval(options.poll_interval),
      table_(std::move(table)),
      clock_(options.clock ? std::move(options.clock)
                           : core::SteadyNow([] { return std::chrono::steady_clock::now(); })),
      known_ttl_(options.known_ttl) {}

std::vector<ProcessEvent> EtwMonitor::recent_events_after(MonotonicTime cutoff) const {
    std::vector<ProcessEvent> events;
    recent.for_each([&](std::uint32_t, const ProcessEvent& event) {
        // A record exactly at the cut-off is not "after" it.
        if (event.seen_at > cutoff) events.push_back(event);
    });
    return events;
}

asio::awaitable<void> EtwMonitor::run() {
    CVT_INFO(kTarget, "🚀 EtwMonitor démarré (mode fallback : sondage de la liste des processus toutes les secondes)");
    // Ticks missed during a long scan are skipped rather than made up in a burst. The scan is
    // awaited, so two never overlap in this loop.
    core::Interval interval(co_await asio::this_coro::executor,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(poll_interval),
                            core::Interval::Missed::Skip);
    for (;;) {
        co_await interval.tick();
        co_await scan();
    }
}

asio::awaitable<void> EtwMonitor::scan() {
    const std::vector<std::uint32_t> pids = table_->pids();
    // Read once, so all records of a scan carry the same time.
    const MonotonicTime now = clock_();
    auto known_map = co_await known.write();
    const std::uint64_t scan_number = ++scans_;
    for (const std::uint32_t pid : pids) {
        auto stat = table_->stat(pid);
        if (!stat) continue;  // ended since the listing
        auto cached = details_.find(pid);
        // The pid alone is not enough: another start time means the pid was reused, and another
        // comm means the process changed its name, as on exec.
        if (cached == details_.end() || cached->second.start_ticks != stat->start_ticks ||
            cached->second.comm != stat->comm) {
            auto text = platform::read_process_text(*table_, *stat, false);
            // A stale entry left here keeps its old scan number and is removed after the loop.
            if (!text) continue;  // ended, or its pid went to another process, while being read
            Details fresh{stat->start_ticks, stat->comm, std::move(*text), 0};
            cached = details_.insert_or_assign(pid, std::move(fresh)).first;
        }
        Details& d = cached->second;
        d.seen_in_scan = scan_number;
        // Runs for unchanged processes too, so seen_at is the last scan that saw the process, not
        // its start.
        recent.upsert(pid, [&](ProcessEvent& e) {
            e.pid = pid;
            e.parent_pid = stat->parent_pid;
            e.name = d.text.name;
            e.exe_path = d.text.exe_path;
            e.command_line = d.text.command_line;
            e.username.reset();
            e.seen_at = now;
        });
        if (known_map->try_emplace(pid, now).second) {
            CVT_DEBUG(kTarget, "🔍 Nouveau processus détecté: {} (pid={})", d.text.name, pid);
        }
    }
    // Drops the text of processes this scan did not record, which keeps details_ from growing with
    // every pid ever used.
    std::erase_if(details_, [&](const auto& kv) { return kv.second.seen_in_scan != scan_number; });
    // The stored time is that of the first sighting and later scans do not move it, so an entry
    // expires after known_ttl_ even while its process runs.
    std::erase_if(*known_map, [&](const auto& kv) { return now - kv.second >= known_ttl_; });
}

}  // namespace corvantide::etw
