#include "support/frame_injector.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvantide::test {

FrameInjector::FrameInjector(const std::string& interface) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    handle_ = pcap_create(interface.c_str(), errbuf);
    if (handle_ == nullptr) {
        failure_ = errbuf;
        return;
    }
    // Only sent through: nothing needs capturing, so the kernel ring stays as small as allowed.
    pcap_set_snaplen(handle_, 64);
    pcap_set_buffer_size(handle_, 1 << 16);
    if (pcap_activate(handle_) < 0) {
        failure_ = pcap_geterr(handle_);
        pcap_close(handle_);
        handle_ = nullptr;
        return;
    }
    pcap_setdirection(handle_, PCAP_D_OUT);
}

FrameInjector::~FrameInjector() {
    if (handle_ != nullptr) pcap_close(handle_);
}

std::size_t FrameInjector::send(std::size_t count, std::size_t per_second,
                                const std::function<Frame(std::size_t)>& make) {
    if (handle_ == nullptr) return 0;
    using Clock = std::chrono::steady_clock;
    // Paced by the millisecond: a burst of per_second / 1000 frames, then the wait for the next slot.
    const std::size_t per_slot = per_second == 0 ? count : std::max<std::size_t>(1, per_second / 1000);
    const auto slot = per_second == 0 ? Clock::duration::zero()
                                      : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            static_cast<double>(per_slot) / static_cast<double>(per_second)));
    auto next = Clock::now();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count;) {
        for (std::size_t k = 0; k < per_slot && i < count; ++k, ++i) {
            const Frame f = make(i);
            // A full transmit queue refuses a frame for a moment; it is offered again.
            for (int attempt = 0; attempt < 100; ++attempt) {
                if (pcap_inject(handle_, f.data(), f.size()) == static_cast<int>(f.size())) {
                    ++sent;
                    break;
                }
                std::this_thread::yield();
            }
        }
        if (per_second != 0) {
            // The rate asked for is what is being sent, not a wait for anything.
            next += slot;
            std::this_thread::sleep_until(next);
        }
    }
    return sent;
}

}  // namespace corvantide::test
