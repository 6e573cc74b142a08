#include "baseline/baseline_store.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::baseline {

namespace asio = boost::asio;

class ObservationQueue {
public:
    std::mutex mutex;
    std::deque<BaselineObservation> items;
    bool senders_gone = false;
    bool receiver_gone = false;
    // The worker's batch length and whether it waits on its timer, for the senders' wake-up test.
    std::size_t batched = 0;
    bool waiting = false;
    std::shared_ptr<asio::steady_timer> timer;

    // Called with the mutex held: interrupts the worker's wait when it must act before its tick.
    void wake_locked() {
        if (!waiting || !timer) return;
        waiting = false;
        // The timer lives on the worker's strand; cancelling it there keeps it single-threaded.
        asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
    }
};

namespace {

constexpr std::string_view kLoadBaseline =
    "SELECT process_name, dst_ip, dst_port, protocol, first_seen, last_seen, hit_count, binary_hash "
    "FROM connection_baseline";

constexpr std::string_view kUpsertBaseline = R"SQL(
INSERT INTO connection_baseline
(process_name, dst_ip, dst_port, protocol, first_seen, last_seen, hit_count, total_bytes, asn, asn_org, country_code, binary_hash)
VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)
ON CONFLICT(process_name, dst_ip, dst_port, protocol) DO UPDATE SET
last_seen = excluded.last_seen,
hit_count = hit_count + 1,
total_bytes = total_bytes + excluded.total_bytes,
asn = COALESCE(excluded.asn, asn),
asn_org = COALESCE(excluded.asn_org, asn_org),
country_code = COALESCE(excluded.country_code, country_code),
binary_hash = COALESCE(excluded.binary_hash, binary_hash)
)SQL";

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
db::Params upsert_params(const BaselineObservation& o, const std::string& now) {
    return db::Params{
        o.process_name,
        o.dst_ip,
        std::int64_t{o.dst_port},
        o.protocol,
        now,
        now,
        o.bytes,
        o.asn ? db::Value(std::int64_t{*o.asn}) : db::Value(),
        db::Value(o.asn_org),
        db::Value(o.country_code),
        o.binary_hash.empty() ? db::Value() : db::Value(o.binary_hash),
    };
}

