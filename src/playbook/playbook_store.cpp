#include "playbook/playbook_store.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/log.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"

namespace corvantide::playbook {

namespace {

constexpr std::string_view kCreateTable = R"SQL(CREATE TABLE IF NOT EXISTS playbook_rules (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                categories TEXT NOT NULL DEFAULT '*',
                min_severity TEXT NOT NULL DEFAULT 'high',
                threshold INTEGER NOT NULL DEFAULT 1,
                window_secs INTEGER NOT NULL DEFAULT 300,
                block_src_ip INTEGER NOT NULL DEFAULT 0,
                block_dst_ip INTEGER NOT NULL DEFAULT 1,
                enabled INTEGER NOT NULL DEFAULT 1,
                created_at TEXT DEFAULT (datetime('now'))
            ))SQL";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM playbook_rules";

constexpr std::string_view kInsertRule =
    "INSERT INTO playbook_rules (name, categories, min_severity, threshold, window_secs, block_src_ip, block_dst_ip)\n"
    "                 VALUES (?, ?, ?, ?, ?, ?, ?)";

struct DefaultRule {
    std::string_view name;
    std::string_view categories;
    std::string_view min_severity;
    std::int32_t threshold;
    std::int32_t window_secs;
    bool block_src_ip;
    bool block_dst_ip;
};

constexpr std::array<DefaultRule, 4> kDefaultRules{{
    {"C2 Auto-Block", "malware_c2,dns_tunneling", "critical", 1, 300, true, true},
    {"Brute Force Auto-Block", "brute_force", "high", 3, 300, true, false},
    {"Port Scan Auto-Block", "port_scan,closed_port_probe", "high", 5, 600, true, false},
    {"Flood Auto-Block", "flood", "critical", 1, 60, true, false},
}};

}  // namespace

PlaybookStore::PlaybookStore(const std::shared_ptr<db::Database>& db) : pool(db->pool) {}

boost::asio::awaitable<core::Status> PlaybookStore::init() {
    if (auto created = co_await pool->execute(std::string(kCreateTable)); !created) {
        co_return std::unexpected(std::move(created.error()));
    }
    auto row = co_await pool->fetch_optional(std::string(kCount));
    if (!row) co_return std::unexpected(std::move(row.error()));
    const std::int64_t* count = *row ? (**row)[0].as_int() : nullptr;
    if (count == nullptr) co_return core::fail("row count of playbook_rules is not an integer");
    if (*count == 0) co_return co_await insert_defaults();
    co_return core::Status{};
}

boost::asio::awaitable<core::Status> PlaybookStore::insert_defaults() {
    for (const auto& rule : kDefaultRules) {
        db::Params params;
        params.emplace_back(rule.name);
        params.emplace_back(rule.categories);
        params.emplace_back(rule.min_severity);
        params.emplace_back(rule.threshold);
        params.emplace_back(static_cast<std::int64_t>(rule.window_secs));
        params.emplace_back(rule.block_src_ip);
        params.emplace_back(rule.block_dst_ip);
        auto done = co_await pool->execute(std::string(kInsertRule), std::move(params));
        if (!done) co_return std::unexpected(std::move(done.error()));
    }
    CVT_INFO("corvantide_agent::playbook", "📋 Default playbook rules inserted");
    co_return core::Status{};
}

}  // namespace corvantide::playbook
