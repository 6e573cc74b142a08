/*
 * Tries the profile's read lock once and falls back to a fixed level if refused.
 */
#include "capture/capture_context.hpp"

namespace corvantide::capture {

models::AnalysisLevel analysis_level_without_waiting(core::AsyncRwLock<models::ProfileConfig>& profile) {
    if (auto guard = profile.try_read()) return (*guard)->analysis_level;
    return models::AnalysisLevel::Medium;
}

}  // namespace corvantide::capture
