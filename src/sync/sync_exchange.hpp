#pragma once

// One exchange with the sync server: the profiles of the applications seen often enough go out,
// refined signatures and community alerts come back.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "models/sync_profile.hpp"
#include "models/sync_response.hpp"

namespace corvantide::core {
class BlockingPool;
}
namespace corvantide::db {
class Database;
}
namespace corvantide::signature {
class SignatureStore;
}

namespace corvantide::sync {

class SyncClient;

inline constexpr std::string_view kAgentVersion = "0.1.0";
// A longer reply is a failed exchange: nothing the server may send needs more.
inline constexpr std::size_t kMaxReplyBytes = 8U * 1024U * 1024U;
// Server signatures resting on more samples than this are also folded into the local one.
inline constexpr std::uint32_t kFoldAboveSamples = 100;

// The compact request body: client id, agent version and the profiles in order.
std::string sync_request_body(std::string_view client_id, std::span<const models::SyncProfile> profiles);

// The agent's data goes only to an https server, or over plain http to this machine itself.
core::Status check_sync_base_url(std::string_view base_url);

// One exchange; the number of signatures the reply carried. Nothing is stored from a reply that does
// not read whole.
boost::asio::awaitable<core::Result<std::size_t>> sync_with_server(const SyncClient& client,
                                                                   signature::SignatureStore& signatures,
                                                                   db::Database& db, core::BlockingPool& pool);

// One exchange whose outcome nobody waits for (the API's "sync now"): the task holds the handles it
// needs, so it may outlive the request that started it. The pool must outlive it.
boost::asio::awaitable<void> sync_once(std::shared_ptr<SyncClient> client,
                                       std::shared_ptr<signature::SignatureStore> signatures,
                                       std::shared_ptr<db::Database> db, core::BlockingPool* pool);

// What the exchange does with a reply that read: folds and stores the signatures, stores (when the
// switch is on) the community alerts and marks the applications of critical ones.
boost::asio::awaitable<std::size_t> apply_sync_response(models::SyncResponse response,
                                                        signature::SignatureStore& signatures, db::Database& db);

}  // namespace corvantide::sync
