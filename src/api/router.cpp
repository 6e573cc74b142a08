#include "api/router.hpp"

#include <map>
#include <set>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "core/error.hpp"

namespace corvantide::api {

// One path segment's place in the tree. Parameters at the same position share a single child
// whatever their names, and routes holds one entry per registered method, empty where a node is
// just a prefix of longer paths. The transparent std::less<> lets literals be searched by
// string_view without building a string.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::vector<Route> routes;
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying or moving the unique_ptr needs the complete Node, which the
// header merely declares. A moved-from router has no root, so add and match must not be called on
// it until it is assigned again.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Room for every registered path's segments without touching the heap on the request path.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Splits "/a/b" into {"a", "b"}; a trailing "/" gives a last empty segment, which no route has.
Segments segments_of(std::string_view path) {
    // The segments are views into the given path and live no longer than it. The result is never
    // empty: both "" and "/" give one empty segment.
    Segments out;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

// Creates missing nodes along the path and appends the route to the last one. Repeats are not
// checked: if a method and path are registered twice, match returns the earlier one.
void Router::add(const RouteRow& row, Handler handler) {
    Node* node = root_.get();
    for (auto segment : segments_of(row.path)) {
        if (segment.starts_with(':')) {
            if (!node->param) node->param = std::make_unique<Node>();
            node = node->param.get();
        } else {
            auto it = node->literals.find(segment);
            if (it == node->literals.end()) {
                it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
            }
            node = it->second.get();
        }
    }
    node->routes.push_back(Route{row, std::move(handler)});
    ++count_;
}

std::size_t Router::size() const { return count_; }

// Walks the tree first and compares methods afterwards, on the one node found.
// "/api/incidents/7/alerts" has no literal "7", so it takes the parameter branch and yields
// raw_param "7". "/api/incidents/correlate/alerts" tries the literal "correlate", finds nothing
// below it and falls back to the parameter.
Router::Match Router::match(Method method, std::string_view path) const {
    const auto segments = segments_of(path);
    const Node* found = nullptr;
    std::string_view param;

    // Literal segments win over a parameter; a literal branch that leads nowhere gives way to it.
    auto walk = [&](auto& self, const Node* node, std::size_t i, std::string_view p) -> bool {
        if (i == segments.size()) {
            // A bare prefix such as "/api/threats/lookup" has a node but no routes, so it counts
            // as no path and not as a wrong method.
            if (node->routes.empty()) return false;
            found = node;
            param = p;
            return true;
        }
        const auto seg = segments[i];
        if (auto it = node->literals.find(seg); it != node->literals.end()) {
            if (self(self, it->second.get(), i + 1, p)) return true;
        }
        // An empty segment can't fill a parameter, so "/api/rdns/" finds no path. The new value is
        // passed down as an argument, so a failed branch leaves nothing behind.
        if (node->param && !seg.empty()) {
            if (self(self, node->param.get(), i + 1, seg)) return true;
        }
        return false;
    };
    Match m;
    if (!walk(walk, root_.get(), 0, {})) return m;

    const Method wanted = method == Method::Head ? Method::Get : method;
    for (const auto& route : found->routes) {
        if (route.row.method == wanted) {
            m.kind = Match::Kind::Found;
            // Points into the node's vector, which a later add may reallocate; routes must all be
            // registered before matching starts.
            m.route = &route;
            m.raw_param = param;
            return m;
        }
    }
    m.kind = Match::Kind::MethodNotAllowed;
    for (const auto& route : found->routes) {
        if (!m.allow.empty()) m.allow += ',';
        m.allow += method_name(route.row.method);
        // HEAD is served by the GET route, so it is advertised beside it although no row registers
        // it.
        if (route.row.method == Method::Get) m.allow += ",HEAD";
    }
    return m;
}

Response pending_answer(const RouteRow& row) {
    return Response::text(
        501, fmt::format("Not implemented yet: {} {} ({})", method_name(row.method), row.path, row.handler));
}

Router build_router() {
    Router router;
    std::map<std::string_view, Handler> built;
    // The map keeps views of the names while the vector that carried them is gone after the loop,
    // so the names must refer to longer-lived text such as literals.
    for (auto& h : built_handlers()) built.emplace(h.name, std::move(h.handler));
    // pending_handlers is called twice, so both calls must return a span over the same array for
    // the two iterators to form a range.
    const std::set<std::string_view> pending(pending_handlers().begin(), pending_handlers().end());

    for (const auto& row : route_table()) {
        // Built handlers are looked up first, so a name found in both lists gets its real handler.
        // The handler is copied, which lets several rows share one name.
        if (auto it = built.find(row.handler); it != built.end()) {
            router.add(row, it->second);
        } else if (pending.contains(row.handler)) {
            // The row is captured by value, but a coroutine lambda's captures live in the lambda
            // object and not in the coroutine frame. The router holds that object, so it must
            // outlive any answer still being awaited.
            router.add(row, without_handles([row](RouteContext&) -> boost::asio::awaitable<Response> {
                           co_return pending_answer(row);
                       }));
        } else {
            core::unrecoverable("route table", fmt::format("no handler for {}", row.handler));
        }
    }
    return router;
}

}  // namespace corvantide::api
