#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/capture_context.hpp"
#include "capture/direction.hpp"
#include "core/error.hpp"
#include "platform/frame_source.hpp"

namespace corvantide::core {
class BlockingPool;
}
namespace corvantide::platform {
class SocketTable;
class ProcessList;
class ConnectOwners;
class ProcessTable;
}  // namespace corvantide::platform

namespace corvantide::capture {

inline constexpr const char* kNoInterfaceError = "Aucune interface réseau trouvée (vérifiez que Npcap est installé)";

// What capture needs from the operating system. Start-up supplies the implementations, so that
// capture itself names none and tests hand in files and fakes.
struct CapturePlatform {
    // The interfaces that can be captured on.
    std::function<std::vector<platform::NetworkInterface>()> list_interfaces;
    // Live, promiscuous capture on the interface of that name.
    std::function<core::Result<std::unique_ptr<platform::FrameSource>>(const std::string&)> open_live;
    std::shared_ptr<platform::SocketTable> sockets;
    std::shared_ptr<platform::ProcessList> processes;
    // Owners recorded as processes connect and send, consulted before the socket tables; none:
    // the tables alone, for the reason `connect_owners_off` gives.
    std::shared_ptr<platform::ConnectOwners> connect_owners;
    std::string connect_owners_off;
    // Per-process reads for owners the process monitor has not met yet.
    std::shared_ptr<platform::ProcessTable> process_table;
    // Capture workers; with more than one, `open_live_workers` opens one live source per worker on
    // the interface, the frames spread over them by remote host as the local IPv4 addresses (host
    // order) decide. Without it, or when it fails, one worker reads `open_live`.
    std::size_t capture_workers = 1;
    std::function<core::Result<std::vector<std::unique_ptr<platform::FrameSource>>>(const std::string&, std::size_t,
                                                                                    const std::vector<std::uint32_t>&)>
        open_live_workers;
};

// The most capture workers the default takes, however many cores there are.
inline constexpr std::size_t kDefaultMostCaptureWorkers = 4;
// The most a setting may ask for.
inline constexpr std::size_t kMostCaptureWorkers = 16;

struct CaptureWorkersSetting {
    std::size_t workers = 1;
    // Why the value given was not taken; empty when it was, or when none was given.
    std::string refused;
};

// The number of capture workers from the setting's text (CORVANTIDE_CAPTURE_WORKERS): a whole
// number from 1 to kMostCaptureWorkers; unset, or a text that is not one, gives the default: one
// per core, at most kDefaultMostCaptureWorkers.
CaptureWorkersSetting capture_workers_setting(const std::optional<std::string>& text, unsigned cores);

// The line that says which way owners are found.
std::string owner_path_line(const CapturePlatform& os);

struct StartCaptureOptions {
    using Runner = std::function<boost::asio::awaitable<void>(platform::NetworkInterface, CaptureContext,
                                                              std::shared_ptr<const LocalAddrs>)>;
    // Empty: the capture service on the blocking pool.
    Runner run;
};

// The capture member of the service join: lists and logs the interfaces, chooses one, derives the
// local addresses from it, starts the 5-s statistics task, then runs the capture for good. Ends with
// an error only when no interface can be watched; the rest of the agent goes on without capture.
boost::asio::awaitable<core::Status> start_capture(core::BlockingPool& pool, CaptureContext ctx, CapturePlatform os,
                                                   StartCaptureOptions options = {});

}  // namespace corvantide::capture
