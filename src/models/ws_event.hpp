#pragma once

#include <string>

namespace corvantide::models {

// Placeholder for the live event; its variants and JSON forms come with the live feed.
struct WsEvent {
    std::string type;
    std::string data_json;
};

}  // namespace corvantide::models
