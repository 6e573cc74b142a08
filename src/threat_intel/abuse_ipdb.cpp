/*
 * Looks up and reports IP addresses at AbuseIPDB while keeping the number of requests low. A check
 * passes through the result cache, the list of recent failures and the map of requests in flight,
 * and only the caller that registers a new flight goes on to fetch_check. That caller records the
 * outcome, removes the flight and then wakes the waiters, in this order, so that latecomers find
 * either the flight or its outcome. Reports have their own map of times, which blocks a repeat
 * within 24 h. All ages come from the injected clock now_.
 */
#include "threat_intel/abuse_ipdb.hpp"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "json/value.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator as mismatched in long coroutines (a false
// positive: the frame's operator new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel::abuse_ipdb";
// 4 MiB, the limit for check and report answers; get() allows 64 MiB for its larger downloads.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// Refuses control characters other than tab, because a CR or LF would end the header line early.
// The loop variable is unsigned so that bytes from 0x80 up pass; as signed char they would be
// negative and fall under the 0x20 test.
bool header_safe(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    }
    return true;
}

// A missing member, a JSON null and a value of another type all give none, so an optional field
// never fails the whole answer.
std::optional<std::string> text_member(const json::Value& data, std::string_view key) {
    const json::Value* v = data.find(key);
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    return *v->as_string();
}

std::uint64_t count_member(const json::Value& data, std::string_view key) {
    const json::Value* v = data.find(key);
    // The kind is tested first, which makes the dereference below valid; anything but an unsigned
    // integer counts as 0.
    if (v == nullptr || v->kind() != json::Value::Kind::Unsigned) return 0;
    return *v->as_u64();
}

// "abuseConfidenceScore" as a non-negative JSON integer, narrowed to 8 bits.
std::optional<std::uint8_t> score_of(const json::Value& root) {
    if (root.as_object() == nullptr) return std::nullopt;
    const json::Value* data = root.find("data");
    if (data == nullptr || data->as_object() == nullptr) return std::nullopt;
    const json::Value* score = data->find("abuseConfidenceScore");
    if (score == nullptr || score->kind() != json::Value::Kind::Unsigned) return std::nullopt;
    return static_cast<std::uint8_t>(*score->as_u64() & 0xFF);
}

}  // namespace

// One request in flight and the callers waiting for its answer; waiters resume on their own executors.
struct AbuseIpDbClient::InFlight {
    std::mutex mutex;
    bool done = false;
    std::optional<AbuseIpDbCheck> result;
    std::vector<std::move_only_function<void()>> waiters;

    // Called once by the caller that owns the flight. The waiters are swapped out under the lock
    // and run after it is released, so no resume handler runs while the mutex is held.
    void finish(std::optional<AbuseIpDbCheck> answer) {
        std::vector<std::move_only_function<void()>> ready;
        {
            std::lock_guard lock(mutex);
            done = true;
            result = std::move(answer);
            ready.swap(waiters);
        }
        for (auto& w : ready) w();
    }

    // Suspends until finish() has run, or resumes at once if it already has. The waiting caller
    // must hold its shared_ptr to the flight throughout, since the map entry is erased before the
    // waiters wake.
    boost::asio::awaitable<std::optional<AbuseIpDbCheck>> wait() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this](auto handler) {
                auto resume = [handler = std::move(handler)]() mutable {
                    // The executor is read before the handler is moved into post(); afterwards the
                    // handler would be empty.
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, std::move(handler));
                };
                // Testing done and adding the waiter under one lock prevents a lost wake-up:
                // finish() either sees this waiter in the list or has already set done.
                std::unique_lock lock(mutex);
                if (done) {
                    lock.unlock();
                    resume();
                } else {
                    waiters.emplace_back(std::move(resume));
                }
            },
            boost::asio::use_awaitable);
        std::lock_guard lock(mutex);
        // Returns a copy, as several waiters may read the same result.
        co_return result;
    }
};

AbuseIpDbClient::AbuseIpDbClient(core::BlockingPool& pool, std::optional<std::string> api_key, std::string base_url,
                                 core::SteadyNow now, std::size_t cache_bound)
    : pool_(pool),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      now_(std::move(now)),
      cache_bound_(cache_bound) {
    // These headers are copied into every request of the client, so an addition here reaches
    // check, report and get alike.
    headers_.emplace_back("Accept", "application/json");
    // A key with control characters cannot travel in a header; it is left out rather than mangled.
    if (api_key_ && header_safe(*api_key_)) headers_.emplace_back("Key", *api_key_);
}

// A time stamp at or after the current time gives zero rather than a negative age, so such an
// entry counts as fresh.
AbuseIpDbClient::Clock::duration AbuseIpDbClient::age(Clock::time_point at) const {
    const auto now = now_();
    return now > at ? now - at : Clock::duration::zero();
}

