/*
 * Keeps a running network profile per application name and scores its risk. update_behavior()
 * builds a signature with first_signature() or blends the sample in with fold_sample(), then hands
 * a copy to a background save; load() goes the other way, from stored rows through
 * StoredSignatureCursor into the map. The store's methods reach the map under an async read-write
 * lock. Classification feeds back into the score: mark_suspicious() sets it, and the next fold
 * works the risk out from it.
 */
#include "signature/signature_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/spawn.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/signature_ops.hpp"
#include "models/payload_data_type.hpp"

namespace corvantide::signature {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantide_agent::signature";

bool is_well_known(std::uint16_t port) {
    return std::find(std::begin(kWellKnownPorts), std::end(kWellKnownPorts), port) != std::end(kWellKnownPorts);
}

std::optional<float> mean_entropy(const std::vector<float>& samples) {
    // None rather than zero, so that fold_sample() keeps its former average when a sample carries
    // no entropy.
    if (samples.empty()) return std::nullopt;
    double sum = 0;
    for (float e : samples) sum += e;
    return static_cast<float>(sum / static_cast<double>(samples.size()));
}

// Sent bytes over all bytes: 300 sent and 100 received give 0.75. No traffic gives none, which
// avoids 0/0, and adding as doubles cannot wrap as the 64-bit counters could.
std::optional<float> upload_share(const BehaviorSample& s) {
    if (s.bytes_sent == 0 && s.bytes_recv == 0) return std::nullopt;
    const double sent = static_cast<double>(s.bytes_sent);
    return static_cast<float>(sent / (sent + static_cast<double>(s.bytes_recv)));
}

// The risk that the behaviour alone shows, before the classification has its say.
float behaviour_risk(const models::NetworkBehavior& b) {
    // The weights add up independently: an upload share of 0.9 with beaconing gives 0.15 + 0.3 =
    // 0.45.
    float risk = 0;
    if (b.payload_entropy_avg > 7.8F) risk += 0.2F;
    if (b.upload_download_ratio > 0.8F) risk += 0.15F;
    if (b.burst_pattern == models::BurstPattern::Beaconing) risk += 0.3F;
    const auto unusual = std::count_if(b.typical_ports.begin(), b.typical_ports.end(),
                                       [](const auto& pw) { return !is_well_known(pw.first); });
    if (unusual >= 4) risk += 0.1F;
    return risk;
}

// The first match wins, so the order ranks the patterns: 20,000,000 bytes to 100 destinations is
// Burst, not Continuous, and 500 bytes to one destination with a 60-second interval is Beaconing,
// not Regular.
models::BurstPattern burst_of(const BehaviorSample& s, const std::optional<std::uint32_t>& beacon_interval) {
    if (s.bytes_sent > 10'000'000) return models::BurstPattern::Burst;
    if (s.unique_dests > 50) return models::BurstPattern::Continuous;
    if (beacon_interval && *beacon_interval >= 1 && *beacon_interval <= 299) return models::BurstPattern::Beaconing;
    if (s.bytes_sent < 1000) return models::BurstPattern::Regular;
    return models::BurstPattern::Sporadic;
}

float confidence_of(std::uint32_t samples) {
    // The logarithm is zero or negative up to ten samples, so the floor keeps growth positive and
    // the result between 0 and 1. A hundred samples give ln 10 = 2.303 and a confidence of about
    // 0.70.
    const float growth = std::max(std::log(static_cast<float>(samples) / 10.0F), 0.001F);
    return 1.0F - 1.0F / (1.0F + growth);
}

}  // namespace

models::AppSignature first_signature(const BehaviorSample& sample, core::SysNanos now) {
    models::AppSignature s;
    s.app_hash = fmt::format("{:x}", sample.exe_path.size());
    s.app_name = sample.app_name;
    s.app_version = "unknown";
    s.os = "windows";
    s.sample_count = 1;
    s.confidence = 0.1F;
    s.classification = models::AppClassification::Unknown;
    s.created_at = now;
    s.updated_at = now;
    models::NetworkBehavior& b = s.behavior;
    b.typical_ports.reserve(sample.ports.size());
    for (std::uint16_t port : sample.ports) b.typical_ports.emplace_back(port, 1.0F);
    b.avg_bytes_per_session = static_cast<double>(sample.bytes_sent);
    b.upload_download_ratio = upload_share(sample).value_or(0.5F);
    b.payload_entropy_avg = mean_entropy(sample.entropy_samples).value_or(0.0F);
    b.burst_pattern = models::BurstPattern::Unknown;
    b.dominant_data_type = std::string(models::payload_data_type_text(models::classify_payload(b.payload_entropy_avg)));
    // Worked out last because it reads the ports, share and entropy set above; with the pattern
    // still Unknown, beaconing adds nothing here.
    s.risk_score = std::min(behaviour_risk(b), 1.0F);
    return s;
}

