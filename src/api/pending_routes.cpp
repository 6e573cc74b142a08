#include "api/router.hpp"

namespace corvantide::api {

// Routes whose handlers belong to modules that have not landed yet would each answer 501 naming
// themselves; every route of the table has its handler now.
std::span<const std::string_view> pending_handlers() { return {}; }

}  // namespace corvantide::api
