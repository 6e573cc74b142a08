#pragma once

// What start-up calls but whose work belongs to a later issue. Each keeps the signature start-up
// calls and logs one WARN line when it is set up, so that a missing feature is visible rather than
// silent; work that lands removes its entry here. Still owed: the exchange with the sync server
// (the sync loop that schedules it runs).

#include <memory>

#include "db/database.hpp"
#include "periodic/sync_loop.hpp"
#include "signature/signature_store.hpp"
#include "sync/sync_client.hpp"

namespace corvantide::main {

// Every exchange fails with a reason saying it is not built yet, so the sync loop reports each attempt.
periodic::SyncExchange sync_exchange(std::shared_ptr<sync::SyncClient>, std::shared_ptr<signature::SignatureStore>,
                                     std::shared_ptr<db::Database>);

}  // namespace corvantide::main
