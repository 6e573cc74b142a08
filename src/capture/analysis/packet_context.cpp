/*
 * Keeps a decoy list behind a reader-writer lock: replacing swaps it under the exclusive lock, so
 * the old decoys are freed after release.
 */
#include "capture/analysis/packet_context.hpp"

namespace corvantide::capture::analysis {

void SharedDecoyList::replace(std::vector<models::Decoy> decoys) {
    std::unique_lock lock(mutex_);
    decoys_.swap(decoys);
}

void SharedDecoyList::visit(const std::function<bool(const models::Decoy&)>& visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& d : decoys_)
        if (visit(d)) return;
}

}  // namespace corvantide::capture::analysis
