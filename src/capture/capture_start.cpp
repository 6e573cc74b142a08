/*
 * Turns platform handles and a settings text into a running capture. The start-up coroutine lists
 * the interfaces, chooses one, derives the local addresses from it, spawns the statistics task,
 * then awaits either the caller's runner or the capture service. The context and the platform
 * handles are moved along this path, so whatever the log lines and the statistics task need is
 * read before the move. The worker count is parsed separately and reaches the coroutine through
 * the platform structure.
 */
#include "capture/capture_start.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "capture/capture_service.hpp"
#include "capture/interface_choice.hpp"
#include "core/log.hpp"
#include "platform/connect_owners.hpp"

namespace corvantide::capture {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvantide_agent::capture";
}

std::string owner_path_line(const CapturePlatform& os) {
    if (os.connect_owners) {
        // The protocols whose every port taken and given back the kernel tells.
        const bool tcp = os.connect_owners->tells_ports(platform::SocketProtocol::Tcp);
        const bool udp = os.connect_owners->tells_ports(platform::SocketProtocol::Udp);
        const std::string told = tcp && udp ? " et ports suivis (TCP, UDP)"
                                 : tcp      ? " et ports suivis (TCP)"
                                 : udp      ? " et ports suivis (UDP)"
                                            : "";
        return "🔎 Propriétaires des connexions: enregistrements eBPF à la connexion" + told +
               ", puis tables des sockets";
    }
    // Without recorded owners the line carries the reason given in `connect_owners_off`, or a
    // general one when that is empty.
    return "🔎 Propriétaires des connexions: tables des sockets seules (" +
           (os.connect_owners_off.empty() ? std::string("eBPF absent") : os.connect_owners_off) + ")";
}

CaptureWorkersSetting capture_workers_setting(const std::optional<std::string>& text, unsigned cores) {
    CaptureWorkersSetting out;
    // The default is in place before the text is looked at, so both early returns carry it. A core
    // count of 0 gives 1 worker, 2 gives 2, and 16 gives 4.
    out.workers = std::clamp<std::size_t>(cores, 1, kDefaultMostCaptureWorkers);
    if (!text) return out;
    std::size_t value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be consumed: "4x" stops before `last` and is refused, as are an empty
    // text, "-1", "0" and "17". `out.workers` then still holds the default.
    if (ec != std::errc() || end != last || value < 1 || value > kMostCaptureWorkers) {
        out.refused = fmt::format("CORVANTIDE_CAPTURE_WORKERS={:?}: a whole number from 1 to {} is expected", *text,
                                  kMostCaptureWorkers);
        return out;
    }
    out.workers = value;
    return out;
}

asio::awaitable<core::Status> start_capture(core::BlockingPool& pool, CaptureContext ctx, CapturePlatform os,
                                            StartCaptureOptions options) {
    CVT_INFO(kTarget, "📡 Démarrage capture réseau...");
    // The listing is synchronous on purpose: it is short, and nothing of the capture can start before it.
    const std::vector<platform::NetworkInterface> interfaces = os.list_interfaces();
    CVT_INFO(kTarget, "Interfaces disponibles: {}", interfaces.size());
    for (const auto& iface : interfaces) CVT_INFO(kTarget, "{}", platform::interface_listing_line(iface));

    const std::optional<std::size_t> chosen = choose_capture_interface(interfaces);
    // Leaving here comes before the statistics task is spawned, so a failed start leaves nothing
    // running.
    if (!chosen) co_return core::fail(kNoInterfaceError);
    const platform::NetworkInterface& iface = interfaces[*chosen];
    CVT_INFO(kTarget, "🔌 Interface capturée: {}", iface.name);

    auto local = std::make_shared<const LocalAddrs>(local_addresses(iface));
    CVT_INFO(kTarget, "📍 IPs locales détectées: {}", addresses_text(*local));

    const auto executor = co_await asio::this_coro::executor;
    // The counters must exist before `ctx` is moved: the statistics task and the capture then
    // share one object, and losses counted by one are seen by the other.
    if (!ctx.capture_counters) ctx.capture_counters = std::make_shared<CaptureCounters>();
    CaptureStatsOptions stats;
    stats.counters = ctx.capture_counters;
    // Detached, so the task is not awaited here; it gets its own handles because `ctx` is moved
    // away below.
    asio::co_spawn(executor, capture_stats_task(ctx.app_traffic, ctx.events, std::move(stats)), asio::detached);
    CVT_INFO(kTarget, "{}", owner_path_line(os));
    // Ready means frames are being taken: logged once the capture thread has its source open (with
    // several workers, once the fanout group is whole), so traffic sent after the line is analysed.
    auto ready = [record = platform::interface_record_text(iface)] {
        CVT_INFO(kTarget, "✅ Capture prête sur interface {}", record);
    };

    if (options.run) {
        // A supplied runner has no ready callback, so the line is logged just before it starts.
        ready();
        co_await options.run(iface, std::move(ctx), std::move(local));
    } else {
        RunCaptureOptions run_options;
        run_options.ready = std::move(ready);
        // The name is copied into the callback, which therefore does not depend on `iface`.
        run_options.open = [open_live = std::move(os.open_live), name = iface.name] { return open_live(name); };
        if (os.capture_workers > 1 && os.open_live_workers) {
            std::vector<std::uint32_t> local_ipv4;
            for (const auto& address : *local)
                if (address.is_v4())
                    local_ipv4.push_back(std::uint32_t{address.bytes[0]} << 24 | std::uint32_t{address.bytes[1]} << 16 |
                                         std::uint32_t{address.bytes[2]} << 8 | address.bytes[3]);
            run_options.workers = os.capture_workers;
            run_options.open_workers = [open = std::move(os.open_live_workers), name = iface.name,
                                        local_ipv4 = std::move(local_ipv4)](std::size_t n) {
                return open(name, n, local_ipv4);
            };
        }
        run_options.sockets = std::move(os.sockets);
        run_options.processes = std::move(os.processes);
        run_options.connect_owners = std::move(os.connect_owners);
        run_options.process_table = std::move(os.process_table);
        co_await run_capture(pool, std::move(ctx), std::move(local), std::move(run_options));
    }
    co_return core::Status{};
}

}  // namespace corvantide::capture
