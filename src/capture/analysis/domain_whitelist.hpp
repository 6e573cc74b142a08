#pragma once

// The user's domain whitelist and the newly-registered-domain list, as the domain detectors ask them.

#include <string_view>

#include "capture/detectors/domain_detectors.hpp"
#include "core/error.hpp"

namespace corvantide::db {
class DomainWhitelist;
}
namespace corvantide::threat_intel {
class NrdDb;
}

namespace corvantide::capture::analysis {

// The database's in-memory copy of the domain entries, as the domain detectors ask it; never waits.
class MemoryDomainWhitelist final : public detectors::DomainWhitelist {
public:
    // Null: nothing is whitelisted.
    explicit MemoryDomainWhitelist(const db::DomainWhitelist* list) : list_(list) {}
    core::Result<bool> is_domain_whitelisted(std::string_view name) override;

private:
    const db::DomainWhitelist* list_;
};

class NrdList final : public detectors::NewlyRegisteredDomains {
public:
    explicit NrdList(const threat_intel::NrdDb& db) : db_(db) {}
    bool is_newly_registered(std::string_view name) const override;

private:
    const threat_intel::NrdDb& db_;
};

}  // namespace corvantide::capture::analysis
