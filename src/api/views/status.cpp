// How the agent itself is doing: uptime, its own figures, the busiest processes and the processes
// the monitor saw in the last minute.

#include <chrono>

#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"
#include "etw/etw_monitor.hpp"
#include "json/writer.hpp"
#include "metrics/agent_metrics.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct StatusViews {
    ViewStore store;
    // May be null, as may `metrics`: the handlers test each pointer and then answer with an empty
    // list, a zero uptime or default figures instead of failing.
    std::shared_ptr<etw::EtwMonitor> etw;
    std::shared_ptr<metrics::AgentMetrics> metrics;
};

// Copies the shared pointers. The handlers take the struct by value, so a suspended coroutine
// keeps in its own frame everything it still has to read.
StatusViews status_views(const state::AppState& state) { return {view_store(state), state.etw, state.metrics}; }

constexpr std::string_view kVersion = "0.1.0";
constexpr std::chrono::seconds kRecentWindow{60};
// Ranked by both directions together. In SQLite a NULL in either column makes the sum NULL, which
// sorts last in descending order.
constexpr std::string_view kProcessesSql = "SELECT * FROM app_stats ORDER BY bytes_sent + bytes_recv DESC LIMIT 100";

asio::awaitable<Response> health(StatusViews h, RouteContext&) {
    std::int64_t uptime = 0;
    if (h.metrics) {
        // Measured on the monotonic clock, so a change of the system time does not move the
        // uptime.
        const auto elapsed = std::chrono::steady_clock::now() - h.metrics->started_at();
        // Whole seconds, cut off rather than rounded: 59.9 s gives 59. The lower bound keeps a
        // negative difference out of the answer.
        uptime = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    }
    co_return json_ok(object_of(kv("status", json::Value("ok")), kv("uptime_secs", json::Value(uptime)),
                                kv("version", json::Value(kVersion))));
}

asio::awaitable<Response> get_metrics(StatusViews h, RouteContext&) {
    // Read once, so that the fields of one answer come from the same set of figures.
    const metrics::AgentFigures f = h.metrics ? h.metrics->figures() : metrics::AgentFigures{};
    auto w = json::Writer::answer();
    // Written field by field, so the keys appear in the order of the calls below. The object must
    // be ended before the text is taken from the writer.
    json::ObjectWriter o(w);
    o.field_u64("uptime_secs", f.uptime_secs);
    o.field_f32("cpu_pct", f.cpu_pct);
    o.field_f64("rss_mb", f.rss_mb);
    o.field_u64("packets_total", f.packets_total);
    o.field_f64("packets_per_sec", f.packets_per_sec);
    o.field_u32("sampling_ratio", f.sampling_ratio);
    o.field_u64("process_cache_size", f.process_cache_size);
    o.end();
    co_return json_text_ok(w.take());
}

asio::awaitable<Response> list_processes(StatusViews h, RouteContext&) {
    // A failed query is not reported: json_rows turns it into an empty list and the answer is
    // still a 200.
    const auto rows = co_await fetch_all(h.store, kProcessesSql);
    json::Array processes = json_rows(rows, [](const db::Row& row) {
        const db::Value* entropy = row.get("entropy_avg");
        double entropy_avg = 0.0;
        // A missing column, or a value that as_real gives nothing for, stays 0.0, so a reader
        // cannot tell it from a measured average of zero.
        if (entropy && entropy->as_real()) entropy_avg = *entropy->as_real();
        return object_of(
            kv("bytes_recv", int_or_zero(row, "bytes_recv")), kv("bytes_sent", int_or_zero(row, "bytes_sent")),
            kv("entropy_avg", json::Value(entropy_avg)), kv("exe_path", text_or_empty(row, "exe_path")),
            kv("last_seen", text_or_empty(row, "last_seen")), kv("process", text_or_empty(row, "process_name")),
            kv("unique_dests", int_or_zero(row, "unique_dests")));
    });
    co_return json_ok(object_of(kv("processes", json::Value(std::move(processes)))));
}

asio::awaitable<Response> recent_etw_events(StatusViews h, RouteContext&) {
    json::Array processes;
    if (h.etw) {
        // Before the monotonic clock has run a minute, every record is recent.
        const auto now = std::chrono::steady_clock::now();
        const auto since_epoch = now.time_since_epoch();
        // With the clock at 100 s the cutoff is 40 s; at 45 s, or at exactly 60 s, it is the
        // earliest time there is.
        const auto cutoff = since_epoch > kRecentWindow ? now - kRecentWindow : etw::MonotonicTime::min();
        for (const auto& e : h.etw->recent_events_after(cutoff)) {
            processes.emplace_back(
                object_of(kv("command_line", json::Value(e.command_line)), kv("exe_path", json::Value(e.exe_path)),
                          kv("name", json::Value(e.name)), kv("parent_pid", json::value_or_null(e.parent_pid)),
                          kv("pid", json::Value(e.pid)), kv("username", json::value_or_null(e.username))));
        }
    }
    // Counted before the array is moved into the answer. Calling size() among the arguments below
    // could see the array already emptied, as their order of evaluation is not fixed.
    const auto count = static_cast<std::uint64_t>(processes.size());
    co_return json_ok(object_of(kv("count", json::Value(count)), kv("processes", json::Value(std::move(processes)))));
}

}  // namespace

std::vector<NamedHandler> status_handlers() {
    // with_handles joins status_views to each handler, which is how a handler gets its StatusViews
    // without reading AppState itself.
    return {
        {"health", with_handles(status_views, health)},
        {"get_metrics", with_handles(status_views, get_metrics)},
        {"list_processes", with_handles(status_views, list_processes)},
        {"recent_etw_events", with_handles(status_views, recent_etw_events)},
    };
}

}  // namespace corvantide::api::views
