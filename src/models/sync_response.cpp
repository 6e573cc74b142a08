/*
 * Reads the sync server's reply from JSON: read_sync_response starts the parse, and the two
 * read_value overloads name the members of the reply and of each alert in it.
 */
#include "models/sync_response.hpp"

#include "json/record.hpp"

namespace corvantide::models {

core::Status read_value(json::Reader& r, CommunityAlert& v) {
    using C = CommunityAlert;
    // Only app_name may be absent, for an alert tied to no application; a missing client count is
    // an error, not 0.
    return json::read_record(r, "CommunityAlert", v, json::required("severity", &C::severity),
                             json::required("message", &C::message), json::optional("app_name", &C::app_name),
                             json::required("seen_by_n_clients", &C::seen_by_n_clients));
}

core::Status read_value(json::Reader& r, SyncResponse& v) {
    using S = SyncResponse;
    // Both lists are required, so a server with nothing to send must still send empty arrays.
    return json::read_record(r, "SyncResponse", v, json::required("updated_signatures", &S::updated_signatures),
                             json::required("community_alerts", &S::community_alerts));
}

core::Result<SyncResponse> read_sync_response(std::string_view body) { return json::from_json<SyncResponse>(body); }

}  // namespace corvantide::models
