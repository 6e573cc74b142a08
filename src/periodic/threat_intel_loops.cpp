/*
 * Holds two independent endless loops. One reloads the feeds and the VPN list from a single timer,
 * one reload per pass, so the two never overlap. The other fetches feed entries at each interval
 * tick, turns them into rows with a country and a severity text, and writes them one after
 * another. A failed feed reload or row write is logged and the loop carries on.
 */
#include "periodic/threat_intel_loops.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/interval.hpp"
#include "core/log.hpp"
#include "models/enums.hpp"
#include "threat_intel/vpn_intel.hpp"

namespace corvantide::periodic {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent";

// The wait's error goes into `ec` and is dropped, so a cancelled wait resumes the caller like an
// expired one instead of throwing. The refresh loop reads the clock again after each wait in its
// loop and so does not rely on the wake-up being on time.
asio::awaitable<void> sleep_until(asio::steady_timer& timer, std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string severity_text(models::Severity s) {
    switch (s) {
        case models::Severity::Low: return "low";
        case models::Severity::Medium: return "medium";
        case models::Severity::High:
        case models::Severity::Critical: return "high";
    }
    return "medium";
}

}  // namespace

asio::awaitable<void> refresh_threat_intel_loop(std::shared_ptr<threat_intel::ThreatIntel> intel,
                                                RefreshOptions options) {
    using Clock = std::chrono::steady_clock;
    // At least one nanosecond, so that adding the period always moves the due time forward; with
    // zero, the reload would stay due for ever.
    const auto feed_period = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(options.feed_period),
                                                       std::chrono::nanoseconds(1));
    const auto vpn_period = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(options.vpn_period),
                                                      std::chrono::nanoseconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Both timers' first ticks are consumed at once: the first reloads come one period after start.
    const auto start = Clock::now();
    auto next_feed = start + feed_period;
    auto next_vpn = start + vpn_period;
    // Only postpones the first check. The due times count from `start`, so with the defaults the
    // first feed reload comes at 3600 s, not 3610 s.
    co_await sleep_until(timer, Clock::now() + std::chrono::duration_cast<Clock::duration>(options.initial_delay));
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        const auto now = Clock::now();
        const bool feed_due = next_feed <= now;
        const bool vpn_due = next_vpn <= now;
        if (!feed_due && !vpn_due) {
            co_await sleep_until(timer, std::min(next_feed, next_vpn));
            continue;
        }
        // The coin is drawn only when both are due, as at 21600 s with the defaults, where the
        // sixth feed tick meets the first VPN tick. The one not chosen stays due and is taken up
        // on a following pass.
        const bool feed = feed_due && (!vpn_due || (coin() & 1) == 0);
        if (feed) {
            // Moved on from the due time, not from now, so the schedule does not drift and missed
            // ticks are made up one by one: a pass at 7300 s with 3600 s still due leaves 7200 s
            // due as well.
            next_feed += feed_period;
            CVT_INFO(kTarget, "🛡️  Refresh threat intelligence feeds...");
            auto count = co_await intel->refresh_feeds();
            if (count) {
                CVT_INFO(kTarget, "✅ Threat intel: {} IOCs actifs", *count);
            } else {
                CVT_ERROR(kTarget, "❌ Refresh threat intel échoué: {}", count.error().message());
            }
        } else {
            next_vpn += vpn_period;
            CVT_INFO(kTarget, "🛡️  Refresh VPN feeds...");
            co_await intel->vpn()->refresh();
        }
    }
}

db::ThreatIpRow threat_ip_row(const models::IocEntry& entry, const threat_intel::GeoIp& geoip) {
    db::ThreatIpRow row;
    row.ip = entry.ip_or_cidr;
    // Without a "/", find gives npos and the whole text is taken. Only the lookup uses this
    // shortened text; the row keeps the entry with its prefix length.
    const std::string address = entry.ip_or_cidr.substr(0, entry.ip_or_cidr.find('/'));
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    // A zone suffix ("fe80::1%eth0") makes no address of a feed entry.
    if (!ec && address.find('%') == std::string::npos) {
        auto info = geoip.lookup(ip);
        if (info.country_code) row.country_code = *info.country_code;
    }
    if (row.country_code.empty()) row.country_code = "XX";
    row.severity = severity_text(entry.severity);
    row.source = entry.source;
    row.category = std::string(models::to_text(entry.category));
    return row;
}

asio::awaitable<void> upsert_cycle(const threat_intel::GeoIp& geoip, db::Database& db, FeedFetcher& fetch,
                                   std::size_t max_entries) {
    std::vector<models::IocEntry> entries = co_await fetch();
    CVT_INFO(kTarget, "🌍  {} IPs malveillantes récupérées depuis les feeds", entries.size());
    // The log line above counts everything fetched, the cap applies only to the writes: 2500
    // entries with the default limit give 2000 upserts.
    const std::size_t n = std::min(entries.size(), max_entries);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto st = co_await db::upsert_threat_ip(db, threat_ip_row(entries[i], geoip)); !st) {
            CVT_ERROR(kTarget, "Erreur upsert threat_ips pour {} : {}", entries[i].ip_or_cidr, st.error().message());
        }
    }
}

asio::awaitable<void> upsert_threat_ips(std::shared_ptr<threat_intel::GeoIp> geoip, std::shared_ptr<db::Database> db,
                                        FeedFetcher fetch, UpsertOptions options) {
    core::Interval interval(co_await asio::this_coro::executor,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.period));
    for (;;) {
        co_await interval.tick();
        // The cycle takes references; the shared pointers and `fetch` are parameters kept in this
        // coroutine's frame, which outlives each awaited cycle.
        co_await upsert_cycle(*geoip, *db, fetch, options.max_entries);
    }
}

}  // namespace corvantide::periodic
