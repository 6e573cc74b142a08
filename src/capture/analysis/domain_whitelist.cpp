#include "capture/analysis/domain_whitelist.hpp"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/database.hpp"
#include "db/domain_whitelist_query.hpp"
#include "db/pool.hpp"
#include "threat_intel/nrd.hpp"

namespace corvantide::capture::analysis {

namespace {

constexpr std::chrono::seconds WHITELIST_WAIT{35};

db::Params lookup_params(const std::string& name) { return db::Params{db::whitelist_lookup_name(name)}; }

boost::asio::awaitable<void> answer_into(std::shared_ptr<db::Database> db, std::string name,
                                         std::shared_ptr<std::promise<core::Result<bool>>> answer) {
    try {
        answer->set_value(co_await is_domain_whitelisted(std::move(db), std::move(name)));
    } catch (const std::exception& e) {
        answer->set_value(core::fail(e.what()));
    }
}

}  // namespace

boost::asio::awaitable<core::Result<bool>> is_domain_whitelisted(std::shared_ptr<db::Database> db, std::string name) {
    auto row = co_await db->pool->fetch_optional(std::string(db::IS_DOMAIN_WHITELISTED_SQL), lookup_params(name));
    if (!row) co_return std::unexpected(row.error());
    co_return row->has_value();
}

core::Result<bool> BlockingDomainWhitelist::is_domain_whitelisted(std::string_view name) {
    if (!db_) return false;
    auto answer = std::make_shared<std::promise<core::Result<bool>>>();
    auto future = answer->get_future();
    boost::asio::co_spawn(executor_, answer_into(db_, std::string(name), answer), boost::asio::detached);
    // Past the pool's own acquire time-out the answer is not coming (a stopped runtime): go on
    // as not whitelisted rather than hold the capture thread for ever.
    if (future.wait_for(WHITELIST_WAIT) != std::future_status::ready) return core::fail("domain whitelist query timed out");
    return future.get();
}

bool NrdList::is_newly_registered(std::string_view name) const { return db_.is_newly_registered(name); }

}  // namespace corvantide::capture::analysis
