#pragma once

// One hop of a traced route, as the runner builds it and as the cache stores it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "json/value.hpp"

namespace corvantide::models {

struct TracerouteHop {
    std::int32_t hop_index = 0;
    std::optional<std::string> hop_ip;
    std::optional<double> rtt_ms;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> country_code;
    std::optional<std::string> city;
    std::optional<std::string> asn;
    std::optional<std::string> asn_org;

    friend bool operator==(const TracerouteHop&, const TracerouteHop&) = default;
};

// An array with one object per hop in list order; each object's keys come out in byte order and an
// absent value (or a number that is not finite) is null.
json::Value traceroute_hops_to_json(std::span<const TracerouteHop> hops);

}  // namespace corvantide::models
