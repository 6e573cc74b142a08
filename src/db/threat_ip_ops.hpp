#pragma once

// Table `threat_ips`: the known-bad addresses with their countries that the world map draws.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"

namespace corvantide::db {

struct ThreatIpRow {
    std::string ip;  // an address or a network in CIDR form, as the feed gave it
    std::string country_code;
    std::string severity;
    std::string source;
    std::string category;
};

// With `store_threat_intel` off, writes nothing and succeeds. Otherwise inserts the address, or
// overwrites the known row's four columns and last_seen, keeping its id.
boost::asio::awaitable<core::Status> upsert_threat_ip(Database& db, ThreatIpRow row);

}  // namespace corvantide::db
