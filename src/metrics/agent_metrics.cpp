/*
 * Guards one set of figures with a shared mutex: readers copy it, a writer replaces it whole.
 */
#include "metrics/agent_metrics.hpp"

namespace corvantide::metrics {

AgentFigures AgentMetrics::figures() const {
    std::shared_lock lock(mutex_);
    return figures_;
}

void AgentMetrics::store(const AgentFigures& figures) {
    std::unique_lock lock(mutex_);
    figures_ = figures;
}

}  // namespace corvantide::metrics
