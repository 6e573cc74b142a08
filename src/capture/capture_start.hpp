#pragma once

#include <functional>
#include <memory>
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
};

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
