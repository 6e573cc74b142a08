/*
 * Serves the decoy list over HTTP: reading it, adding an entry and deleting one. The handlers
 * receive the shared `DecoyStore` taken from the application state, and test it for null before
 * use. An error reported by the store while adding or removing becomes a 500 answer through
 * `save_failed`.
 */
#include <chrono>
#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/action_handlers.hpp"
#include "api/body.hpp"
#include "decoy/decoy_store.hpp"
#include "json/writer.hpp"
#include "models/api_bodies.hpp"
#include "models/decoy.hpp"
#include "core/unicode_space.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

// The list in memory is left as the file still holds it.
Response save_failed(const core::Error& error) { return Response::text(500, "save_decoys: " + error.message()); }

asio::awaitable<Response> list_decoys(std::shared_ptr<decoy::DecoyStore> store, RouteContext&) {
    std::vector<models::Decoy> decoys;
    if (store) decoys = store->list();
    // The elements are already JSON text, so they are joined by hand; an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < decoys.size(); ++i) {
        if (i > 0) out += ',';
        out += models::serialize(decoys[i]);
    }
    out += ']';
    co_return Response::json(200, std::move(out));
}

asio::awaitable<Response> add_decoy(std::shared_ptr<decoy::DecoyStore> store, RouteContext& ctx) {
    auto body = extract_json<models::AddDecoyBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    models::Decoy decoy;
    // The id is generated here and returned in the answer, which gives the client the value to
    // delete by.
    decoy.id = boost::uuids::to_string(boost::uuids::random_generator()());
    decoy.kind = body->kind;
    // Trimmed before storing, so the stored value and the answered one are both free of
    // surrounding whitespace.
    decoy.value = std::string(core::trim_unicode_space(body->value));
    decoy.label = std::move(body->label);
    decoy.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (store) {
        if (auto saved = store->add(decoy); !saved) co_return save_failed(saved.error());
    }
    co_return Response::json(200, models::serialize(decoy));
}

asio::awaitable<Response> delete_decoy(std::shared_ptr<decoy::DecoyStore> store, RouteContext& ctx) {
    std::size_t removed = 0;
    if (store) {
        auto gone = store->remove(ctx.param_text);
        if (!gone) co_return save_failed(gone.error());
        removed = *gone;
    }
    // A count of zero, whether from an id that matched nothing or from the absence of a store,
    // answers 404.
    co_return Response::empty(removed > 0 ? 200 : 404);
}

}  // namespace

std::vector<NamedHandler> deception_handlers() {
    return {
        {"list_decoys", with_handles(&state::AppState::decoys, list_decoys)},
        {"add_decoy", with_handles(&state::AppState::decoys, add_decoy)},
        {"delete_decoy", with_handles(&state::AppState::decoys, delete_decoy)},
    };
}

}  // namespace corvantide::api
