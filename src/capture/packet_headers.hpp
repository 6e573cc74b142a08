#pragma once

// Zero-copy views over the headers of a captured frame. Every view borrows the caller's bytes and
// checks each length before reading; malformed input yields a named `PacketError`, never a read
// outside the buffer. Views are cheap values: two spans and a few integers.
//
// Two reading modes exist for IPv4, IPv6, TCP and UDP. `Strict` refuses what the RFCs call
// malformed. `Lenient` reads the way the capture path counts traffic: version nibbles are not
// checked, an IPv4 header length below 20 is taken as 20 and a TCP data offset below 5 as 5, a
// header that runs past the segment leaves an empty payload, and the UDP length field is not used.
// Both modes stay inside the buffer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <variant>

#include "platform/address_text.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::capture {

using Bytes = std::span<const std::uint8_t>;

enum class PacketError : std::uint8_t {
    Truncated,        // fewer bytes than the fixed part of the header
    BadVersion,       // IP version nibble not 4 (IPv4) or 6 (IPv6)
    BadHeaderLength,  // IPv4 IHL below 5, or a header longer than the bytes present
    BadTotalLength,   // IPv4 total length smaller than its header
    BadDataOffset,    // TCP data offset below 5, or a header longer than the segment
    BadLength,        // UDP length field below 8 or beyond the segment
};

inline constexpr std::size_t kPacketErrorKinds = 6;

// "truncated header", "bad version", ... for log lines and test names.
std::string_view describe(PacketError error) noexcept;

