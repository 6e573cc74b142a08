#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "main/startup.hpp"

namespace asio = boost::asio;
using namespace corvantide;

int main() {
    // The database, the decoy file and packet dumps are the owner's alone.
    ::umask(077);

    std::optional<core::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        core::unrecoverable("Failed building the Runtime", e.what());
    }

    // The main thread drives start-up and the service join on a context of its own.
    asio::io_context main_context(1);
    std::optional<core::Status> result;
    asio::co_spawn(main_context, main::async_main(*runtime),
                   [&](std::exception_ptr fault, core::Status status) {
                       if (fault) {
                           try {
                               std::rethrow_exception(fault);
                           } catch (const std::exception& e) {
                               core::unrecoverable("start-up fault", e.what());
                           } catch (...) {
                               core::unrecoverable("start-up fault", "unknown");
                           }
                       }
                       result = std::move(status);
                       main_context.stop();
                   });
    main_context.run();
    runtime->shutdown();

    if (result && !result->has_value()) {
        std::string report = result->error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return 0;
}
