// GET /api/rdns/:ip: the host name the system resolver gives for an address, looked up on the
// blocking pool.

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "api/views/support.hpp"
#include "core/blocking_pool.hpp"
#include "core/env.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// The name for the address; none when the text is no address or the resolver has no name for it.
std::optional<std::string> reverse_lookup(const std::string& text) {
    auto ip = parse_ip(text);
    if (!ip) return std::nullopt;
    // sockaddr_storage is large and aligned enough for either address family, so one buffer serves
    // both branches, and length records how much of it getnameinfo may read.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ip->is_v4()) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // to_bytes gives the address in network byte order, which is also how sin_addr stores it,
        // so the bytes are copied with no swapping. The port stays zero because only the host is
        // asked for.
        const auto bytes = ip->to_v4().to_bytes();
        std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
        std::memcpy(&storage, &sa, sizeof sa);
        length = sizeof sa;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        const auto bytes = ip->to_v6().to_bytes();
        std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
        std::memcpy(&storage, &sa, sizeof sa);
        length = sizeof sa;
    }
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    // NI_NAMEREQD makes the call fail when no name exists; without it the numeric address would
    // come back as text and pass for a host name. NI_NUMERICSERV spares a service lookup for the
    // zero port.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host.data(), host.size(), service.data(),
                      service.size(), NI_NAMEREQD | NI_NUMERICSERV) != 0) {
        return std::nullopt;
    }
    std::string name(host.data());
    // Host names come from outside and may hold arbitrary bytes, while this one goes into a JSON
    // answer. A name that is not valid UTF-8 therefore counts as no name.
    if (!core::is_valid_utf8(name)) return std::nullopt;
    return name;
}

using LookupOutcome = std::variant<std::optional<std::string>, std::string>;  // name, or the task's failure

asio::awaitable<Response> reverse_dns(core::BlockingPool* blocking, RouteContext& ctx) {
    // Starting on the failure alternative means that a null pool skips the lookup and falls into
    // the same 500 branch as a lookup that threw.
    LookupOutcome outcome = std::string("no blocking pool");
    if (blocking != nullptr) {
        // The job owns a copy of the address text, so it shares nothing with the request's context
        // while it runs on the pool. Exceptions become the string alternative here instead of
        // leaving the job.
        auto job = [text = ctx.param_text]() -> LookupOutcome {
            try {
                return reverse_lookup(text);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        };
        outcome = co_await blocking->run(std::move(job));
    }
    if (auto* failure = std::get_if<std::string>(&outcome)) {
        co_return Response::text(500, fmt::format("lookup task: {}", *failure));
    }
    // Past the failure check the variant must hold the optional. An address without a name is
    // still a normal answer, with hostname null and resolved false.
    const auto& name = std::get<std::optional<std::string>>(outcome);
    co_return json_ok(object_of(kv("hostname", json::value_or_null(name)), kv("ip", json::Value(ctx.param_text)),
                                kv("resolved", json::Value(name.has_value()))));
}

}  // namespace

std::vector<NamedHandler> names_handlers() {
    return {{"reverse_dns", with_handles(&state::AppState::blocking, reverse_dns)}};
}

}  // namespace corvantide::api::views