// How many packets the capture path's reading refused, by reason. Every capture worker counts
// into the same one; a count is written only for a refused packet, so the common case pays nothing.
class PacketErrorCounts {
public:
    void count(PacketError error) noexcept {
        counts_[static_cast<std::size_t>(error)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t of(PacketError error) const noexcept {
        return counts_[static_cast<std::size_t>(error)].load(std::memory_order_relaxed);
    }
    // "truncated header 3, bad length 1": the reasons met, in the enumeration's order; "none" when
    // nothing was refused.
    std::string summary() const;

private:
    std::array<std::atomic<std::uint64_t>, kPacketErrorKinds> counts_{};
};

enum class ParseMode : std::uint8_t { Strict, Lenient };

// A view or the reason there is none. A small stand-in for std::expected, which not every
// compiler that builds this file (the fuzz build uses clang) offers.
template <class T>
class Parsed {
public:
    Parsed(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
    Parsed(PacketError error) : state_(error) {}   // NOLINT
    bool has_value() const noexcept { return std::holds_alternative<T>(state_); }
    explicit operator bool() const noexcept { return has_value(); }
    const T& value() const { return std::get<T>(state_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    PacketError error() const { return std::get<PacketError>(state_); }

private:
    std::variant<T, PacketError> state_;
};

using platform::ipv4_text;
using platform::Ipv4Address;
using platform::ipv6_text;
using platform::Ipv6Address;
using platform::mac_text;
using platform::MacAddress;

inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;
inline constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr std::uint8_t kIpProtoTcp = 6;
inline constexpr std::uint8_t kIpProtoUdp = 17;

// Ethernet II. VLAN tags are not unwrapped: a tagged frame reports EtherType 0x8100 and the
// capture path ignores it, as it ignores every type it does not analyse.
class EthernetView {
public:
    static constexpr std::size_t kHeaderLength = 14;
    static Parsed<EthernetView> parse(Bytes frame) noexcept;

    MacAddress destination() const noexcept;
    MacAddress source() const noexcept;
    std::uint16_t ether_type() const noexcept;
    Bytes payload() const noexcept { return frame_.subspan(kHeaderLength); }

private:
    explicit EthernetView(Bytes frame) : frame_(frame) {}
    Bytes frame_;
};

// ARP over Ethernet and IPv4 (28 bytes). The hardware and protocol types are reported, not
// checked, so the caller decides which frames it examines.
class ArpView {
public:
    static constexpr std::size_t kLength = 28;
    static Parsed<ArpView> parse(Bytes packet) noexcept;

    std::uint16_t hardware_type() const noexcept;
    std::uint16_t protocol_type() const noexcept;
    std::uint8_t hardware_length() const noexcept { return bytes_[4]; }
    std::uint8_t protocol_length() const noexcept { return bytes_[5]; }
    std::uint16_t operation() const noexcept;
    MacAddress sender_mac() const noexcept;
    Ipv4Address sender_ip() const noexcept;
    MacAddress target_mac() const noexcept;
    Ipv4Address target_ip() const noexcept;

private:
    explicit ArpView(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes_;
};

class Ipv4View {
public:
    static constexpr std::size_t kMinHeaderLength = 20;
    // Strict: version 4, IHL >= 5, the header within the bytes, total length >= header. The
    // segment ends at the total length or at the end of the bytes, whichever comes first.
    // Lenient: the header length is max(20, 4 * IHL); the segment runs from there to
    // min(end, header + max(0, total length - 4 * IHL)). Fails only below 20 bytes or when no
    // byte follows the header.
    static Parsed<Ipv4View> parse(Bytes packet, ParseMode mode = ParseMode::Strict) noexcept;

    std::uint8_t version() const noexcept { return bytes_[0] >> 4; }
    std::uint8_t ihl() const noexcept { return bytes_[0] & 0x0F; }
    std::size_t header_length() const noexcept { return header_length_; }
    std::uint16_t total_length() const noexcept;
    std::uint8_t ttl() const noexcept { return bytes_[8]; }
    std::uint8_t protocol() const noexcept { return bytes_[9]; }
    Ipv4Address source() const noexcept;
    Ipv4Address destination() const noexcept;
    // The transport segment, without bytes that pad the frame after the packet.
    Bytes segment() const noexcept { return segment_; }
    // True when the total length promised more bytes than are present.
    bool truncated() const noexcept { return truncated_; }

private:
    Ipv4View(Bytes bytes, std::size_t header_length, Bytes segment, bool truncated)
        : bytes_(bytes), header_length_(header_length), segment_(segment), truncated_(truncated) {}
    Bytes bytes_;
    std::size_t header_length_;
    Bytes segment_;
    bool truncated_;
};

class Ipv6View {
public:
    static constexpr std::size_t kHeaderLength = 40;
    // Strict checks the version nibble; both modes cut the payload at the payload length or at
    // the end of the bytes. Extension headers are not walked: `next_header` is the fixed header's.
    static Parsed<Ipv6View> parse(Bytes packet, ParseMode mode = ParseMode::Strict) noexcept;

    std::uint8_t version() const noexcept { return bytes_[0] >> 4; }
    std::uint16_t payload_length() const noexcept;
    std::uint8_t next_header() const noexcept { return bytes_[6]; }
    std::uint8_t hop_limit() const noexcept { return bytes_[7]; }
    Ipv6Address source() const noexcept;
    Ipv6Address destination() const noexcept;
    Bytes payload() const noexcept { return payload_; }
    bool truncated() const noexcept { return truncated_; }

private:
    Ipv6View(Bytes bytes, Bytes payload, bool truncated) : bytes_(bytes), payload_(payload), truncated_(truncated) {}
    Bytes bytes_;
    Bytes payload_;
    bool truncated_;
};

struct TcpFlags {
    static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                                  kEce = 0x40, kCwr = 0x80;
};

// SYN set and ACK clear, the other bits ignored: the opening of a connection.
constexpr bool is_syn_only(std::uint8_t flags) noexcept {
    return (flags & (TcpFlags::kSyn | TcpFlags::kAck)) == TcpFlags::kSyn;
}

class TcpView {
public:
    static constexpr std::size_t kMinHeaderLength = 20;
    // Strict: data offset >= 5 and the header within the segment. Lenient: an offset below 5 is
    // taken as 5 and a header longer than the segment leaves an empty payload.
    static Parsed<TcpView> parse(Bytes segment, ParseMode mode = ParseMode::Strict) noexcept;

    std::uint16_t source_port() const noexcept;
    std::uint16_t destination_port() const noexcept;
    std::uint32_t sequence() const noexcept;
    std::uint32_t acknowledgement() const noexcept;
    std::uint8_t data_offset() const noexcept { return bytes_[12] >> 4; }
    std::size_t header_length() const noexcept { return header_length_; }
    std::uint8_t flags() const noexcept { return bytes_[13]; }
    bool has(std::uint8_t flag) const noexcept { return (flags() & flag) != 0; }
    bool syn_only() const noexcept { return is_syn_only(flags()); }
    std::uint16_t window() const noexcept;
    Bytes payload() const noexcept { return payload_; }

private:
    TcpView(Bytes bytes, std::size_t header_length, Bytes payload)
        : bytes_(bytes), header_length_(header_length), payload_(payload) {}
    Bytes bytes_;
    std::size_t header_length_;
    Bytes payload_;
};

class UdpView {
public:
    static constexpr std::size_t kHeaderLength = 8;
    // Strict: the length field lies in 8..segment size and cuts the payload. Lenient: the length
    // field is not used; the payload is everything after the header.
    static Parsed<UdpView> parse(Bytes segment, ParseMode mode = ParseMode::Strict) noexcept;

    std::uint16_t source_port() const noexcept;
    std::uint16_t destination_port() const noexcept;
    std::uint16_t length() const noexcept;
    std::uint16_t checksum() const noexcept;
    Bytes payload() const noexcept { return payload_; }

private:
    UdpView(Bytes bytes, Bytes payload) : bytes_(bytes), payload_(payload) {}
    Bytes bytes_;
    Bytes payload_;
};

// One TCP or UDP packet, over IPv4 or IPv6, as the views read it in their lenient mode down to
// the transport payload; no text is written. The capture path has this one reading, made once per
// frame by whoever sees the frame first and handed on with it, and one rule for malformed frames:
// a packet that a view refuses or that carries another protocol is dropped without a word, before
// it is counted (the refusals are counted by reason, when a count is given).
struct TransportReading {
    platform::IpAddress src_address;
    platform::IpAddress dst_address;
    std::uint8_t protocol = 0;  // kIpProtoTcp or kIpProtoUdp
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t tcp_flags = 0;  // TCP only
    Bytes payload;
    // TCP: the payload length + 40 over IPv4, + 60 over IPv6, whatever the real header lengths;
    // UDP: the segment's length, header included.
    std::uint64_t byte_count = 0;

    bool tcp() const noexcept { return protocol == kIpProtoTcp; }
    bool v4() const noexcept { return src_address.is_v4(); }
};

// The bytes from the IPv4 header to the end of the frame.
std::optional<TransportReading> read_ipv4_transport(Bytes packet, PacketErrorCounts* refused = nullptr);
// The bytes from the IPv6 header to the end of the frame. Extension headers are not walked: a
// next header other than TCP or UDP is another protocol.
std::optional<TransportReading> read_ipv6_transport(Bytes packet, PacketErrorCounts* refused = nullptr);

}  // namespace corvantide::capture
