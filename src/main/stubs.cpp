#include "main/stubs.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"

namespace asio = boost::asio;

namespace corvantide::main {

namespace {
constexpr std::string_view kTarget = "corvantide_agent";
}  // namespace

periodic::SyncExchange sync_exchange(std::shared_ptr<sync::SyncClient>, std::shared_ptr<signature::SignatureStore>,
                                     std::shared_ptr<db::Database>) {
    CVT_WARN(kTarget, "⚠️ Sync exchange not available yet: every sync attempt will fail");
    return []() -> asio::awaitable<core::Result<std::size_t>> {
        co_return core::fail("sync exchange not available yet");
    };
}

}  // namespace corvantide::main