std::optional<std::uint8_t> AbuseIpDbClient::cached_score(std::string_view ip) const {
    std::optional<std::uint8_t> score;
    cache_.read(std::string(ip), [&](const Cached& c) {
        // Expired entries are passed over, not removed; removal is left to prune_cache. An age of
        // exactly 24 h is still a hit.
        if (age(c.at) <= kCacheLife) score = c.check.abuse_confidence_score;
    });
    return score;
}

// Drops expired entries first and evicts live ones only if the cache is still above its bound.
// With a bound of 5000 and 5003 live entries, three are evicted.
void AbuseIpDbClient::prune_cache() {
    const std::size_t removed = cache_.retain([&](const std::string&, const Cached& c) {
        return std::chrono::floor<std::chrono::seconds>(age(c.at)) < kCacheLife;
    });
    if (removed > 0) CVT_DEBUG(kTarget, "AbuseIPDB cache pruned {} expired entries", removed);
    while (cache_.size() > cache_bound_) {
        std::optional<std::string> victim;
        cache_.for_each([&](const std::string& key, const Cached&) {
            // Keeps the first key visited, so the victim is arbitrary and not the oldest entry.
            // The key is copied because it is used after the walk has ended.
            if (!victim) victim = key;
        });
        if (!victim) break;
        cache_.erase(*victim);  // every map lock was released before this
    }
}

boost::asio::awaitable<std::optional<AbuseIpDbCheck>> AbuseIpDbClient::check(std::string ip) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(ip, ec);
    // Text that is not an IP address stops here, before it can become a key in any map or part of
    // a URL. The maps use the address as written, so "::1" and "0:0:0:0:0:0:0:1" are separate
    // entries.
    if (ec) co_return std::nullopt;

    if (auto hit = cached_check(ip)) {
        CVT_DEBUG(kTarget, "AbuseIPDB cache hit for {}", ip);
        co_return hit;
    }
    if (recently_failed(ip)) {
        CVT_DEBUG(kTarget, "AbuseIPDB check of {} failed less than 5 min ago, not sent again", ip);
        co_return std::nullopt;
    }

    auto flight = std::make_shared<InFlight>();
    // The insertion decides who sends: the caller that succeeds makes the request, the others wait
    // for its flight.
    if (!in_flight_.insert_if_absent(ip, flight)) {
        std::shared_ptr<InFlight> leader;
        in_flight_.read(ip, [&](const std::shared_ptr<InFlight>& f) { leader = f; });
        // The request ended between the two looks: its answer is in the cache or the failure list.
        if (!leader) co_return cached_check(ip);
        co_return co_await leader->wait();
    }
    std::optional<AbuseIpDbCheck> answer;
    try {
        answer = co_await fetch_check(ip);
    } catch (...) {
        // The flight must be removed and finished on an exception too; otherwise its waiters would
        // stay suspended and later checks of this address would join a dead flight. No failure is
        // remembered on this path.
        in_flight_.erase(ip);
        flight->finish(std::nullopt);
        throw;
    }
    // Recorded before the flight is erased, so a caller arriving just after finds the failure and
    // does not send again. A success was already cached by fetch_check.
    if (!answer) remember_failure(ip);
    in_flight_.erase(ip);
    flight->finish(answer);
    co_return answer;
}

std::optional<AbuseIpDbCheck> AbuseIpDbClient::cached_check(const std::string& ip) const {
    std::optional<AbuseIpDbCheck> hit;
    cache_.read(ip, [&](const Cached& c) {
        if (age(c.at) <= kCacheLife) hit = c.check;
    });
    return hit;
}

bool AbuseIpDbClient::recently_failed(const std::string& ip) {
    bool recent = false;
    // A check that failed 299 s ago is still held back; at 300 s it may be sent again.
    failed_.read(ip, [&](const Clock::time_point& at) { recent = age(at) < kFailureLife; });
    return recent;
}

void AbuseIpDbClient::remember_failure(const std::string& ip) {
    // The sweep runs only above the size bound and removes only failures that no longer hold a
    // check back.
    if (failed_.size() > cache_bound_) {
        failed_.retain([&](const std::string&, const Clock::time_point& at) { return age(at) < kFailureLife; });
    }
    failed_.insert(ip, now_());
}

