/*
 * Spreads captured frames over packet sockets by hashing their IP addresses in a classic BPF
 * program. fanout_program writes the instructions through Assembler, which notes jumps by label
 * and fills in their distances at the end. create_fanout_group starts a group with one socket and
 * installs the program, and join_fanout_group adds sockets by the returned id. hold_frames goes
 * before a socket enters the group and release_frames after the last has joined.
 */
#include "platform/linux/capture_fanout_group.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/capture_fanout.hpp"

#ifndef SOL_PACKET
#define SOL_PACKET 263
#endif

namespace corvantide::platform::linux_impl {

namespace {

// From <linux/if_packet.h>, which cannot be included beside <netpacket/packet.h>.
constexpr int kPacketFanout = 18;
constexpr int kPacketFanoutData = 22;
constexpr std::uint32_t kFanoutCbpf = 6;
constexpr std::uint32_t kFanoutFlagUniqueId = 0x2000;

// Loads relative to the network header: the kernel runs fanout programs before the link header is
// pushed back for received frames, and after it for sent ones, so offsets from the frame's start
// would read different bytes in the two directions.
constexpr std::uint32_t net(std::uint32_t offset) { return static_cast<std::uint32_t>(SKF_NET_OFF) + offset; }

class Assembler {
public:
    std::size_t here() const { return code_.size(); }
    void stmt(std::uint16_t code, std::uint32_t k) { code_.push_back({code, 0, 0, k}); }
    // A conditional jump whose true branch goes to `label`, false to the next instruction.
    void jeq_to(std::uint32_t k, int label) {
        fixups_.push_back({here(), label, true});
        code_.push_back({BPF_JMP | BPF_JEQ | BPF_K, 0, 0, k});
    }
    void jeq_both(std::uint32_t k, int if_equal, int otherwise) {
        fixups_.push_back({here(), if_equal, true});
        fixups_.push_back({here(), otherwise, false});
        code_.push_back({BPF_JMP | BPF_JEQ | BPF_K, 0, 0, k});
    }
    void ja(int label) {
        ja_fixups_.push_back({here(), label, true});
        code_.push_back({BPF_JMP | BPF_JA, 0, 0, 0});
    }
    void bind(int label) {
        if (labels_.size() <= static_cast<std::size_t>(label)) labels_.resize(static_cast<std::size_t>(label) + 1);
        labels_[static_cast<std::size_t>(label)] = here();
    }
    std::vector<FanoutInstruction> finish() {
        for (const auto& f : fixups_) {
            // Distances count from the instruction after the jump: a jump at 1 to a label at 3
            // gets 1. Labels must be bound after their jumps, as classic BPF only goes forward,
            // and jt and jf hold at most 255. With 64 local addresses the longest, from 2 to kZero
            // at 167, is 164.
            const auto offset = static_cast<std::uint8_t>(labels_[static_cast<std::size_t>(f.label)] - f.at - 1);
            (f.true_branch ? code_[f.at].jt : code_[f.at].jf) = offset;
        }
        for (const auto& f : ja_fixups_)
            code_[f.at].k = static_cast<std::uint32_t>(labels_[static_cast<std::size_t>(f.label)] - f.at - 1);
        return std::move(code_);
    }

private:
    struct Fixup {
        std::size_t at;
        int label;
        bool true_branch;
    };
    std::vector<FanoutInstruction> code_;
    std::vector<Fixup> fixups_, ja_fixups_;
    std::vector<std::size_t> labels_;
};

}  // namespace

std::vector<FanoutInstruction> fanout_program(std::span<const std::uint32_t> local_ipv4) {
    enum Label { kIpv4, kIpv6, kDstLocal, kSrcLocal, kHash, kZero };
    Assembler a;
    a.stmt(BPF_LD | BPF_H | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL));
    a.jeq_to(0x0800, kIpv4);
    a.jeq_both(0x86DD, kIpv6, kZero);

    // IPv4: the source when only the destination is local, else the destination.
    a.bind(kIpv4);
    a.stmt(BPF_LD | BPF_W | BPF_ABS, net(16));
    for (const std::uint32_t l : local_ipv4) a.jeq_to(l, kDstLocal);
    a.ja(kHash);
    a.bind(kDstLocal);
    a.stmt(BPF_LD | BPF_W | BPF_ABS, net(12));
    for (const std::uint32_t l : local_ipv4) a.jeq_to(l, kSrcLocal);
    a.ja(kHash);
    a.bind(kSrcLocal);
    a.stmt(BPF_LD | BPF_W | BPF_ABS, net(16));
    a.ja(kHash);

