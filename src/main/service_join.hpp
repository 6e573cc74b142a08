#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::main {

// One long-running member of the service join.
struct ServiceMember {
    std::string name;
    std::function<boost::asio::awaitable<core::Status>()> run;
};

// Runs every member side by side on the caller's executor and completes only when all have ended,
// giving their results in member order. A member that ends leaves the others running; one that ends
// with an error writes one ERROR line naming it. Members start in a rotating order: each join starts
// its first member one position after where the previous join started.
boost::asio::awaitable<std::vector<core::Status>> run_services(std::vector<ServiceMember> members);

}  // namespace corvantide::main
