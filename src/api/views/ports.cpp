// GET /api/ports: every open TCP and UDP socket of the machine with its owning process, listeners
// first, read on the blocking pool.

#include "api/views/ports.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "core/blocking_pool.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct PortsViews {
    core::BlockingPool* blocking;
    // Factories are kept here rather than opened objects, so that opening the tables takes place
    // inside the blocking job, with fresh ones for each request.
    std::function<std::unique_ptr<platform::SocketTable>()> open_socket_table;
    std::function<std::unique_ptr<platform::ProcessList>()> open_process_list;
};

PortsViews ports_views(const state::AppState& state) {
    return {state.blocking, state.open_socket_table, state.open_process_list};
}

// Sort key for the listing, lowest first. "-" is the state given to UDP sockets, so these land
// between listeners and established connections; TIME_WAIT, SYN_SENT, UNKNOWN and the rest share
// rank 3.
int state_rank(std::string_view state) {
    if (state == "LISTEN") return 0;
    if (state == "-") return 1;
    if (state == "ESTABLISHED") return 2;
    return 3;
}

asio::awaitable<Response> list_ports(PortsViews h, RouteContext&) {
    std::vector<PortEntry> entries;
    // Calling an empty std::function would throw, so both factories are tested along with the
    // pool. If one of the three is missing, entries stays empty and the answer is a regular one
    // with every count at zero.
    if (h.blocking != nullptr && h.open_socket_table && h.open_process_list) {
        // Both factories are copied into the job, which makes it independent of this coroutine's
        // variables. The lambda's return type is deduced, so the normal and the catch path must
        // return exactly the same vector type.
        auto job = [open_sockets = h.open_socket_table, open_processes = h.open_process_list] {
            try {
                const std::unique_ptr<platform::SocketTable> sockets = open_sockets();
                const std::unique_ptr<platform::ProcessList> processes = open_processes();
                return list_ports_blocking(*sockets, *processes);
            } catch (const std::exception&) {
                return std::vector<PortEntry>{};
            }
        };
        entries = co_await h.blocking->run(std::move(job));
    }
    // These two counts need not add up to total, which also covers UDP and the other TCP states: 3
    // listeners, 2 established and 4 UDP sockets give listening 3, established 2, total 9.
    std::int64_t listening = 0;
    std::int64_t established = 0;
    json::Array sockets;
    sockets.reserve(entries.size());
    for (const auto& e : entries) {
        if (e.state == "LISTEN") ++listening;
        if (e.state == "ESTABLISHED") ++established;
        sockets.emplace_back(
            object_of(kv("protocol", json::Value(e.protocol)), kv("state", json::Value(e.state)),
                      kv("local_addr", json::Value(e.local_addr)), kv("local_port", json::Value(e.local_port)),
                      kv("remote_addr", json::value_or_null(e.remote_addr)),
                      kv("remote_port", json::value_or_null(e.remote_port)), kv("pid", json::value_or_null(e.pid)),
                      kv("process", json::value_or_null(e.process)), kv("exe_path", json::value_or_null(e.exe_path)),
                      kv("family", json::Value(e.family))));
    }
    // Read before the array is moved into the answer. The order in which call arguments are
    // evaluated is not fixed, so taking the size inside the call below could see an array already
    // emptied.
    const auto total = static_cast<std::int64_t>(sockets.size());
    co_return json_ok(object_of(kv("established", json::Value(established)), kv("listening", json::Value(listening)),
                                kv("sockets", json::Value(std::move(sockets))), kv("total", json::Value(total))));
}

}  // namespace

// The returned views point at string literals and stay valid for the whole run. The spellings
// "LISTEN" and "ESTABLISHED" are compared as text by state_rank and by the counters in list_ports,
// so a change here must be made there too.
std::string_view tcp_state_name(std::uint8_t state) {
    // The kernel's TCP state numbers (include/net/tcp_states.h).
    switch (state) {
        case 1: return "ESTABLISHED";
        case 2: return "SYN_SENT";
        case 3: return "SYN_RECV";
        case 4: return "FIN_WAIT1";
        case 5: return "FIN_WAIT2";
        case 6: return "TIME_WAIT";
        case 7: return "CLOSED";
        case 8: return "CLOSE_WAIT";
        case 9: return "LAST_ACK";
        case 10: return "LISTEN";
        case 11: return "CLOSING";
        default: return "UNKNOWN";
    }
}

std::vector<PortEntry> list_ports_blocking(platform::SocketTable& sockets, platform::ProcessList& processes) {
    auto rows = sockets.read();
    if (!rows) return {};
    // One reading per owning process: the snapshot of this request.
    std::unordered_map<std::uint32_t, std::optional<platform::ProcessDetails>> snapshot;
    std::vector<PortEntry> out;
    out.reserve(rows->size());
    for (const auto& s : *rows) {
        PortEntry e;
        const bool tcp = s.protocol == platform::SocketProtocol::Tcp;
        e.protocol = tcp ? "TCP" : "UDP";
        // The state number is looked up for TCP rows only; a UDP row gets "-" whatever number its
        // table entry carries.
        e.state = tcp ? std::string(tcp_state_name(s.state)) : std::string("-");
        e.local_addr = s.local_address.text();
        e.local_port = s.local_port;
        // For UDP both remote fields stay unset, which the route turns into JSON nulls.
        if (tcp) {
            e.remote_addr = s.remote_address.text();
            e.remote_port = s.remote_port;
        }
        // A socket can have several owners, for example after a fork, and only the first listed is
        // reported. With no known owner, pid, process and exe_path all stay unset.
        if (!s.pids.empty()) {
            e.pid = s.pids.front();
            auto it = snapshot.find(*e.pid);
            // The outcome is stored even when it holds no details, so a process with 50 sockets is
            // asked for once, not 50 times, also when it cannot be read. In that case the entry
            // keeps its pid but has no process name.
            if (it == snapshot.end()) it = snapshot.emplace(*e.pid, processes.get(*e.pid)).first;
            if (it->second) {
                // Paths and names are the file system's bytes, not necessarily UTF-8.
                e.process = lossy_utf8(it->second->name);
                // An empty path is left unset, so the client sees null instead of an empty string.
                if (!it->second->exe_path.empty()) e.exe_path = lossy_utf8(it->second->exe_path);
            }
        }
        e.family = s.local_address.is_v4() ? "IPv4" : "IPv6";
        out.push_back(std::move(e));
    }
    // The comparison must remain a strict ordering, false for equal entries, or the sort's
    // behaviour is undefined. As an example, TCP LISTEN 8080 comes before UDP 53, which comes
    // before ESTABLISHED 443, since rank outweighs the port number.
    std::stable_sort(out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) {
        const int ra = state_rank(a.state);
        const int rb = state_rank(b.state);
        if (ra != rb) return ra < rb;
        if (a.protocol != b.protocol) return a.protocol < b.protocol;
        return a.local_port < b.local_port;
    });
    return out;
}

std::vector<NamedHandler> ports_handlers() { return {{"list_ports", with_handles(ports_views, list_ports)}}; }

}  // namespace corvantide::api::views