// Makes the request for check() and gives none on every failure, which check() then remembers. The
// ip reference points into the frame of check(), which stays alive while it awaits this call.
boost::asio::awaitable<std::optional<AbuseIpDbCheck>> AbuseIpDbClient::fetch_check(const std::string& ip) {
    if (cache_.size() > cache_bound_) prune_cache();

    platform::HttpRequest request{
        .url = fmt::format("{}/check?ipAddress={}&maxAgeInDays=90", base_url_, platform::form_urlencode(ip)),
        .headers = headers_,
        .timeout = kTimeout,
        .max_body_bytes = kMaxAnswerBytes};
    auto response = co_await platform::http_send_async(pool_, std::move(request));
    if (!response) {
        CVT_WARN(kTarget, "AbuseIPDB check request failed for {}: {}", ip, response.error().message());
        co_return std::nullopt;
    }
    if (response->status == 429) {
        CVT_WARN(kTarget, "AbuseIPDB rate-limited (429) for check {}", ip);
        co_return std::nullopt;
    }
    if (response->status < 200 || response->status > 299) {
        CVT_WARN(kTarget, "AbuseIPDB check HTTP {} for {}", platform::http_status_text(response->status), ip);
        co_return std::nullopt;
    }
    auto root = json::parse(response->body);
    if (!root) {
        CVT_WARN(kTarget, "AbuseIPDB check JSON parse failed: {}", root.error().message());
        co_return std::nullopt;
    }
    const auto score = score_of(*root);
    if (!score) co_return std::nullopt;
    // score_of has already proved that "data" exists and is an object, so the pointer is not null.
    const json::Value& data = *root->find("data");

    AbuseIpDbCheck result;
    result.ip = ip;
    result.abuse_confidence_score = *score;
    result.country_code = text_member(data, "countryCode");
    result.usage_type = text_member(data, "usageType");
    result.isp = text_member(data, "isp");
    result.domain = text_member(data, "domain");
    const json::Value* tor = data.find("isTor");
    // Only a JSON true sets the flag; a missing, null or non-boolean member reads as false.
    result.is_tor = tor != nullptr && tor->as_bool() != nullptr && *tor->as_bool();
    result.total_reports = count_member(data, "totalReports");
    result.num_distinct_users = count_member(data, "numDistinctUsers");
    result.last_reported_at = text_member(data, "lastReportedAt");

    // Cached before check() erases the flight, which is what its fallback to cached_check relies
    // on.
    cache_.insert(ip, Cached{result, now_()});
    CVT_INFO(kTarget, "AbuseIPDB: {} score={}% reports={}", ip, result.abuse_confidence_score, result.total_reports);
    co_return result;
}

boost::asio::awaitable<core::Result<std::uint8_t>> AbuseIpDbClient::report(std::string ip,
                                                                           std::vector<std::uint16_t> categories,
                                                                           std::string comment) {
    if (!api_key_) co_return core::fail("AbuseIPDB API key not configured");

    std::optional<Clock::time_point> last;
    reported_.read(ip, [&](const Clock::time_point& at) { last = at; });
    // Refused locally, before any request is built.
    if (last && age(*last) <= kCacheLife) {
        co_return core::fail(fmt::format("AbuseIPDB: {} already reported in the last 24 h", ip));
    }

    std::string joined;
    // Joins the categories with commas and no trailing one: {18, 22} becomes "18,22", and an empty
    // list an empty string.
    for (std::size_t i = 0; i < categories.size(); ++i) {
        if (i > 0) joined += ',';
        joined += std::to_string(categories[i]);
    }
    platform::HttpRequest request{
        .method = "POST",
        .url = fmt::format("{}/report", base_url_),
        .headers = headers_,
        .body = fmt::format("ip={}&categories={}&comment={}", platform::form_urlencode(ip),
                            platform::form_urlencode(joined), platform::form_urlencode(comment)),
        .timeout = kTimeout,
        .max_body_bytes = kMaxAnswerBytes};
    // Added to this request's own copy, so headers_ stays free of it for the GET requests.
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto response = co_await platform::http_send_async(pool_, std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status == 429) co_return core::fail("AbuseIPDB rate-limited (429)");
    if (response->status < 200 || response->status > 299) {
        co_return core::fail(fmt::format("AbuseIPDB report HTTP error: {}", response->body));
    }
    auto root = json::parse(response->body);
    if (!root) co_return std::unexpected(root.error());

    if (reported_.size() > cache_bound_) {
        reported_.retain([&](const std::string&, const Clock::time_point& at) { return age(at) <= kCacheLife; });
    }
    // Noted only after a 2xx answer that parsed, so a report refused with 429 can be repeated
    // without waiting 24 h.
    reported_.insert(ip, now_());
    // An accepted report whose answer has no usable score returns 0 and not an error.
    co_return score_of(*root).value_or(0);
}

// Joins the path to the base as it stands, so the caller supplies the leading "/" and any
// escaping. The status is not examined: a 404 arrives as a normal response, and only a failed
// transfer is an error.
boost::asio::awaitable<core::Result<platform::HttpResponse>> AbuseIpDbClient::get(std::string path_and_query) {
    platform::HttpRequest request{
        .url = base_url_ + path_and_query, .headers = headers_, .timeout = kTimeout, .max_body_bytes = 64u << 20};
    co_return co_await platform::http_send_async(pool_, std::move(request));
}

}  // namespace corvantide::threat_intel
