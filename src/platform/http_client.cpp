/*
 * Sends HTTP requests through libcurl, blocking until the response is held in memory or a limit,
 * time-out or transport failure ends the transfer. Each call sets up its own easy handle, and
 * libcurl's header and body callbacks fill one Transfer on that call's stack, which is then moved
 * into the response. A status such as 404 is a result, not an error. Failures after a response
 * line has arrived carry a message prefix, which is how callers tell them from failures to send.
 * Gzip decoding and form encoding are separate helpers that the sending path does not call.
 */
#include "platform/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <sys/socket.h>

#include "core/blocking_pool.hpp"

namespace corvantide::platform {
namespace {

// The flag is set as the socket is created, because a later fcntl would leave a moment in which
// another thread could start a child that inherits the descriptor.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void global_init() {
    // Requests may start on several pool threads at once; call_once makes the later ones wait
    // until the first has finished libcurl's process-wide set-up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for a negative char, which bytes above
               // 0x7F become where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The end is trimmed of CR and LF too, since libcurl hands over header lines with their line
    // ending still on.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Shared between http_send and the two callbacks through libcurl's user pointers, so it must stay
// in place until curl_easy_perform returns.
struct Transfer {
    std::size_t max_body = 0;
    bool oversized = false;
    std::string body;
    HttpHeaders headers;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the body never grows past the limit while reaching it exactly is
    // fine: with a limit of 10 and 8 bytes held, 2 more are kept and 3 end the transfer.
    if (t->body.size() + n > t->max_body) {
        t->oversized = true;
        return 0;  // makes libcurl abort the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (100) or redirected response's headers are not the final ones.
        t->headers.clear();
        return n;
    }
    // Splits at the first colon, so a value may hold colons itself. The blank line that ends the
    // headers has none and is passed over. Repeated names stay as separate entries in arrival
    // order.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Any count other than n would make libcurl abort the transfer, so skipped lines are reported
    // as consumed too.
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Set this before the transfer starts; it affects only sockets the handle opens afterwards.
void open_sockets_close_on_exec(void* curl_easy) {
    curl_easy_setopt(static_cast<CURL*>(curl_easy), CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
}

// The prefix must stay at the very start of the message: an error rewrapped with text in front is
// no longer recognised.
bool is_body_error(const core::Error& error) noexcept { return error.message().starts_with(kBodyErrorPrefix); }

// Names match without regard to case and the first match wins. The view points into this
// response's headers, so it is valid only while they are unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

core::Result<HttpResponse> http_send(const HttpRequest& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return core::fail("HTTP client could not be created");
    CURL* c = curl.get();

    Transfer transfer;
    transfer.max_body = request.max_body_bytes;

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        // An empty value needs libcurl's semicolon form: "X-Empty;" sends the header with nothing
        // after the colon, whereas "X-Empty:" would tell libcurl to leave the header out.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        // On failure the list built so far is untouched and still owned by header_list, which
        // frees it on return.
        if (next == nullptr) return core::fail("HTTP client could not build its headers");
        // Append returns the list's head, which from the second header on is the pointer already
        // owned. Without the release, reset would free the very list it is about to keep.
        header_list.release();
        header_list.reset(next);
    }

    open_sockets_close_on_exec(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets have their own protocol list; this one keeps a redirect from leading to
    // another scheme.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Refuses a response whose declared length is too large before its body is read; on_body
    // enforces the same limit when no length is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Certificate and host checks stay at libcurl's defaults (on).
    if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    // libcurl keeps only the pointer, so header_list has to outlive the transfer.
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // POSTFIELDS already makes the request a POST; for other methods this replaces just the
        // method word, so a PUT sends its body the same way.
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // With an explicit size the body may contain zero bytes, as libcurl does not measure it
        // with strlen. The data is not copied, so the request must stay alive until the transfer
        // ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Checked ahead of the general failure, because an abort from on_body comes back as a plain
    // write error that would hide the real reason.
    if (transfer.oversized || rc == CURLE_FILESIZE_EXCEEDED) {
        return core::fail(fmt::format("{}response body exceeds {} bytes", kBodyErrorPrefix, request.max_body_bytes));
    }
    if (rc != CURLE_OK) {
        const char* detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        // A non-zero status means a response line was received, so the failure is labelled as a
        // body error; with none, it is reported as a failure to send.
        if (status != 0) return core::fail(fmt::format("{}{}", kBodyErrorPrefix, detail));
        return core::fail(fmt::format("error sending request for url ({}): {}", request.url, detail));
    }

    HttpResponse response;
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

// Runs the blocking http_send on the pool while the awaiting coroutine is suspended. The request
// is taken by value so that the coroutine owns it, but the pool is only referenced and must
// outlive the call.
boost::asio::awaitable<core::Result<HttpResponse>> http_send_async(core::BlockingPool& pool, HttpRequest request) {
    // The request stays in this frame until the job is done, so the job only borrows it: with g++ 12,
    // jobs whose captures need destructors were destroyed twice on their way through the pool.
    const HttpRequest* borrowed = &request;
    co_return co_await pool.run([borrowed]() { return http_send(*borrowed); });
}

// Answers an empty view for a code not listed, which http_status_text turns into a placeholder:
// 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string http_status_text(int status) {
    const auto phrase = http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Inflates through a 64 KiB buffer until zlib reports the end of the stream, so empty or cut-off
// input is an error rather than a short result. Once initialised, the decoder must be released
// with inflateEnd on each way out.
core::Result<std::string> gunzip(std::string_view compressed, std::size_t max_output) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only; raw deflate or
    // zlib-wrapped data fails as corrupt.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return core::fail("gzip: decoder could not be initialised");
    std::string out;
    char buffer[1 << 16];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string why = rc == Z_BUF_ERROR ? "truncated gzip data"
                                                      : (zs.msg != nullptr ? zs.msg : "corrupt gzip data");
            inflateEnd(&zs);
            return core::fail(fmt::format("gzip: {}", why));
        }
        const std::size_t produced = sizeof buffer - zs.avail_out;
        // Checked per buffer before appending, so a small input that expands enormously is stopped
        // after at most one buffer beyond the limit.
        if (out.size() + produced > max_output) {
            inflateEnd(&zs);
            return core::fail(fmt::format("gzip: decompressed data exceeds {} bytes", max_output));
        }
        out.append(buffer, produced);
        // Input used up with room left in the buffer means the stream was cut short. A full buffer
        // proves nothing, as zlib may still hold output, so the loop goes round again; if nothing
        // was pending, inflate then answers Z_BUF_ERROR.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return core::fail("gzip: truncated gzip data");
        }
    }
    inflateEnd(&zs);
    return out;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b/é" gives
// "a+b%2F%C3%A9". A literal plus becomes %2B and so stays distinct from an encoded space.
std::string form_urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '*') {
            out.push_back(static_cast<char>(ch));
        } else if (ch == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High half first: "/" is 0x2F, giving digits 2 and F. The unsigned loop variable
            // keeps both indexes within 0 to 15.
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 0xF]);
        }
    }
    return out;
}

}  // namespace corvantide::platform
