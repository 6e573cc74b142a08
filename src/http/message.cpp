/*
 * Translates between method tokens and the enumeration, finds headers without regard to ASCII
 * case, splits a request target and builds ready-made responses. Requests and responses share one
 * lookup, which returns a view of the stored value, so a caller must not change the headers while
 * it holds the result.
 */
#include "http/message.hpp"

#include <algorithm>
#include <array>

namespace corvantide::http {

namespace {

// Read in both directions. Other has no entry: both searches reach it by finding no match.
constexpr std::array<std::pair<std::string_view, Method>, 7> kMethods{{
    {"GET", Method::Get},
    {"HEAD", Method::Head},
    {"POST", Method::Post},
    {"PUT", Method::Put},
    {"DELETE", Method::Delete},
    {"PATCH", Method::Patch},
    {"OPTIONS", Method::Options},
}};

// Content-Type, then the CORS layer's Vary and allowed origin: room for them at once saves regrowing.
constexpr std::size_t kUsualHeaderCount = 3;

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view method_name(Method method) noexcept {
    for (const auto& [name, m] : kMethods) {
        if (m == method) return name;
    }
    return "OTHER";
}

Method parse_method(std::string_view token) noexcept {
    // Methods are case-sensitive tokens: "get" is not GET.
    for (const auto& [name, m] : kMethods) {
        if (name == token) return m;
    }
    return Method::Other;
}

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

namespace {
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const Header& h) { return header_name_equals(h.name, name); });
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value);
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::string_view Request::path() const {
    // The view matters: substr on the string itself would make a temporary, and the returned view
    // would dangle. "/a?b?c" gives "/a"; with no "?", find gives npos and the whole target is
    // returned.
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    // Without this test npos + 1 would wrap to 0 and give the whole target as the query.
    if (q == std::string_view::npos) return {};
    return t.substr(q + 1);
}

Response Response::text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.reserve(kUsualHeaderCount);
    r.headers.push_back({"Content-Type", std::string(kTextPlain)});
    r.body = std::move(body);
    return r;
}

Response Response::json(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.reserve(kUsualHeaderCount);
    r.headers.push_back({"Content-Type", std::string(kApplicationJson)});
    r.body = std::move(body);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

void Response::set_header(std::string_view name, std::string value) {
    // The new header goes to the end, whatever place the old ones had. `name` is read again after
    // the erasure, so it must not be a view into these headers.
    std::erase_if(headers, [&](const Header& h) { return header_name_equals(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

// Headers of the same name stay, and header() goes on giving the first of them.
void Response::add_header(std::string_view name, std::string value) {
    headers.push_back({std::string(name), std::move(value)});
}

}  // namespace corvantide::http
