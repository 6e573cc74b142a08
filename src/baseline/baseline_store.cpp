/*
 * Remembers in memory which network endpoints each process has been seen with, and saves that
 * record to the database from a background worker. load() fills the maps from stored rows and
 * starts baseline_run on a strand, tied to the store by a mutex-guarded queue. observe() updates
 * memory at once, then queues the observation, which the worker batches and upserts through
 * baseline_flush. lookup() answers from memory alone. When a process's digest changes,
 * check_binary() drops its endpoints, and finish() closes the queue and waits for the worker to
 * end.
 */
#include "baseline/baseline_store.hpp"

#include <fcntl.h>

#include <charconv>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/spawn.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::baseline {

namespace asio = boost::asio;

// Shared by the sender and the worker, each holding it through a shared_ptr, so it outlives
// whichever of them goes first. One waiting item stands for all observations of its endpoint since
// the worker last took that endpoint.
class ObservationQueue {
public:
    // Guards every field below. The timer object itself is used only on the worker's strand; the
    // mutex covers just the pointer to it.
    std::mutex mutex;
    // In arrival order of each endpoint's first waiting observation. A deque: taking from the front
    // and adding at the back leave the other entries where they are, so `waiting_by_key` may point
    // at them (and its keys into them).
    std::deque<std::pair<std::string, QueuedObservation>> items;
    std::unordered_map<std::string_view, QueuedObservation*> waiting_by_key;
    // Set by close() or by the sender's destructor and not cleared again. The worker still empties
    // the queue before it ends.
    bool senders_gone = false;
    bool receiver_gone = false;
    // The worker's batch length and whether it waits on its timer, for the senders' wake-up test.
    std::size_t batched = 0;
    // True only from just before the worker's timer wait until it wakes, or until a sender has
    // asked for the wake-up.
    bool waiting = false;
    std::shared_ptr<asio::steady_timer> timer;

    // Called with the mutex held: interrupts the worker's wait when it must act before its tick.
    void wake_locked() {
        if (!waiting || !timer) return;
        // Cleared at once, so further sends before the worker resumes do not each post another
        // cancel.
        waiting = false;
        // The timer lives on the worker's strand; cancelling it there keeps it single-threaded.
        asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
    }
};

namespace {

constexpr std::string_view kDeleteProcess = "DELETE FROM connection_baseline WHERE process_name = ?";

// Whole days from `then` to `now`, truncated toward zero. Worked out on seconds and the sub-second
// rest apart, so that stored times far from now cannot overflow a nanosecond difference.
std::int64_t whole_days(core::SysNanos now, core::SysNanos then) {
    using std::chrono::floor;
    using std::chrono::seconds;
    const auto now_s = floor<seconds>(now);
    const auto then_s = floor<seconds>(then);
    // With now at 10.2 s and then at 8.7 s, the floors differ by 2 and the rest is -0.5 s. The
    // true difference is 1.5 s, so secs drops to 1.
    std::int64_t secs = (now_s - then_s).count();
    const std::int64_t rest = ((now - now_s) - (then - then_s)).count();  // in (-1 s, 1 s)
    // Give the whole seconds the sign of the true difference, so truncating them truncates it.
    if (secs > 0 && rest < 0) --secs;
    // The mirror case: now at 8.7 s and then at 10.2 s give -2 and a rest of +0.5 s, so secs
    // becomes -1 for a true -1.5 s.
    if (secs < 0 && rest > 0) ++secs;
    // Integer division truncates toward zero: 172799 s is 1 day, and -3600 s is 0 days.
    return secs / 86400;
}

// rows_to_list reads these columns by name, so a column renamed here must be renamed there as
// well.
constexpr std::string_view kLoadBaseline =
    "SELECT process_name, dst_ip, dst_port, protocol, first_seen, last_seen, hit_count, binary_hash "
    "FROM connection_baseline";

// first_seen is left out of the update, so a known endpoint keeps its original date. The counters
// add up: a stored hit_count of 5 and a queued item with 3 hits give 8. The conflict clause relies
// on a unique constraint over the four key columns.
constexpr std::string_view kUpsertBaseline = R"SQL(
INSERT INTO connection_baseline
(process_name, dst_ip, dst_port, protocol, first_seen, last_seen, hit_count, total_bytes, asn, asn_org, country_code, binary_hash)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(process_name, dst_ip, dst_port, protocol) DO UPDATE SET
last_seen = excluded.last_seen,
hit_count = hit_count + excluded.hit_count,
total_bytes = total_bytes + excluded.total_bytes,
asn = COALESCE(excluded.asn, asn),
asn_org = COALESCE(excluded.asn_org, asn_org),
country_code = COALESCE(excluded.country_code, country_code),
binary_hash = COALESCE(excluded.binary_hash, binary_hash)
)SQL";

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
db::Params upsert_params(const QueuedObservation& q, const std::string& now) {
    const BaselineObservation& o = q.observation;
    // The values must follow the column order of kUpsertBaseline. `now` appears twice, for
    // first_seen and last_seen. An empty hash is bound as NULL, since an empty string would get
    // past COALESCE and overwrite a stored hash.
    return db::Params{
        o.process_name,
        o.dst_ip,
        std::int64_t{o.dst_port},
        o.protocol,
        now,
        now,
        q.hits,
        o.bytes,
        o.asn ? db::Value(std::int64_t{*o.asn}) : db::Value(),
        db::Value(o.asn_org),
        db::Value(o.country_code),
        o.binary_hash.empty() ? db::Value() : db::Value(o.binary_hash),
    };
}

