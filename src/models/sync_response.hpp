#pragma once

// The sync server's answer to one exchange: the signatures it sends back and the alerts that
// other clients share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "models/app_signature.hpp"

namespace corvantide::models {

struct CommunityAlert {
    std::string severity;  // free text, as the server sent it
    std::string message;
    std::optional<std::string> app_name;
    std::uint32_t seen_by_n_clients = 0;

    friend bool operator==(const CommunityAlert&, const CommunityAlert&) = default;
};

struct SyncResponse {
    std::vector<AppSignature> updated_signatures;
    std::vector<CommunityAlert> community_alerts;

    friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

core::Status read_value(json::Reader& r, CommunityAlert& out);
core::Status read_value(json::Reader& r, SyncResponse& out);

// A reply body: one document, then only whitespace. Strings must be valid UTF-8.
core::Result<SyncResponse> read_sync_response(std::string_view body);

}  // namespace corvantide::models
