#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ip_address.hpp"

namespace corvantide::platform {

// Link-layer types as libpcap numbers them (DLT_*); the capture path analyses Ethernet only.
inline constexpr int kLinkTypeEthernet = 1;

struct CapturedFrame {
    // Valid until the next call of `FrameSource::next`.
    std::span<const std::uint8_t> data;
    // The frame's length on the wire; larger than data.size() when the source cut it.
    std::uint32_t original_length = 0;
    // When the source received the frame.
    std::int64_t ts_sec = 0;
    std::uint32_t ts_usec = 0;
};

struct FrameRead {
    enum class Status : std::uint8_t {
        Frame,    // `frame` holds the next frame
        Timeout,  // nothing arrived in the source's read time-out; read again
        End,      // the end of a file, or the source was interrupted
        Error,    // the source failed; `error` tells why
    };
    Status status = Status::End;
    CapturedFrame frame;
    std::string error;
};

// A source of whole link-layer frames, read one at a time from one thread.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual int link_type() const = 0;
    // Blocks until a frame, a time-out, the end or an error.
    virtual FrameRead next() = 0;
    // Makes a blocked or later `next` answer End. Callable from any thread.
    virtual void interrupt() = 0;
    // Frames the system dropped before this source could read them, since it was opened; 0 for a
    // source that cannot lose any (a file). Called from the reading thread only.
    virtual std::uint64_t kernel_drops() { return 0; }
    // True when nothing arrives while the reader waits (a file): the reader may then make the
    // source wait instead of dropping what it cannot hold.
    virtual bool can_wait() const { return false; }
};

// One capture-capable interface as the interface listing reports it.
struct NetworkInterface {
    static constexpr std::uint32_t kFlagUp = 1;
    static constexpr std::uint32_t kFlagLoopback = 4;

    std::string name;
    std::string description;
    std::uint32_t index = 0;
    std::optional<MacAddress> hardware_address;
    std::vector<IpNetwork> networks;
    std::uint32_t flags = 0;

    bool is_up() const noexcept { return (flags & kFlagUp) != 0; }
    bool is_loopback() const noexcept { return (flags & kFlagLoopback) != 0; }
};

// "[192.168.1.20/24, fe80::1/64]"
std::string networks_text(const std::vector<IpNetwork>& networks);
// "  - eth0 (up=true, loopback=false, ips=[192.168.1.20/24])", one listing line.
std::string interface_listing_line(const NetworkInterface& iface);
// The whole record, for the readiness line: name, description, index, hardware address,
// networks and flags.
std::string interface_record_text(const NetworkInterface& iface);

}  // namespace corvantide::platform
