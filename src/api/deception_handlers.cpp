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

asio::awaitable<Response> list_decoys(RouteContext& ctx) {
    std::vector<models::Decoy> decoys;
    if (ctx.state.decoys) decoys = ctx.state.decoys->list();
    std::string out = "[";
    for (std::size_t i = 0; i < decoys.size(); ++i) {
        if (i > 0) out += ',';
        out += models::serialize(decoys[i]);
    }
    out += ']';
    co_return Response::json(200, std::move(out));
}

asio::awaitable<Response> add_decoy(RouteContext& ctx) {
    auto body = extract_json<models::AddDecoyBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    models::Decoy decoy;
    decoy.id = boost::uuids::to_string(boost::uuids::random_generator()());
    decoy.kind = body->kind;
    decoy.value = std::string(core::trim_unicode_space(body->value));
    decoy.label = std::move(body->label);
    decoy.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (ctx.state.decoys) {
        if (auto saved = ctx.state.decoys->add(decoy); !saved) co_return save_failed(saved.error());
    }
    co_return Response::json(200, models::serialize(decoy));
}

asio::awaitable<Response> delete_decoy(RouteContext& ctx) {
    std::size_t removed = 0;
    if (ctx.state.decoys) {
        auto gone = ctx.state.decoys->remove(ctx.param_text);
        if (!gone) co_return save_failed(gone.error());
        removed = *gone;
    }
    co_return Response::empty(removed > 0 ? 200 : 404);
}

}  // namespace

std::vector<NamedHandler> deception_handlers() {
    return {
        {"list_decoys", list_decoys},
        {"add_decoy", add_decoy},
        {"delete_decoy", delete_decoy},
    };
}

}  // namespace corvantide::api
