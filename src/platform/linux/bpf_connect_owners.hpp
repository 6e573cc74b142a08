#pragma once

// Connect-time owners from an eBPF program on two BTF-typed tracepoints (a TCP socket's change of
// state, a socket's send), so no tracefs is needed. Loading needs the kernel's BTF
// (/sys/kernel/btf/vmlinux) and the rights to load and attach tracing programs (CAP_BPF with
// CAP_PERFMON, or root).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/connect_owners.hpp"
#include "platform/process_table.hpp"

struct connect_owners_bpf;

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

private:
    BpfConnectOwners(connect_owners_bpf* skeleton, std::shared_ptr<ProcessTable> processes);
    std::string exe_of(std::uint32_t pid, std::uint64_t start_ns);

    connect_owners_bpf* skeleton_;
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
