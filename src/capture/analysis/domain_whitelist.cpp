/*
 * Answers the domain detectors by passing each name unchanged to the whitelist or the
 * newly-registered-domain database.
 */
#include "capture/analysis/domain_whitelist.hpp"

#include "db/domain_whitelist.hpp"
#include "threat_intel/nrd.hpp"

namespace corvantide::capture::analysis {

core::Result<bool> MemoryDomainWhitelist::is_domain_whitelisted(std::string_view name) {
    // A null list gives a successful false, not an error.
    return list_ != nullptr && list_->matches(name);
}

bool NrdList::is_newly_registered(std::string_view name) const { return db_.is_newly_registered(name); }

}  // namespace corvantide::capture::analysis
