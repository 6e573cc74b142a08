#pragma once

// Connect-time owners from an eBPF program on BTF-typed tracepoints (a TCP socket's change of
// state, a socket's send, a packet queued to a device), so no tracefs is needed. Loading needs the
// kernel's BTF (/sys/kernel/btf/vmlinux) and the rights to load and attach tracing programs
// (CAP_BPF with CAP_PERFMON, or root).
//
// Port events: TCP ports from the tracepoints alone. No tracepoint sees a UDP socket's bind or
// release, so UDP ports are told only where the program's socket hooks attach to the root of the
// cgroup v2 tree as well (the tree mounted here, else one mounted for the moment of opening it);
// elsewhere UDP ports are not told.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/connect_owners.hpp"
#include "platform/process_table.hpp"

struct connect_owners_bpf;
struct ring_buffer;
struct bpf_link;

namespace corvantide::platform::linux_impl {

class BpfConnectOwners final : public ConnectOwners {
public:
    // Loaded and attached, or why not (the kernel's refusal in words). `processes` reads the
    // recorded processes' executables; none: /proc.
    static core::Result<std::unique_ptr<BpfConnectOwners>> open(std::shared_ptr<ProcessTable> processes = {});
    ~BpfConnectOwners() override;
    BpfConnectOwners(const BpfConnectOwners&) = delete;
    BpfConnectOwners& operator=(const BpfConnectOwners&) = delete;

    // One reader at a time.
    core::Result<std::vector<ConnectOwnerRecord>> read(std::chrono::steady_clock::duration max_age) override;
    bool tells_ports(SocketProtocol protocol) const override {
        return protocol == SocketProtocol::Tcp || udp_hooks_.size() == 3;
    }
    std::uint64_t take_port_events(std::vector<PortEvent>& out) override;
    bool port_events_waiting() const override;
    // Why UDP ports are not told; empty when they are.
    const std::string& udp_ports_off() const noexcept { return udp_off_; }

private:
    BpfConnectOwners(connect_owners_bpf* skeleton, std::shared_ptr<ProcessTable> processes);
    std::string exe_of(std::uint32_t pid, std::uint64_t start_ns);

    void attach_socket_hooks();

    connect_owners_bpf* skeleton_;
    ring_buffer* ring_ = nullptr;
    std::vector<PortEvent>* taking_ = nullptr;
    void* positions_ = nullptr;
    std::size_t positions_size_ = 0;
    const unsigned long* consumer_pos_ = nullptr;
    const unsigned long* producer_pos_ = nullptr;
    std::atomic<std::uint64_t> lost_taken_{0};
    std::vector<bpf_link*> udp_hooks_;
    std::string udp_off_;
    std::shared_ptr<ProcessTable> processes_;
    std::uint64_t ns_per_tick_;
    struct KnownExe {
        std::uint64_t start_ns = 0;
        std::string path;  // empty: the process was gone when first read
        bool in_last_read = false;
    };
    // Executables by pid, read once per process; kept for the processes of the last read.
    std::unordered_map<std::uint32_t, KnownExe> exe_cache_;
    std::vector<std::uint8_t> keys_, values_;
};

}  // namespace corvantide::platform::linux_impl
