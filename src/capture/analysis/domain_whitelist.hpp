#pragma once

// The user's domain whitelist in table `whitelist`, as the domain detectors ask it. The capture
// thread waits for this one query; everything else it hands to the runtime.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/detectors/domain_detectors.hpp"
#include "core/error.hpp"

namespace corvantide::db {
class Database;
}
namespace corvantide::threat_intel {
class NrdDb;
}

namespace corvantide::capture::analysis {

// True when a stored domain value is a suffix of the name (trailing dots removed, ASCII lower
// case), with LIKE's wildcards in stored values kept.
boost::asio::awaitable<core::Result<bool>> is_domain_whitelisted(std::shared_ptr<db::Database> db, std::string name);

// Runs the query on the executor and waits for it. Call only from a thread that does not run
// the executor's work (the capture thread), or it waits for itself.
class BlockingDomainWhitelist final : public detectors::DomainWhitelist {
public:
    BlockingDomainWhitelist(boost::asio::any_io_executor executor, std::shared_ptr<db::Database> db)
        : executor_(std::move(executor)), db_(std::move(db)) {}
    core::Result<bool> is_domain_whitelisted(std::string_view name) override;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<db::Database> db_;
};

class NrdList final : public detectors::NewlyRegisteredDomains {
public:
    explicit NrdList(const threat_intel::NrdDb& db) : db_(db) {}
    bool is_newly_registered(std::string_view name) const override;

private:
    const threat_intel::NrdDb& db_;
};

}  // namespace corvantide::capture::analysis