std::vector<BaselineRow> rows_to_list(const std::vector<db::Row>& rows) {
    std::vector<BaselineRow> out;
    out.reserve(rows.size());
    for (const db::Row& row : rows) {
        BaselineRow r;
        r.process_name = db::column_text(row, "process_name").value_or("");
        r.key = baseline_key(r.process_name, db::column_text(row, "dst_ip").value_or(""),
                             db::column_int(row, "dst_port").value_or(0),
                             db::column_text(row, "protocol").value_or(""));
        r.first_seen = db::column_text(row, "first_seen").value_or("");
        r.last_seen = db::column_text(row, "last_seen").value_or("");
        r.hit_count = db::column_int(row, "hit_count").value_or(1);
        r.binary_hash = db::column_text(row, "binary_hash");
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::string baseline_key(std::string_view process_name, std::string_view dst_ip, std::int64_t dst_port,
                         std::string_view protocol) {
    return fmt::format("{}|{}|{}|{}", process_name, dst_ip, dst_port, protocol);
}

ObservationSender::ObservationSender(std::shared_ptr<ObservationQueue> queue) : queue_(std::move(queue)) {}

ObservationSender::~ObservationSender() {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
    queue_->wake_locked();
}

bool ObservationSender::send(BaselineObservation observation) const {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->items.push_back(std::move(observation));
    if (queue_->items.size() + queue_->batched >= kFlushBatch) queue_->wake_locked();
    return true;
}

std::pair<std::shared_ptr<ObservationSender>, std::shared_ptr<ObservationQueue>> observation_channel() {
    auto queue = std::make_shared<ObservationQueue>();
    return {std::make_shared<ObservationSender>(queue), queue};
}

void fill_baseline(const std::vector<BaselineRow>& rows, EndpointMap& endpoints, HashMap& process_hashes) {
    for (const BaselineRow& r : rows) {
        auto first = core::parse_rfc3339(r.first_seen);
        if (!first) continue;
        auto last = core::parse_rfc3339(r.last_seen);
        if (r.binary_hash && !r.binary_hash->empty()) {
            std::string name = r.key.substr(0, r.key.find('|'));
            process_hashes.insert_if_absent(std::move(name), *r.binary_hash);
        }
        BaselineEntry entry;
        entry.binary_hash = r.binary_hash;
        entry.hit_count = r.hit_count < 0 ? 0 : static_cast<std::uint64_t>(r.hit_count);
        entry.first_seen = *first;
        entry.last_seen = last ? *last : *first;
        endpoints.insert(r.key, std::move(entry));
    }
}

BaselineStore::BaselineStore(std::shared_ptr<EndpointMap> endpoints, std::shared_ptr<ObservationSender> sender,
                             std::shared_ptr<HashMap> hash_cache, std::shared_ptr<HashMap> process_hashes,
                             std::shared_ptr<db::Database> db)
    : endpoints_(std::move(endpoints)),
      sender_(std::move(sender)),
      hash_cache_(std::move(hash_cache)),
      process_hashes_(std::move(process_hashes)),
      db_(std::move(db)) {}

asio::awaitable<std::shared_ptr<BaselineStore>> BaselineStore::load(
    std::shared_ptr<db::Database> db, std::optional<asio::any_io_executor> worker_executor) {
    if (!worker_executor) worker_executor = co_await asio::this_coro::executor;
    auto endpoints = std::make_shared<EndpointMap>();
    auto process_hashes = std::make_shared<HashMap>();

    auto rows = co_await db->pool->fetch_all(std::string(kLoadBaseline));
    if (!rows) {
        CVT_ERROR(kTarget, "❌ Chargement baseline échoué: {}", rows.error().message());
    } else {
        std::vector<BaselineRow> list = rows_to_list(*rows);
        rows->clear();
        fill_baseline(list, *endpoints, *process_hashes);
        CVT_INFO(kTarget, "✅ Baseline chargée: {} endpoints connus", endpoints->size());
    }

    auto [sender, queue] = observation_channel();
    auto hash_cache = std::make_shared<HashMap>();
    // Detached: the worker ends on its own once the store (the only sender) is gone.
    (void)core::spawn(asio::make_strand(*worker_executor), baseline_run(db, queue));
    co_return std::make_shared<BaselineStore>(std::move(endpoints), std::move(sender), std::move(hash_cache),
                                              std::move(process_hashes), std::move(db));
}

std::vector<std::string> BaselineStore::keys_with_prefix(std::string_view prefix) const {
    std::vector<std::string> keys;
    endpoints_->for_each([&](const std::string& key, const BaselineEntry&) {
        if (key.size() >= prefix.size() && std::string_view(key).substr(0, prefix.size()) == prefix) {
            keys.push_back(key);
        }
    });
    return keys;
}

asio::awaitable<void> baseline_flush(db::Database& db, std::vector<BaselineObservation>& batch) {
    std::vector<BaselineObservation> taken = std::move(batch);
    batch.clear();
    const std::string now = core::rfc3339_db(std::chrono::system_clock::now());
    for (const BaselineObservation& o : taken) {
        if (!co_await db.storage_switch(&models::StorageConfig::store_baseline)) continue;
        auto done = co_await db.pool->execute(std::string(kUpsertBaseline), upsert_params(o, now));
        if (!done) CVT_ERROR(kTarget, "upsert_baseline failed: {}", done.error().message());
    }
    CVT_DEBUG(kTarget, "Baseline: {} observations flushées en DB", taken.size());
}

asio::awaitable<void> baseline_run(std::shared_ptr<db::Database> db, std::shared_ptr<ObservationQueue> queue) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    {
        std::lock_guard lock(queue->mutex);
        queue->timer = timer;
    }
    std::vector<BaselineObservation> batch;
    batch.reserve(256);
    auto next_tick = asio::steady_timer::clock_type::now();

    // Moves queued observations into the batch, at most up to a full batch; true when the senders
    // are gone and nothing is left queued.
    auto take = [&] {
        std::lock_guard lock(queue->mutex);
        while (!queue->items.empty() && batch.size() < kFlushBatch) {
            batch.push_back(std::move(queue->items.front()));
            queue->items.pop_front();
        }
        queue->batched = batch.size();
        return queue->senders_gone && queue->items.empty();
    };

    for (;;) {
        bool closed = take();
        if (batch.size() >= kFlushBatch) {
            co_await baseline_flush(*db, batch);
            continue;
        }
        if (closed) break;
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->items.empty() || queue->senders_gone) continue;
            queue->batched = batch.size();
            queue->waiting = true;
        }
        timer->expires_at(next_tick);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(queue->mutex);
            queue->waiting = false;
        }
        if (ec) continue;  // woken early: more observations or the senders are gone
        next_tick += kFlushPeriod;
        // A tick writes everything that has arrived so far.
        for (;;) {
            closed = take();
            if (!batch.empty()) co_await baseline_flush(*db, batch);
            std::lock_guard lock(queue->mutex);
            if (queue->items.empty()) break;
        }
        if (closed) break;
    }
    if (!batch.empty()) co_await baseline_flush(*db, batch);
    {
        std::lock_guard lock(queue->mutex);
        queue->receiver_gone = true;
        queue->timer.reset();
    }
}

}  // namespace corvantide::baseline