    // IPv6: both addresses folded into one word.
    a.bind(kIpv6);
    a.stmt(BPF_LD | BPF_W | BPF_ABS, net(8));
    // XOR ignores order, so swapping source (bytes 8 to 23) and destination (24 to 39) gives the
    // same word and both directions reach one member.
    for (std::uint32_t at = 12; at < 40; at += 4) {
        a.stmt(BPF_MISC | BPF_TAX, 0);
        a.stmt(BPF_LD | BPF_W | BPF_ABS, net(at));
        a.stmt(BPF_ALU | BPF_XOR | BPF_X, 0);
    }

    // fanout_mix
    a.bind(kHash);
    // Folds the high half into the low one: 0xC0A80001 becomes 0xC0A8C0A9. The kernel takes the
    // result modulo the number of members.
    a.stmt(BPF_MISC | BPF_TAX, 0);
    a.stmt(BPF_ALU | BPF_RSH | BPF_K, 16);
    a.stmt(BPF_ALU | BPF_XOR | BPF_X, 0);
    a.stmt(BPF_ALU | BPF_MUL | BPF_K, 0x045d9f3bU);
    a.stmt(BPF_MISC | BPF_TAX, 0);
    a.stmt(BPF_ALU | BPF_RSH | BPF_K, 16);
    a.stmt(BPF_ALU | BPF_XOR | BPF_X, 0);
    a.stmt(BPF_RET | BPF_A, 0);

    a.bind(kZero);
    a.stmt(BPF_RET | BPF_K, 0);
    return a.finish();
}

core::Result<std::uint16_t> create_fanout_group(int fd, std::span<const std::uint32_t> local_ipv4) {
    if (local_ipv4.size() > kFanoutMostLocalAddresses)
        return core::fail(
            fmt::format("PACKET_FANOUT: {} local addresses, at most {}", local_ipv4.size(), kFanoutMostLocalAddresses));
    // The id stays 0, since the unique flag has the kernel pick a free one; the word is
    // 0x20060000.
    const std::uint32_t request = (kFanoutCbpf | kFanoutFlagUniqueId) << 16;
    if (::setsockopt(fd, SOL_PACKET, kPacketFanout, &request, sizeof request) != 0)
        return core::fail(fmt::format("PACKET_FANOUT: {}", std::strerror(errno)));
    std::uint32_t joined = 0;
    socklen_t size = sizeof joined;
    if (::getsockopt(fd, SOL_PACKET, kPacketFanout, &joined, &size) != 0)
        return core::fail(fmt::format("PACKET_FANOUT (id): {}", std::strerror(errno)));

    std::vector<FanoutInstruction> program = fanout_program(local_ipv4);
    std::vector<sock_filter> filter(program.size());
    for (std::size_t i = 0; i < program.size(); ++i)
        filter[i] = sock_filter{program[i].code, program[i].jt, program[i].jf, program[i].k};
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    // The program belongs to the group, so the socket must join first and later members need not
    // send it again.
    if (::setsockopt(fd, SOL_PACKET, kPacketFanoutData, &prog, sizeof prog) != 0)
        return core::fail(fmt::format("PACKET_FANOUT_DATA: {}", std::strerror(errno)));
    return static_cast<std::uint16_t>(joined & 0xffff);
}

core::Status hold_frames(int fd) {
    // A filter returns the number of bytes to keep, so 0 drops the frame.
    sock_filter none{BPF_RET | BPF_K, 0, 0, 0};
    sock_fprog prog{1, &none};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
        return core::fail(fmt::format("SO_ATTACH_FILTER: {}", std::strerror(errno)));
    return {};
}

core::Status release_frames(int fd) {
    // Detaching ignores the value, but the kernel refuses an option shorter than an int.
    int unused = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0)
        return core::fail(fmt::format("SO_DETACH_FILTER: {}", std::strerror(errno)));
    return {};
}

core::Status join_fanout_group(int fd, std::uint16_t group) {
    // The unique flag is left out because it would ask for a new group; for group 5 the word is
    // 0x00060005.
    const std::uint32_t request = kFanoutCbpf << 16 | group;
    if (::setsockopt(fd, SOL_PACKET, kPacketFanout, &request, sizeof request) != 0)
        return core::fail(fmt::format("PACKET_FANOUT {}: {}", group, std::strerror(errno)));
    return {};
}

}  // namespace corvantide::platform::linux_impl
