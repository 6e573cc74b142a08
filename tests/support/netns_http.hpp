#pragma once

// One HTTP request to the agent's API at 127.0.0.1:7878 inside another network namespace, from a thread
// that enters it (needs root).

#include <chrono>
#include <optional>
#include <string>

namespace corvantide::test {

struct HttpReply {
    int status = 0;
    std::string body;
};

// `netns` is a namespace file: "/var/run/netns/<name>" or "/proc/<pid>/ns/net". Connection attempts are
// repeated until the agent listens or `limit` passes; the answer must come within `limit` too. Nothing
// when either did not happen or the namespace cannot be entered.
std::optional<HttpReply> http_in_netns(const std::string& netns, const std::string& method, const std::string& target,
                                       std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace corvantide::test
