/*
 * Forwards the calls of the IndicatorDatabase interface to functions in the `db` namespace.
 */
#include "threat_intel/indicator_table.hpp"

#include "db/database.hpp"
#include "db/threat_intel_ops.hpp"

namespace corvantide::threat_intel {

boost::asio::awaitable<core::Result<std::vector<models::IocEntry>>> IndicatorTable::load_threat_intel() {
    co_return co_await db::load_threat_intel(*db_);
}

// `entries` is only a view: the caller must keep the underlying array alive until the awaited
// merge has finished.
boost::asio::awaitable<core::Status> IndicatorTable::merge_threat_intel(std::span<const models::IocEntry> entries,
                                                                        std::string timestamp) {
    co_return co_await db::merge_threat_intel(*db_, entries, std::move(timestamp));
}

}  // namespace corvantide::threat_intel