db::Params delete_params(std::string process_name) {
    db::Params params;
    params.emplace_back(std::move(process_name));
    return params;
}

std::vector<BaselineRow> rows_to_list(const std::vector<db::Row>& rows) {
    std::vector<BaselineRow> out;
    out.reserve(rows.size());
    for (const db::Row& row : rows) {
        BaselineRow r;
        r.process_name = db::column_text(row, "process_name").value_or("");
        // Built by the same function as the keys in observe() and lookup(), so endpoints loaded
        // from the database are found again at run time.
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

// Folds a later observation of the same endpoint into the waiting one: the sums add up, and each
// optional value given replaces the earlier one, as the upsert's COALESCE does row by row.
void merge_into(QueuedObservation& waiting, BaselineObservation&& later) {
    BaselineObservation& o = waiting.observation;
    // Each later observation counts as one hit, so an item created with 1 and merged into twice
    // reaches the upsert with 3. Both sums stop at their limit instead of wrapping.
    waiting.hits = core::saturating_add(waiting.hits, 1);
    o.bytes = core::saturating_add(o.bytes, later.bytes);
    if (later.asn) o.asn = later.asn;
    if (later.asn_org) o.asn_org = std::move(later.asn_org);
    if (later.country_code) o.country_code = std::move(later.country_code);
    if (!later.binary_hash.empty()) o.binary_hash = std::move(later.binary_hash);
}

}  // namespace

// Joins the four parts with bars, giving keys that end like "|443|tcp". The process name must stay
// first, because check_binary() finds all endpoints of a process by the prefix "name|".
void append_baseline_key(std::string& out, std::string_view process_name, std::string_view dst_ip,
                         std::int64_t dst_port, std::string_view protocol) {
    // The longest 64-bit number takes 20 characters with its sign, so to_chars cannot run out of
    // room. The 24 in the reserve below covers those 20 and the three bars.
    char port[24];
    const auto end = std::to_chars(port, port + sizeof port, dst_port).ptr;
    out.reserve(out.size() + process_name.size() + dst_ip.size() + protocol.size() + 24);
    out.append(process_name).push_back('|');
    out.append(dst_ip).push_back('|');
    out.append(port, end).push_back('|');
    out.append(protocol);
}

std::string baseline_key(std::string_view process_name, std::string_view dst_ip, std::int64_t dst_port,
                         std::string_view protocol) {
    std::string key;
    append_baseline_key(key, process_name, dst_ip, dst_port, protocol);
    return key;
}

ObservationSender::ObservationSender(std::shared_ptr<ObservationQueue> queue) : queue_(std::move(queue)) {}

// Destroying the sender ends the stream just as close() does, so the worker can finish when the
// store goes away without finish() having been called.
ObservationSender::~ObservationSender() {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
    queue_->wake_locked();
}

void ObservationSender::close() const {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
    queue_->wake_locked();
}

bool ObservationSender::send(BaselineObservation observation) const {
    std::string key = baseline_key(observation.process_name, observation.dst_ip, observation.dst_port,
                                   observation.protocol);
    return send(std::move(key), std::move(observation));
}

// Takes a key already built by the caller, which must match the observation's own four fields.
// Returns false once the worker has ended, and the observation is then dropped.
bool ObservationSender::send(std::string key, BaselineObservation observation) const {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    // An endpoint that is already waiting absorbs the observation, so the queue grows with the
    // number of distinct endpoints and not with the traffic.
    if (auto found = queue_->waiting_by_key.find(key); found != queue_->waiting_by_key.end()) {
        merge_into(*found->second, std::move(observation));
        return true;
    }
    auto& [stored_key, queued] = queue_->items.emplace_back(std::move(key),
                                                            QueuedObservation{std::move(observation), 1});
    // The map's key is a view, so it must refer to the string stored in the deque; the local `key`
    // has been moved from and ends with this call.
    queue_->waiting_by_key.emplace(stored_key, &queued);
    // Counts what the worker already holds as well: with 10 items in its batch, it is woken when
    // the queue reaches kFlushBatch - 10.
    if (queue_->items.size() + queue_->batched >= kFlushBatch) queue_->wake_locked();
    return true;
}

std::pair<std::unique_ptr<ObservationSender>, std::shared_ptr<ObservationQueue>> observation_channel() {
    auto queue = std::make_shared<ObservationQueue>();
    return {std::make_unique<ObservationSender>(queue), queue};
}

void fill_baseline(const std::vector<BaselineRow>& rows, EndpointMap& endpoints, HashMap& process_hashes) {
    for (const BaselineRow& r : rows) {
        auto first = core::parse_rfc3339(r.first_seen);
        // A row whose first_seen cannot be parsed is skipped whole, so its hash is not learned
        // either. A bad last_seen only falls back to first_seen.
        if (!first) continue;
        auto last = core::parse_rfc3339(r.last_seen);
        if (r.binary_hash && !r.binary_hash->empty()) {
            std::string name = r.key.substr(0, r.key.find('|'));
            // The first row with a hash settles the process's hash; later rows that carry another
            // one do not replace it.
            process_hashes.insert_if_absent(std::move(name), *r.binary_hash);
        }
        BaselineEntry entry;
        entry.binary_hash = r.binary_hash;
        // A negative stored count becomes 0, as the cast alone would turn -1 into the largest
        // 64-bit value.
        entry.hit_count = r.hit_count < 0 ? 0 : static_cast<std::uint64_t>(r.hit_count);
        entry.first_seen = *first;
        entry.last_seen = last ? *last : *first;
        endpoints.insert(r.key, std::move(entry));
    }
}

BaselineLookup lookup_answer(const BaselineEntry& entry, std::chrono::system_clock::time_point now) {
    const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    BaselineLookup out;
    out.known = true;
    // Not clamped: a first_seen three days ahead of `now` gives -3.
    out.age_days = whole_days(now_ns, entry.first_seen);
    const std::int64_t since = std::max<std::int64_t>(0, whole_days(now_ns, entry.last_seen));
    // Falls in a straight line over 60 days: last seen 15 days ago gives 0.75, 60 days or more
    // gives 0. A last_seen in the future was raised to 0 days above and so gives 1.
    out.freshness = std::clamp(1.0F - static_cast<float>(since) / 60.0F, 0.0F, 1.0F);
    return out;
}

// Returns the SHA-256 of the file as 64 lower-case hex digits. When opening, reading or hashing
// fails, it returns "path:" followed by the path, so the result is not empty and check_binary()
// still has something to compare.
std::string file_digest(const std::string& path) {
    const std::string unreadable = fmt::format("path:{}", path);
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unreadable;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return unreadable;
    bool hashed = true;
    const int err = core::read_chunks(fd.get(), [&](std::span<const char> piece) {
        // One failed update keeps the flag false, and the pieces that follow are no longer hashed.
        hashed = hashed && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
    });
    if (err != 0 || !hashed) return unreadable;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return unreadable;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0xA7 becomes "a7".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// Counts UTF-8 characters, not bytes, so a cut does not split one: in "path:/é" the first 7
// characters span 8 bytes. Text shorter than n comes back whole. The result is a view and lives
// only as long as the caller's text.
std::string_view leading_characters(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

// Takes its arguments by value because it runs detached from check_binary(), whose references may
// be gone by the time it resumes. With the store_baseline switch off, the stored rows stay
// untouched.
asio::awaitable<void> reset_baseline_db(std::shared_ptr<db::Database> db, std::string process_name) {
    if (!co_await db->storage_switch(&models::StorageConfig::store_baseline)) co_return;
    auto done = co_await db->pool->execute(std::string(kDeleteProcess), delete_params(std::move(process_name)));
    if (!done) CVT_ERROR(kTarget, "baseline reset DB: {}", done.error().message());
}

BaselineStore::BaselineStore(std::unique_ptr<EndpointMap> endpoints, std::unique_ptr<ObservationSender> sender,
                             std::unique_ptr<HashMap> hash_cache, std::unique_ptr<HashMap> process_hashes,
                             std::shared_ptr<db::Database> db, std::optional<asio::any_io_executor> executor)
    : endpoints_(std::move(endpoints)),
      sender_(std::move(sender)),
      hash_cache_(std::move(hash_cache)),
      process_hashes_(std::move(process_hashes)),
      db_(std::move(db)),
      executor_(std::move(executor)) {}

// Each path is read from disk on its first use and answered from hash_cache_ after that. An empty
// path gives an empty digest, which check_binary() ignores.
std::string BaselineStore::executable_hash(const std::string& exe_path) {
    if (exe_path.empty()) return {};
    if (auto cached = hash_cache_->get(exe_path)) return std::move(*cached);
    std::string digest = file_digest(exe_path);
    // Two first sightings at once may both read the file; the first digest stored stays.
    if (!hash_cache_->insert_if_absent(exe_path, digest)) {
        // Having lost the race, this call returns the stored digest instead of its own, so both
        // callers pass on the same value even if the file changed between the two reads.
        if (auto cached = hash_cache_->get(exe_path)) return std::move(*cached);
    }
    return digest;
}

void BaselineStore::check_binary(const std::string& process_name, const std::string& digest) {
    if (process_name.empty() || digest.empty()) return;
    // Swapping in one step lets exactly one of two concurrent callers see the change.
    std::optional<std::string> previous = process_hashes_->insert(process_name, digest);
    // A process seen for the first time has only its digest recorded; there is nothing to purge.
    if (!previous || *previous == digest) return;

    // The bar in the prefix keeps "ssh" from matching the endpoints of "sshd". All keys are
    // gathered before any is erased, so the map does not change while it is being walked.
    const std::vector<std::string> keys = keys_with_prefix(process_name + "|");
    for (const std::string& key : keys) endpoints_->erase(key);
    CVT_WARN(kTarget, "🔄 Baseline reset pour '{}' (nouveau hash: {}…, {} endpoints purgés)", process_name,
             leading_characters(digest, 12), keys.size());
    // Memory is already purged here; the stored rows are deleted later, on the executor, and the
    // caller does not wait. Without a database or an executor the reset stays in memory.
    if (db_ && executor_) (void)core::spawn(*executor_, reset_baseline_db(db_, process_name));
}

void BaselineStore::observe(BaselineObservation observation) {
    std::string key = baseline_key(observation.process_name, observation.dst_ip, observation.dst_port,
                                   observation.protocol);
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Shared by both modify() calls below. The count stops at its maximum, and a hash is filled in
    // only while the entry has none.
    const auto seen_again = [&](BaselineEntry& e) {
        if (e.hit_count < std::numeric_limits<std::uint64_t>::max()) ++e.hit_count;
        e.last_seen = now;
        if ((!e.binary_hash || e.binary_hash->empty()) && !observation.binary_hash.empty()) {
            e.binary_hash = observation.binary_hash;
        }
    };
    // Updating comes first because it is the usual case for a known endpoint; a new entry is built
    // only when no entry is there to modify.
    if (!endpoints_->modify(key, seen_again)) {
        BaselineEntry fresh;
        if (!observation.binary_hash.empty()) fresh.binary_hash = observation.binary_hash;
        fresh.hit_count = 1;
        fresh.first_seen = now;
        fresh.last_seen = now;
        // Another thread may have learned the endpoint between the two steps.
        if (!endpoints_->insert_if_absent(key, std::move(fresh))) endpoints_->modify(key, seen_again);
    }
    // Must come last: it moves from `key` and `observation`, and seen_again reads the observation
    // by reference. A failed send loses only the database write, since memory is already up to
    // date.
    if (!sender_ || !sender_->send(std::move(key), std::move(observation))) {
        CVT_DEBUG(kTarget, "Baseline flush worker dropped, observation perdue");
    }
}

BaselineLookup BaselineStore::lookup(std::string_view process_name, std::string_view dst_ip, std::uint16_t dst_port,
                                     std::string_view protocol, std::chrono::system_clock::time_point now) const {
    // Lookups run per alert on the capture threads: the key text is built in a buffer each thread keeps.
    thread_local std::string key;
    // append_baseline_key adds to what is there, so without this the key would still begin with
    // the previous lookup's text.
    key.clear();
    append_baseline_key(key, process_name, dst_ip, dst_port, protocol);
    BaselineLookup out;
    // An endpoint that is not in the map leaves the default answer in `out`.
    endpoints_->read(key, [&](const BaselineEntry& e) { out = lookup_answer(e, now); });
    return out;
}

asio::awaitable<std::shared_ptr<BaselineStore>> BaselineStore::load(
    std::shared_ptr<db::Database> db, std::optional<asio::any_io_executor> worker_executor) {
    if (!worker_executor) worker_executor = co_await asio::this_coro::executor;
    auto endpoints = std::make_unique<EndpointMap>();
    auto process_hashes = std::make_unique<HashMap>();

    auto rows = co_await db->pool->fetch_all(std::string(kLoadBaseline));
    if (!rows) {
        // A failed load is logged and not passed on: the store starts with empty maps and learns
        // from new observations.
        CVT_ERROR(kTarget, "❌ Chargement baseline échoué: {}", rows.error().message());
    } else {
        std::vector<BaselineRow> list = rows_to_list(*rows);
        // Lets go of the raw rows before the maps are filled, so the whole table is not held in
        // three forms at once.
        rows->clear();
        fill_baseline(list, *endpoints, *process_hashes);
        CVT_INFO(kTarget, "✅ Baseline chargée: {} endpoints connus", endpoints->size());
    }

    auto [sender, queue] = observation_channel();
    auto hash_cache = std::make_unique<HashMap>();
    // The worker ends on its own once the store (the only sender) is gone, or at finish().
    core::JoinHandle worker = core::spawn(asio::make_strand(*worker_executor), baseline_run(db, queue));
    // Moves `db` away, so this must stay after the spawn above, which hands the worker its own
    // copy of the pointer.
    auto store = std::make_shared<BaselineStore>(std::move(endpoints), std::move(sender), std::move(hash_cache),
                                                 std::move(process_hashes), std::move(db), *worker_executor);
    store->adopt_worker(std::move(worker));
    co_return store;
}

// Closing must come before waiting, because the worker ends only once it sees the senders gone and
// the queue empty. It needs a store that has a sender, as load() builds.
asio::awaitable<void> BaselineStore::finish() {
    sender_->close();
    if (worker_) (void)co_await worker_->wait();
}

// Walks every endpoint, so its cost grows with the whole map and not with the number of matches.
std::vector<std::string> BaselineStore::keys_with_prefix(std::string_view prefix) const {
    std::vector<std::string> keys;
    endpoints_->for_each([&](const std::string& key, const BaselineEntry&) {
        if (key.size() >= prefix.size() && std::string_view(key).substr(0, prefix.size()) == prefix) {
            keys.push_back(key);
        }
    });
    return keys;
}

// Takes the batch over and leaves the caller's empty, whether or not the writes succeed. A row
// that fails is logged and not retried, and the rows after it are still tried. One timestamp
// serves the whole batch.
asio::awaitable<void> baseline_flush(db::Database& db, std::vector<QueuedObservation>& batch) {
    std::vector<QueuedObservation> taken = std::move(batch);
    batch.clear();
    const std::string now = core::rfc3339_db(std::chrono::system_clock::now());
    std::uint64_t observations = 0;
    for (const QueuedObservation& q : taken) {
        observations = core::saturating_add(observations, q.hits);
        // Asked again for each row, so switching storage off during a long batch stops the writes
        // that remain.
        if (!co_await db.storage_switch(&models::StorageConfig::store_baseline)) continue;
        auto done = co_await db.pool->execute(std::string(kUpsertBaseline), upsert_params(q, now));
        if (!done) CVT_ERROR(kTarget, "upsert_baseline failed: {}", done.error().message());
    }
    CVT_DEBUG(kTarget, "Baseline: {} observations flushées en DB", observations);
}

asio::awaitable<void> baseline_run(std::shared_ptr<db::Database> db, std::shared_ptr<ObservationQueue> queue) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    {
        std::lock_guard lock(queue->mutex);
        queue->timer = timer;
    }
    std::vector<QueuedObservation> batch;
    batch.reserve(256);
    // The first tick is due at once, so what was queued during startup need not wait a full
    // period.
    auto next_tick = asio::steady_timer::clock_type::now();

    // Moves queued observations into the batch, at most up to a full batch; true when the senders
    // are gone and nothing is left queued.
    auto take = [&] {
        std::lock_guard lock(queue->mutex);
        while (!queue->items.empty() && batch.size() < kFlushBatch) {
            auto& front = queue->items.front();
            // The map entry goes first, because its key is a view into the string that pop_front
            // destroys. From here on, a new observation of this endpoint starts a fresh item.
            queue->waiting_by_key.erase(front.first);
            batch.push_back(std::move(front.second));
            queue->items.pop_front();
        }
        queue->batched = batch.size();
        return queue->senders_gone && queue->items.empty();
    };

    for (;;) {
        bool closed = take();
        // Checked before `closed`, so a full batch is written and the next take() decides whether
        // anything is left.
        if (batch.size() >= kFlushBatch) {
            co_await baseline_flush(*db, batch);
            continue;
        }
        if (closed) break;
        {
            std::lock_guard lock(queue->mutex);
            // A send or close that came after take() found `waiting` still false and woke nobody.
            // Checking again under the lock that sets `waiting` keeps such a change from lying
            // unnoticed until the tick.
            if (!queue->items.empty() || queue->senders_gone) continue;
            queue->batched = batch.size();
            queue->waiting = true;
        }
        // The coroutine does not suspend between setting `waiting` and starting this wait, so a
        // cancel posted to the strand cannot run too early and be lost.
        timer->expires_at(next_tick);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(queue->mutex);
            queue->waiting = false;
        }
        if (ec) continue;  // woken early: more observations or the senders are gone
        // Reached only when the wait ran its full time; an early wake keeps the same deadline.
        // Stepping from the old deadline and not from the present keeps the rhythm steady, and
        // after a slow flush overdue ticks fire at once.
        next_tick += kFlushPeriod;
        // A tick writes everything that has arrived so far.
        for (;;) {
            // Repeated because take() stops at a full batch and senders may add more during the
            // flush.
            closed = take();
            if (!batch.empty()) co_await baseline_flush(*db, batch);
            // Locked only after the flush: holding the mutex across a co_await would block the
            // senders during the database write, and the coroutine may resume on another thread.
            std::lock_guard lock(queue->mutex);
            if (queue->items.empty()) break;
        }
        if (closed) break;
    }
    // Leaving through the first `closed` check can leave a part-filled batch, which is written
    // here.
    if (!batch.empty()) co_await baseline_flush(*db, batch);
    {
        std::lock_guard lock(queue->mutex);
        // From now on send() refuses observations. The queue may live on in the sender, so its
        // hold on the timer is dropped as well.
        queue->receiver_gone = true;
        queue->timer.reset();
    }
}

}  // namespace corvantide::baseline
