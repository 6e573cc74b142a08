/*
 * Saves the packets held in the capture ring to a file and serves saved files by name. A dump
 * reports the bare file name beside the full path, and that name is what the download route
 * accepts. Downloads read the file on the blocking pool when there is one.
 */
#include <string>

#include "api/action_handlers.hpp"
#include "api/query.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/blocking_pool.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct PcapRoutes {
    // May be null; both handlers test it before use.
    std::shared_ptr<capture::PcapRing> pcap;
    // Not owned, and may be null; the pool must outlive the requests that use it.
    core::BlockingPool* blocking;
};

PcapRoutes pcap_routes(const state::AppState& state) { return {state.pcap, state.blocking}; }

constexpr std::string_view kPrefix = "corvantide_";
constexpr std::string_view kSuffix = ".pcap";

// Keeps a requested name inside the dump directory: "corvantide_manual.pcap" passes, while
// "corvantide_/x.pcap" fails because a slash is not among the kept characters. The check must come
// before any path is built from the name.
bool is_dump_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (char c : name) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (!kept) return false;
    }
    return true;
}

asio::awaitable<Response> dump_pcap(PcapRoutes h, RouteContext& ctx) {
    const QueryMap query = read_query_map(ctx.request.query());
    std::string tag = "manual";
    if (auto it = query.find("context"); it != query.end()) tag = capture::pcap_tag_text(it->second);
    std::optional<std::string> path;
    // No ring and a save that yields no path end in the same answer, a 200 with `ok` false.
    if (h.pcap) path = h.pcap->save_to_file(tag);
    json::ObjectBuilder b;
    if (!path) {
        b.field_str("error", "No packets in buffer");
        b.field_bool("ok", false);
        co_return json_answer(std::move(b).finish());
    }
    const auto slash = path->rfind('/');
    // "/var/dumps/corvantide_a.pcap" becomes "corvantide_a.pcap"; a path without a slash is
    // already the name.
    b.field_str("filename", slash == std::string::npos ? *path : path->substr(slash + 1));
    b.field_bool("ok", true);
    b.field_u64("packets", h.pcap->count());
    b.field_str("path", *path);
    co_return json_answer(std::move(b).finish());
}

asio::awaitable<Response> download_pcap(PcapRoutes h, RouteContext& ctx) {
    if (!is_dump_name(ctx.param_text)) co_return Response::text(400, "Invalid PCAP filename");
    const std::string dir = h.pcap ? h.pcap->dump_dir() : std::string();
    capture::DumpRead read;
    if (h.blocking != nullptr) {
        // The job holds its own copies of the directory and name, so it refers to nothing in this
        // coroutine while running elsewhere.
        auto job = [dir, name = ctx.param_text] { return capture::read_dump_file(dir, name); };
        read = co_await h.blocking->run(std::move(job));
    } else {
        // Without a pool the read happens in place and holds up the calling thread until it is
        // done.
        read = capture::read_dump_file(dir, ctx.param_text);
    }
    switch (read.status) {
        case capture::DumpRead::Status::NotFound: co_return Response::text(404, "PCAP file not found");
        case capture::DumpRead::Status::ReadError: co_return Response::text(500, "Read error: " + read.error);
        case capture::DumpRead::Status::Ok: break;
    }
    Response r = Response::empty(200);
    // The file's bytes are moved into the body, not copied.
    r.body = std::move(read.bytes);
    co_return r;
}

}  // namespace

std::vector<NamedHandler> pcap_handlers() {
    return {
        {"dump_pcap", with_handles(pcap_routes, dump_pcap)},
        {"download_pcap", with_handles(pcap_routes, download_pcap)},
    };
}

}  // namespace corvantide::api
