#pragma once

// The firewall on Linux: nftables, in a table of the agent's own ("inet corvantide"). One rule per
// blocked address or network in its output chain, named by the rule's comment; program rules, which
// nftables cannot match by executable, are kept as inert records in a chain no hook reaches, so they
// are listed and removed like the others but never enforced. Loopback traffic is never matched, so a
// block cannot cut the agent off from its own dashboard.
//
// `nft` gets argument vectors only, and its changes as JSON on standard input (`nft -j -f -`), so no
// text of a request is ever read as nftables syntax. Each call of `run` is one nftables transaction; calls
// hold no lock and may run side by side from any number of threads (two that add a rule of the same name
// at once are for the caller to order).

#include <chrono>
#include <string>

#include "platform/firewall_backend.hpp"

namespace corvantide::platform::linux_impl {

inline constexpr std::string_view kNftTable = "corvantide";
inline constexpr std::string_view kNftOutputChain = "output";
inline constexpr std::string_view kNftProgramChain = "program_records";
// nftables keeps at most this many bytes of a rule comment.
inline constexpr std::size_t kNftCommentLimit = 128;

class NftFirewallBackend final : public FirewallBackend {
public:
    struct Options {
        std::string nft_program = "nft";
        std::chrono::milliseconds timeout{30'000};
    };

    explicit NftFirewallBackend(Options options);

    std::vector<FirewallResult> run(std::span<const FirewallCommand> commands) override;
    core::Status check_available() override;
    std::optional<std::string> program_rules_unenforced() const override;

    // `nft` on PATH, else where Debian installs it (services often run without /usr/sbin on PATH).
    static std::string default_program();

private:
    Options options_;
};

}  // namespace corvantide::platform::linux_impl
