/*
 * Sends the local application profiles to the sync server as one JSON POST and applies the
 * signatures and alerts that come back. sync_once wraps sync_with_server, which checks the server
 * address, builds the body, sends it and reads the whole reply before apply_sync_response touches
 * the signature store or the database. An error at any of those steps ends the exchange with
 * nothing applied. Once applying has begun, a failed database write is ignored and the loop goes
 * on.
 */
#include "sync/sync_exchange.hpp"

#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/time_text.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/signature_ops.hpp"
#include "json/writer.hpp"
#include "platform/http_client.hpp"
#include "signature/signature_store.hpp"
#include "sync/sync_client.hpp"

namespace corvantide::sync {

namespace asio = boost::asio;

namespace {

// Writes one profile as an object inside the list element it is given. The nested port list has to
// be ended before the object that contains it.
void write_profile(json::Writer& w, const models::SyncProfile& p) {
    json::ObjectWriter o(w);
    o.field_str("app_name", p.app_name);
    o.field_str("app_hash", p.app_hash);
    o.field_str("os", p.os);
    o.field_u32("sample_count", p.sample_count);
    o.field_f32("confidence", p.confidence);
    o.field_f32("risk_score", p.risk_score);
    o.field_f32("payload_entropy_avg", p.payload_entropy_avg);
    o.field_f32("upload_download_ratio", p.upload_download_ratio);
    o.field_f64("avg_bytes_per_session", p.avg_bytes_per_session);
    o.field_str("dominant_data_type", p.dominant_data_type);
    o.field_str("burst_pattern", p.burst_pattern);
    auto ports = o.list("typical_ports");
    for (std::uint16_t port : p.typical_ports) ports.element().u64(port);
    ports.end();
    o.end();
}

bool is_loopback_host(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: return url.encoded_host() == "localhost";
        default: return false;
    }
}

}  // namespace

std::string sync_request_body(std::string_view client_id, std::span<const models::SyncProfile> profiles) {
    auto w = json::Writer::compact();
    json::ObjectWriter o(w);
    o.field_str("client_id", client_id);
    o.field_str("agent_version", kAgentVersion);
    auto list = o.list("signatures");
    for (const auto& p : profiles) write_profile(list.element(), p);
    // The list is closed before the object, and both before take() hands out the finished text.
    // With no profiles, "signatures" is still written, as an empty list.
    list.end();
    o.end();
    return w.take();
}

// Returns an empty Status when the address may be used. The shape is checked before the scheme, so
// a malformed https address is refused as well.
core::Status check_sync_base_url(std::string_view base_url) {
    auto url = boost::urls::parse_uri(base_url);
    if (!url)
        return core::fail(fmt::format("adresse du serveur de synchronisation invalide: {}", url.error().message()));
    // This Boost.URL reads "http://127.0.0.1.example.org" as host 127.0.0.1 and path ".example.org",
    // where the HTTP client would resolve the whole name.
    if (!url->has_authority() || (!url->encoded_path().empty() && !url->encoded_path().starts_with('/'))) {
        return core::fail("adresse du serveur de synchronisation invalide");
    }
    if (url->scheme_id() == boost::urls::scheme::https) return {};
    if (url->scheme_id() == boost::urls::scheme::http && is_loopback_host(*url)) return {};
    return core::fail("le serveur de synchronisation doit être en https (http seulement vers cette machine)");
}

asio::awaitable<std::size_t> apply_sync_response(models::SyncResponse response, signature::SignatureStore& signatures,
                                                 db::Database& db) {
    const std::size_t count = response.updated_signatures.size();
    for (auto& server : response.updated_signatures) {
        // The comparison is strict: a signature with 100 samples is only stored, one with 101 is
        // folded into the local behaviour first and then stored.
        if (server.sample_count > kFoldAboveSamples) {
            signature::BehaviorSample sample;
            sample.app_name = server.app_name;
            sample.ports.reserve(server.behavior.typical_ports.size());
            // Only the port numbers go into the sample; the server's weights are dropped here but
            // remain in the signature stored below.
            for (const auto& [port, weight] : server.behavior.typical_ports) sample.ports.push_back(port);
            sample.entropy_samples.push_back(server.behavior.payload_entropy_avg);
            co_await signatures.update_behavior(std::move(sample));
        }
        // A store failure of one signature leaves the others to go on.
        (void)co_await db::upsert_signature(db, server);
    }
    for (auto& alert : response.community_alerts) {
        // The switch is read again for each alert, so a change made during a long reply takes
        // effect from the next alert.
        if (co_await db.storage_switch(&models::StorageConfig::store_community_alerts)) {
            const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
            // The values are bound by position and must keep the column order of the INSERT below.
            db::Params params{alert.severity, alert.message, alert.app_name,
                              static_cast<std::int64_t>(alert.seen_by_n_clients), core::rfc3339_db(now)};
            (void)co_await db.pool->execute(
                "INSERT INTO community_alerts(severity, message, app_name, seen_by_n, received_at) VALUES (?, ?, ?, ?, ?)",
                std::move(params));
        }
        // Outside the storage switch: a critical alert that names an application marks it even
        // when alerts are not stored.
        if (alert.severity == "critical" && alert.app_name) co_await signatures.mark_suspicious(*alert.app_name);
    }
    // Counts what the reply carried, including signatures whose database write failed.
    co_return count;
}

asio::awaitable<core::Result<std::size_t>> sync_with_server(const SyncClient& client,
                                                            signature::SignatureStore& signatures, db::Database& db,
                                                            core::BlockingPool& pool) {
    // Checked before the signatures are even listed, so a refused address ends the exchange before
    // a request is built.
    if (auto allowed = check_sync_base_url(client.base_url()); !allowed) co_return std::unexpected(allowed.error());
    const auto local = co_await signatures.list();
    const auto profiles = models::sync_profiles(local);

    platform::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/api/v1/sync", client.base_url());
    request.headers = {{"Content-Type", "application/json"}};
    request.body = sync_request_body(client.client_id(), profiles);
    // Only the time-out is taken from the client's HttpClient; without one, the same 30 s limit
    // applies.
    request.timeout = client.http() ? client.http()->total_timeout() : std::chrono::seconds(30);
    request.max_body_bytes = kMaxReplyBytes;
    // A redirect could carry the agent's data to an address the https rule never saw.
    request.follow_redirects = false;
    request.ca_file = client.ca_file();

    auto response = co_await platform::http_send_async(pool, std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // Since redirects are not followed, a 3xx reply also ends here as a failure.
    if (response->status < 200 || response->status > 299) {
        co_return core::fail(fmt::format("VPS a répondu {}", platform::http_status_text(response->status)));
    }
    auto reply = models::read_sync_response(response->body);
    if (!reply) co_return std::unexpected(reply.error());
    response->body.clear();
    co_return co_await apply_sync_response(std::move(*reply), signatures, db);
}

asio::awaitable<void> sync_once(std::shared_ptr<SyncClient> client,
                                std::shared_ptr<signature::SignatureStore> signatures, std::shared_ptr<db::Database> db,
                                core::BlockingPool* pool) {
    // A missing handle ends the task silently, as nobody receives its result. The shared pointers
    // are coroutine parameters, so the references passed on stay valid until the exchange ends.
    if (!client || !signatures || !db || pool == nullptr) co_return;
    (void)co_await sync_with_server(*client, *signatures, *db, *pool);
}

}  // namespace corvantide::sync
