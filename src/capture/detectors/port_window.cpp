/*
 * Records ports into a sliding list and, once that list has grown past two entries, keeps a sorted
 * vector of per-port counts in step with it. Recording reports each departing port to the counts
 * before the new one is added. The two queries read the counts when they exist and otherwise work
 * from the short list.
 */
#include "capture/detectors/port_window.hpp"

#include <algorithm>

namespace corvantide::capture::detectors {

void PortWindow::record(std::uint16_t port, Instant now, Duration window, std::size_t bound) {
    record_observation(list_, port, now, window, bound, [this](std::uint16_t gone) {
        if (counts_) count_out(gone);
    });
    if (counts_) {
        count_in(port);
    } else if (list_.size() > kUncounted) {
        // The list already holds the new observation, so this pass counts it too; a further
        // count_in(port) would count it twice. The counts then stay, even if the list shrinks to
        // two entries or fewer.
        counts_ = std::make_unique<std::vector<PortCount>>();
        for (std::size_t i = 0; i < list_.size(); ++i) count_in(list_[i].value);
    }
}

std::size_t PortWindow::distinct() const noexcept {
    if (counts_) return counts_->size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < list_.size(); ++i) {
        bool seen = false;
        // Quadratic, but without counts the list holds at most two entries.
        for (std::size_t j = 0; j < i && !seen; ++j) seen = list_[j].value == list_[i].value;
        if (!seen) ++n;
    }
    return n;
}

std::vector<std::uint16_t> PortWindow::ascending(std::size_t at_most) const {
    std::vector<std::uint16_t> ports;
    if (counts_) {
        const std::size_t n = std::min(at_most, counts_->size());
        ports.reserve(n);
        for (std::size_t i = 0; i < n; ++i) ports.push_back((*counts_)[i].port);
        return ports;
    }
    for (std::size_t i = 0; i < list_.size(); ++i) ports.push_back(list_[i].value);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.size() > at_most) ports.resize(at_most);
    return ports;
}

void PortWindow::count_in(std::uint16_t port) {
    std::vector<PortCount>& counts = *counts_;
    auto it = std::lower_bound(counts.begin(), counts.end(), port,
                               [](const PortCount& c, std::uint16_t p) { return c.port < p; });
    if (it != counts.end() && it->port == port)
        ++it->count;
    else
        counts.insert(it, PortCount{port, 1});
}

void PortWindow::count_out(std::uint16_t port) {
    std::vector<PortCount>& counts = *counts_;
    auto it = std::lower_bound(counts.begin(), counts.end(), port,
                               [](const PortCount& c, std::uint16_t p) { return c.port < p; });
    // Every observation leaving the window was counted coming in.
    if (it == counts.end() || it->port != port) return;
    // A port is erased at zero so that counts_->size() remains the number of different ports.
    if (--it->count == 0) counts.erase(it);
}

}  // namespace corvantide::capture::detectors
