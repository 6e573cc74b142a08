#pragma once

// Sends whole Ethernet frames out of one interface of the calling thread's network namespace through
// libpcap, at a chosen rate. Needs root.

#include <cstddef>
#include <functional>
#include <string>

#include "support/frames.hpp"

typedef struct pcap pcap_t;

namespace corvantide::test {

class FrameInjector {
public:
    explicit FrameInjector(const std::string& interface);
    ~FrameInjector();
    FrameInjector(const FrameInjector&) = delete;
    FrameInjector& operator=(const FrameInjector&) = delete;

    // Empty when the interface is open for sending; otherwise why not.
    const std::string& failure() const { return failure_; }

    // Sends make(0) ... make(count - 1), `per_second` frames a second (0: as fast as the interface
    // takes them). The number of frames the interface accepted.
    std::size_t send(std::size_t count, std::size_t per_second, const std::function<Frame(std::size_t)>& make);

private:
    pcap_t* handle_ = nullptr;
    std::string failure_;
};

}  // namespace corvantide::test
