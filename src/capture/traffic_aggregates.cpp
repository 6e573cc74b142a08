#include "capture/traffic_aggregates.hpp"

#include <cmath>
#include <limits>

#include "models/payload_data_type.hpp"

namespace corvantide::capture {

namespace {

std::uint64_t rate(std::uint64_t delta) {
    const double r = static_cast<double>(delta) / ThroughputMeter::kPeriodSeconds;
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

float entropy_average(const AppTraffic& traffic) noexcept {
    if (traffic.entropy_count == 0) return 0.0F;
    return traffic.entropy_sum / static_cast<float>(traffic.entropy_count);
}

void record_app_traffic(AppTrafficMap& map, const TrafficSample& packet, std::chrono::system_clock::time_point now) {
    const float h = models::payload_entropy(packet.payload);
    // Buffers the capture thread reuses: the key and the address are copied into the map only
    // when they are new to it.
    thread_local std::string key;
    thread_local std::string remote;
    key.assign(packet.process_name);
    remote.assign(packet.remote_addr);
    map.upsert(key, [&](AppTraffic& t) {
        if (t.packets_sent == 0 && t.packets_recv == 0) {  // just created by upsert
            t.process_name = key;
            t.exe_path = packet.exe_path;
            t.pid = packet.pid;
            t.first_seen = now;
        }
        t.bytes_sent += packet.sent_bytes;
        t.bytes_recv += packet.recv_bytes;
        if (packet.sent_bytes != 0)
            ++t.packets_sent;
        else
            ++t.packets_recv;
        // Inserting copies the address only when it is new to the set.
        if (t.unique_dests.size() < kMaxUniqueDests) t.unique_dests.insert(remote);
        t.ports.insert(packet.remote_port);
        t.last_seen = now;
        if (h > 0.0F) {
            if (t.entropy_samples.size() >= kMaxEntropySamples)
                t.entropy_samples.erase(
                    t.entropy_samples.begin(),
                    t.entropy_samples.begin() + static_cast<std::ptrdiff_t>(kMaxEntropySamples / 4));
            t.entropy_samples.push_back(h);
            t.entropy_sum += h;
            ++t.entropy_count;
        }
    });
}

std::optional<ThroughputMeter::Rates> ThroughputMeter::tick(const AppTrafficMap& map) {
    std::uint64_t sent = 0, recv = 0;
    map.for_each([&](const std::string&, const AppTraffic& t) {
        sent += t.bytes_sent;
        recv += t.bytes_recv;
    });
    const std::uint64_t delta_sent = sent > previous_sent_ ? sent - previous_sent_ : 0;
    const std::uint64_t delta_recv = recv > previous_recv_ ? recv - previous_recv_ : 0;
    previous_sent_ = sent;
    previous_recv_ = recv;
    if (first_) {
        first_ = false;
        return std::nullopt;
    }
    return Rates{rate(delta_sent), rate(delta_recv)};
}

}  // namespace corvantide::capture