void fold_sample(models::AppSignature& s, const BehaviorSample& sample, core::SysNanos now) {
    const std::uint32_t n = s.sample_count;
    // Running mean: with n = 3 the sample weighs 0.25 and the past 0.75, so a share of 0.4 and a
    // new 0.8 give 0.5.
    const float a = 1.0F / (static_cast<float>(n) + 1.0F);
    const float w = static_cast<float>(n) / (static_cast<float>(n) + 1.0F);
    models::NetworkBehavior& b = s.behavior;
    if (auto e = mean_entropy(sample.entropy_samples)) b.payload_entropy_avg = a * *e + w * b.payload_entropy_avg;
    if (auto r = upload_share(sample)) b.upload_download_ratio = a * *r + w * b.upload_download_ratio;
    b.avg_bytes_per_session = static_cast<double>(a) * static_cast<double>(sample.bytes_sent) +
                              static_cast<double>(w) * b.avg_bytes_per_session;
    b.burst_pattern = burst_of(sample, b.beacon_interval_secs);

    float risk = behaviour_risk(b);
    // A behaviour risk of 0.45 becomes 1 for Malware, 0.85 for Suspicious and 0.135 for Safe. It
    // starts afresh from the behaviour each time, so the earlier score, with what
    // mark_suspicious() added, does not pile up.
    switch (s.classification) {
        case models::AppClassification::Malware: risk = 1.0F; break;
        case models::AppClassification::Suspicious: risk = std::min(risk + 0.4F, 1.0F); break;
        case models::AppClassification::Safe: risk *= 0.3F; break;
        default: break;
    }
    s.risk_score = std::min(risk, 1.0F);

    // A count taken from a stored or shared signature may already sit at the limit.
    if (n < std::numeric_limits<std::uint32_t>::max()) s.sample_count = n + 1;
    s.confidence = confidence_of(s.sample_count);
    s.updated_at = now;
}

// Both arguments are taken by value: the task may run after the map's lock is released and the
// entry changed, so it needs its own copy and a share in the database.
asio::awaitable<void> save_signature_task(std::shared_ptr<db::Database> db, models::AppSignature signature) {
    auto st = co_await db::upsert_signature(*db, signature);
    if (!st) CVT_ERROR(kTarget, "Erreur sauvegarde signature: {}", st.error().message());
}

std::optional<models::AppSignature> signature_from_row(const db::Row& row) {
    const db::Value* data = row.get("data");
    if (data == nullptr || data->as_text() == nullptr) return std::nullopt;
    const std::string& text = *data->as_text();
    if (!core::is_valid_utf8(text)) return std::nullopt;
    auto signature = models::read_app_signature(text);
    if (!signature) return std::nullopt;
    return std::move(*signature);
}

std::optional<models::AppSignature> StoredSignatureCursor::next() {
    // The position moves on before the row is judged, so an unreadable row is skipped once, and
    // none means the end of the rows. The cursor only points at the rows, which must outlive it.
    while (pos_ < rows_->size()) {
        if (auto s = signature_from_row((*rows_)[pos_++])) return s;
    }
    return std::nullopt;
}

SignatureStore::SignatureStore(std::shared_ptr<db::Database> db, std::optional<asio::any_io_executor> save_executor)
    : db_(std::move(db)), save_executor_(std::move(save_executor)) {}

asio::awaitable<core::Status> SignatureStore::load() {
    // Needs a database, unlike update_behavior(), which works without one.
    auto rows = co_await db_->pool->fetch_all("SELECT data FROM signatures");
    if (!rows) co_return core::fail(rows.error());
    std::vector<models::AppSignature> loaded;
    {
        StoredSignatureCursor cursor(*rows);
        while (auto s = cursor.next()) loaded.push_back(std::move(*s));
    }
    // The raw documents are freed before waiting for the lock; parsing also ran without it, so
    // readers are held up only by the merge.
    rows->clear();
    auto guard = co_await signatures_.write();
    // A later document naming the same application replaces the earlier one.
    for (auto& s : loaded) {
        std::string name = s.app_name;
        (*guard).insert_or_assign(std::move(name), std::move(s));
    }
    co_return core::Status{};
}

asio::awaitable<std::size_t> SignatureStore::count() const {
    auto guard = co_await signatures_.read();
    co_return guard->size();
}

asio::awaitable<std::vector<models::AppSignature>> SignatureStore::list() const {
    auto guard = co_await signatures_.read();
    std::vector<models::AppSignature> out;
    out.reserve(guard->size());
    for (const auto& [name, s] : *guard) out.push_back(s);
    co_return out;
}

asio::awaitable<std::optional<models::AppSignature>> SignatureStore::get(std::string app_name) const {
    auto guard = co_await signatures_.read();
    auto it = guard->find(app_name);
    if (it == guard->end()) co_return std::nullopt;
    co_return it->second;
}

asio::awaitable<void> SignatureStore::update_behavior(BehaviorSample sample) {
    asio::any_io_executor ex;
    if (save_executor_) {
        ex = *save_executor_;
    } else {
        ex = co_await asio::this_coro::executor;
    }
    // Nothing below suspends, so the lookup, the change and the start of the save happen under one
    // hold of the lock, and the iterator stays valid.
    auto guard = co_await signatures_.write();
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    SignatureMap& map = *guard;
    auto it = map.find(sample.app_name);
    if (it == map.end()) {
        std::string name = sample.app_name;
        it = map.emplace(std::move(name), first_signature(sample, now)).first;
    } else {
        fold_sample(it->second, sample, now);
    }
    if (db_) (void)core::spawn(ex, save_signature_task(db_, it->second));
}

asio::awaitable<void> SignatureStore::mark_suspicious(std::string app_name) {
    auto guard = co_await signatures_.write();
    SignatureMap& map = *guard;
    auto it = map.find(app_name);
    if (it == map.end()) co_return;
    it->second.classification = models::AppClassification::Suspicious;
    it->second.risk_score = std::min(it->second.risk_score + 0.3F, 1.0F);
}

}  // namespace corvantide::signature
