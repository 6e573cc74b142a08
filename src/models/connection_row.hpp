#pragma once

// One row of `connections`: a finished flow as the connection flush writes it.

#include <cstdint>
#include <string>

namespace corvantide::models {

struct ConnectionRow {
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string process_name;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_recv = 0;
    std::string started_at;
    std::string ended_at;

    friend bool operator==(const ConnectionRow&, const ConnectionRow&) = default;
};

}  // namespace corvantide::models
