#pragma once

// The ports view's listing, apart from its route so that tests give it socket tables of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.hpp"
#include "platform/socket_table.hpp"

namespace corvantide::api::views {

struct PortEntry {
    std::string protocol;  // "TCP" or "UDP"
    std::string state;     // TCP state name, "-" for UDP
    std::string local_addr;
    std::uint16_t local_port = 0;
    std::optional<std::string> remote_addr;
    std::optional<std::uint16_t> remote_port;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> process;
    std::optional<std::string> exe_path;
    std::string family;  // "IPv4" or "IPv6"
};

std::string_view tcp_state_name(std::uint8_t state);

// Every socket with its first owner, sorted: LISTEN, then UDP, then ESTABLISHED, then the other TCP
// states; within a rank by protocol, then local port, listing order kept among equals. A failed
// listing gives an empty list. Blocks.
std::vector<PortEntry> list_ports_blocking(platform::SocketTable& sockets, platform::ProcessList& processes);

}  // namespace corvantide::api::views
