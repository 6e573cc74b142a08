// GET /api/commands: the command lines the journal recorded, newest first, within a recent window.

#include <chrono>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "core/time_text.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultHours = 24;
constexpr std::int64_t kDefaultLimit = 100;
// A century each way keeps the cut-off inside the representable dates.
constexpr std::int64_t kMaxHours = 24 * 366 * 100;
constexpr std::int64_t kMaxLimit = 1000;

// Accepts decimal digits with one optional leading plus and gives nothing for other text or for a
// value beyond 32 bits: "+42" gives 42, while "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Ten digits are enough for 4294967295 and keep v at 9999999999 or less, so the 64-bit sum
    // cannot wrap and the range check can wait until after the loop. Leading zeros count towards
    // the ten.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Reads the column's text as a JSON array of strings. A missing, unparsable or non-array value
// gives an empty array, so the answer's field is never null.
json::Value flags_of(const db::Row& row) {
    json::Array out;
    auto text = db::column_text(row, "suspicious_flags");
    if (!text) return out;
    auto doc = json::parse(*text);
    if (!doc || doc->as_array() == nullptr) return out;
    for (const auto& v : *doc->as_array()) {
        // One element that is not a string discards those already collected: ["a", 1] gives [],
        // not ["a"].
        if (v.as_string() == nullptr) return json::Array{};
        out.push_back(v);
    }
    return out;
}

asio::awaitable<Response> list_commands(ViewStore store, RouteContext& ctx) {
    auto query = extract_query<QueryMap>(ctx.request);
    if (!query) co_return std::move(query.error());
    auto get = [&](const char* key) { return query_value(*query, key); };
    // A number that is missing or does not parse takes the fallback and does not fail the request.
    auto number = [&](const char* key, std::int64_t fallback) {
        auto text = get(key);
        if (!text) return fallback;
        auto v = parse_i64(*text);
        return v ? *v : fallback;
    };
    const std::optional<std::string> process = get("process");
    // A pid that does not parse leaves the filter out, and the answer then shows null for it.
    const std::optional<std::uint32_t> pid = get("pid") ? parse_pid(*get("pid")) : std::nullopt;
    // Negative hours are let through and put the cut-off after the present time.
    const std::int64_t hours = clamp_i64(number("hours", kDefaultHours), -kMaxHours, kMaxHours);
    // A negative limit would read as no limit at all.
    const std::int64_t limit = clamp_i64(number("limit", kDefaultLimit), 0, kMaxLimit);

    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::string sql = "SELECT * FROM process_commands WHERE captured_at > ?";
    // At the largest window, 878400 hours, the shift is about 3.2e18 nanoseconds, well within a
    // signed 64-bit count.
    db::Params params = params_of(core::rfc3339_db(now - std::chrono::hours(hours)));
    // Each optional condition adds its placeholder and its parameter together, which keeps the two
    // in the same order; the limit must stay last.
    if (process) {
        sql += " AND process_name = ?";
        params.emplace_back(*process);
    }
    if (pid) {
        sql += " AND pid = ?";
        params.emplace_back(*pid);
    }
    sql += " ORDER BY captured_at DESC LIMIT ?";
    params.emplace_back(limit);

    const auto rows = co_await fetch_all(store, sql, std::move(params));
    json::Array commands = json_rows(rows, [](const db::Row& row) {
        return object_of(
            kv("captured_at", text_or_empty(row, "captured_at")),
            kv("command_line", text_or_empty(row, "command_line")), kv("exe_path", text_or_null(row, "exe_path")),
            kv("id", int_or_zero(row, "id")), kv("linked_alert_id", int_or_null(row, "linked_alert_id")),
            kv("parent_pid", int_or_null(row, "parent_pid")), kv("pid", int_or_zero(row, "pid")),
            kv("process_name", text_or_empty(row, "process_name")), kv("suspicious_flags", flags_of(row)),
            kv("username", text_or_null(row, "username")), kv("working_dir", text_or_null(row, "working_dir")));
    });
    // Read before commands is moved from, and counted after the limit has cut the rows. The
    // filters below echo the values applied, not those sent: limit=5000 is shown as 1000.
    const auto count = static_cast<std::uint64_t>(commands.size());
    co_return json_ok(object_of(
        kv("commands", json::Value(std::move(commands))), kv("count", json::Value(count)),
        kv("filters", object_of(kv("hours", json::Value(hours)), kv("limit", json::Value(limit)),
                                kv("pid", json::value_or_null(pid)), kv("process", json::value_or_null(process))))));
}

}  // namespace

std::vector<NamedHandler> command_handlers() { return {{"list_commands", with_handles(view_store, list_commands)}}; }

}  // namespace corvantide::api::views
