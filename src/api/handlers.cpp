#include "api/router.hpp"
#include "api/websocket.hpp"

namespace corvantide::api {

std::vector<NamedHandler> built_handlers() {
    return {
        {"ws_handler", websocket::ws_handler},
    };
}

}  // namespace corvantide::api
