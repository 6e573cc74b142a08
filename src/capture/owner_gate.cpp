#include "capture/owner_gate.hpp"

#include <algorithm>
#include <cstring>

#include "capture/capture_loop.hpp"
#include "capture/packet_headers.hpp"
#include "capture/pcap_buffer.hpp"

namespace corvantide::capture {

namespace {

constexpr std::size_t kNowhere = SIZE_MAX;

std::optional<OwnerKey> key_of(const std::optional<TransportReading>& read) {
    if (!read) return std::nullopt;
    return OwnerKey{read->tcp(), PacketEnds::of(read->src_address, read->src_port, read->dst_address, read->dst_port)};
}

// The reading of an IP frame's headers, made once here and handed on with the frame to the
// analysis; none for other EtherTypes. Refusals are counted in `refused` when given.
std::optional<TransportReading> read_frame(EthernetView eth, PacketErrorCounts* refused) {
    switch (eth.ether_type()) {
        case kEtherTypeIpv4: return read_ipv4_transport(eth.payload(), refused);
        case kEtherTypeIpv6: return read_ipv6_transport(eth.payload(), refused);
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<OwnerKey> owner_key(std::span<const std::uint8_t> frame) {
    auto eth = EthernetView::parse(frame);
    if (!eth) return std::nullopt;
    return key_of(read_frame(*eth, nullptr));
}

void dispatch_frame(PacketSink& sink, std::span<const std::uint8_t> frame,
                    const std::optional<TransportReading>* read) {
    auto eth = EthernetView::parse(frame);
    if (!eth) return;
    switch (eth->ether_type()) {
        case kEtherTypeIpv4:
            if (eth->payload().size() < Ipv4View::kMinHeaderLength) break;
            if (read != nullptr)
                sink.on_ipv4_read(eth->payload(), *read);
            else
                sink.on_ipv4(eth->payload());
            break;
        case kEtherTypeIpv6:
            if (eth->payload().size() < Ipv6View::kHeaderLength) break;
            if (read != nullptr)
                sink.on_ipv6_read(frame, *read);
            else
                sink.on_ipv6(frame);
            break;
        case kEtherTypeArp:
            if (frame.size() >= 42) sink.on_arp(frame);
            break;
        default: break;
    }
}

OwnerGate::OwnerGate(GatedPortMap port_map, OwnerRefresher& refresher, PacketSink& sink, PcapRing* ring,
                     CaptureCounters* counters, Limits limits)
    : port_map_(port_map),
      refresher_(refresher),
      sink_(sink),
      ring_(ring),
      counters_(counters),
      limits_(limits),
      claims_(port_map.connect_owners()) {
    port_map_.set_deferred_misses(true);
}

bool OwnerGate::knows(const OwnerKey& key) const {
    return key.tcp ? port_map_.knows_tcp(key.ends) : port_map_.knows_udp(key.ends);
}

bool OwnerGate::knows(const OwnerKey& key, std::chrono::steady_clock::time_point at) const {
    port_map_.look_up_as_at(at);
    const bool known = knows(key);
    port_map_.look_up_as_at(std::nullopt);
    return known;
}

void OwnerGate::ask_for(std::uint64_t seq) {
    // A request made after the frame was counted is served by a refresh that began after it.
    if (asked_at_ > seq) return;
    // A request that looked pending may have been taken by a refresh that began before this
    // frame: the frame is not counted as asked for then, and the drain asks again if that
    // refresh does not answer it.
    if (refresher_.request_unless_pending()) asked_at_ = seq_;
}

void OwnerGate::take_port_events() {
    // A lost event or an unreadable port: the tables must be read again, by a refresh that begins
    // after now, before anything of the protocol is settled.
    const bool unsure = claims_.take(refresher_);
    hold_ports();
    if (unsure) {
        refresher_.request();
        asked_at_ = seq_;
    }
}

void OwnerGate::hold_ports() {
    const auto until = claims_.changes_until();
    for (const auto& change : claims_.changes()) {
        if (!change.taken) {
            port_map_.hold_given_back(change.tcp, change.port, until);
        } else if (!port_map_.hold_taken(change.tcp, change.port, change.pid, until)) {
            unnamed_pids_.push_back(change.pid);
        }
    }
    if (unnamed_pids_.empty()) return;
    refresher_.request_names(unnamed_pids_);
    unnamed_pids_.clear();
}

void OwnerGate::start() {
    // What the kernel told before the first refresh, which reads the tables after it.
    (void)claims_.take(refresher_);
    hold_ports();
    refresher_.arrived(seq_, port_map_.now());
    refresher_.request();
    asked_at_ = seq_;
    apply(refresher_.wait());
}

void OwnerGate::store(std::span<const std::uint8_t> frame, RingStamp stamp) {
    if (ring_ != nullptr) ring_->insert(frame, stamp.sec, stamp.usec);
}

void OwnerGate::frame(std::span<const std::uint8_t> frame, RingStamp stamp) {
    if (frame.size() < EthernetView::kHeaderLength) {
        // Nothing but the ring looks at it, and it needs no refresh: not even the cadence's.
        if (queue_.empty())
            store(frame, stamp);
        else
            enqueue(seq_, std::nullopt, frame, stamp, {});
        return;
    }
    const std::uint64_t seq = seq_++;
    const auto owners_at = port_map_.now();
    refresher_.arrived(seq_, owners_at);
    if (refresher_.ready()) apply(refresher_.take());
    if (!cadence_asked_ && port_map_.refresh_due(owners_at)) {
        cadence_asked_ = true;
        ask_for(seq);
    }

    // A frame of 14 bytes or more is an Ethernet frame.
    const std::optional<TransportReading> read = read_frame(*EthernetView::parse(frame),
                                                            counters_ != nullptr ? &counters_->packet_errors : nullptr);
    const auto key = key_of(read);
    const bool told = key && claims_.active();
    if (told) take_port_events();
    bool known = !key || knows(*key);
    Until until = Until::Known;
    if (told) {
        if (port_map_.awaits_name(key->tcp, key->ends)) {
            // Taken by a process the map has no name for yet; a naming is already asked for, and a
            // refresh as well if the naming could not tell.
            known = false;
            until = Until::Named;
            if (port_map_.name_refused(key->tcp, key->ends)) ask_for(seq);
        } else if (!known && claims_.held_by_nobody(*key)) {
            until = Until::Now;
            ++unknown_at_once_;
        }
    }
    if (queue_.empty() && (known || until == Until::Now)) {
        store(frame, stamp);
        dispatch_frame(sink_, frame, &read);
        if (queue_.holds_extra()) queue_.settle(owners_at);
        return;
    }
    // Asked at once, not when the frame reaches the head: the refresh that answers it can begin
    // while the frames before it are still waiting.
    if (!known && until == Until::Known) ask_for(seq);
    enqueue(seq, key, frame, stamp, owners_at, until, read ? &*read : nullptr);
}

void OwnerGate::enqueue(std::uint64_t seq, std::optional<OwnerKey> key, std::span<const std::uint8_t> frame,
                        RingStamp stamp, std::chrono::steady_clock::time_point owners_at, Until until,
                        const TransportReading* read) {
    const auto full = [&] { return queue_.size() >= limits_.frames || queued_bytes_ + frame.size() > limits_.bytes; };
    // The head waits for a refresh already asked for (drain asked when it stopped there).
    while (wait_when_full_ && full() && !queue_.empty()) apply(refresher_.wait());
    if (full()) {
        ++dropped_;
        if (counters_ != nullptr) counters_->agent_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    WaitingFrame& w = queue_.push(frame, limits_.bytes);
    w.seq = seq;
    w.key = key;
    w.until = until;
    w.stamp = stamp;
    // A short frame is only stored: no clock of the analysis is read for it.
    w.arrival = frame.size() >= EthernetView::kHeaderLength ? sink_.arrival_time() : FrameTime{};
    w.owners_at = owners_at;
    if (read != nullptr) {
        // The arena may move while the frame waits: the payload is kept as its place in the frame.
        w.read = *read;
        w.read->payload = {};
        w.payload_size = static_cast<std::uint32_t>(read->payload.size());
        w.payload_at = w.payload_size == 0 ? 0 : static_cast<std::uint32_t>(read->payload.data() - frame.data());
    } else {
        w.read.reset();
    }
    queued_bytes_ += frame.size();
}

void OwnerGate::pop() {
    queued_bytes_ -= queue_.front().length;
    queue_.pop();
    // The clock is read only when the queue has a burst to see out.
    if (queue_.empty() && queue_.unsettled()) queue_.settle(port_map_.now());
}

WaitingFrame& WaitRing::push(std::span<const std::uint8_t> frame, std::size_t bound) {
    if (size_ == slots_.size()) grow_slots();
    bool lap = false;
    std::size_t at = place(frame.size(), lap);
    if (at == kNowhere) {
        grow_arena(frame.size(), bound);
        at = place(frame.size(), lap);
    }
    if (!frame.empty()) std::memcpy(arena_.get() + at, frame.data(), frame.size());
    WaitingFrame& slot = slots_[(head_ + size_) & (slots_.size() - 1)];
    ++size_;
    slot.at = at;
    slot.length = static_cast<std::uint32_t>(frame.size());
    slot.lap = lap;
    if (size_ > kKeptSlots || tail_ > kKeptBytes) burst_ = true;
    return slot;
}

std::size_t WaitRing::place(std::size_t length, bool& lap) noexcept {
    std::size_t at = kNowhere;
    if (!wrapped_) {
        if (length <= arena_size_ - tail_) {
            at = tail_;
        } else if (size_ != 0 && length <= slots_[head_].at) {
            at = 0;
            lap = true;
            wrapped_ = true;
        }
    } else if (length <= slots_[head_].at - tail_) {
        at = tail_;
    }
    if (at != kNowhere) tail_ = at + length;
    return at;
}

void WaitRing::pop() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    if (size_ == 0) {
        // The next frames reuse the arena from its start, memory the last ones warmed.
        tail_ = 0;
        wrapped_ = false;
    } else if (wrapped_ && slots_[head_].lap) {
        wrapped_ = false;
    }
}

void WaitRing::grow_slots() {
    std::vector<WaitingFrame> larger(std::max<std::size_t>(64, slots_.size() * 2));
    for (std::size_t i = 0; i < slots_.size(); ++i) larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(larger);
    head_ = 0;
    note_extra();
}

void WaitRing::grow_arena(std::size_t more, std::size_t bound) {
    std::size_t held = 0;
    for (std::size_t i = 0; i < size_; ++i) held += slots_[(head_ + i) & (slots_.size() - 1)].length;
    // Doubling, up to the bound on what may wait: a full queue fits once its frames lie end to end.
    std::size_t next = std::min(std::max(kFirstBytes, arena_size_ * 2), std::max(bound, arena_size_));
    next = std::max(next, held + more);
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(next);
    std::size_t end = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        WaitingFrame& w = slots_[(head_ + i) & (slots_.size() - 1)];
        if (w.length != 0) std::memcpy(larger.get() + end, arena_.get() + w.at, w.length);
        w.at = end;
        w.lap = false;
        end += w.length;
    }
    arena_ = std::move(larger);
    arena_size_ = next;
    tail_ = end;
    wrapped_ = false;
    note_extra();
}

void WaitRing::note_extra() noexcept {
    extra_ = slots_.size() > kKeptSlots || arena_size_ > kKeptBytes;
    if (extra_) burst_ = true;
}

void WaitRing::settle(std::chrono::steady_clock::time_point now) {
    if (size_ != 0) return;
    if (burst_) {
        burst_ = false;
        calm_since_ = now;
        return;
    }
    if (!extra_ || now - calm_since_ < kCalm) return;
    if (slots_.size() > kKeptSlots) {
        std::vector<WaitingFrame>(kKeptSlots).swap(slots_);
        head_ = 0;
    }
    if (arena_size_ > kKeptBytes) {
        arena_ = std::make_unique_for_overwrite<std::uint8_t[]>(kKeptBytes);
        arena_size_ = kKeptBytes;
    }
    extra_ = false;
}

void OwnerGate::dispatch_head() {
    const WaitingFrame& head = queue_.front();
    const auto bytes = queue_.bytes(head);
    store(bytes, head.stamp);
    if (bytes.size() < EthernetView::kHeaderLength) return;
    sink_.analyse_as_at(&head.arrival);
    port_map_.look_up_as_at(head.owners_at);
    std::optional<TransportReading> read = head.read;
    if (read && head.payload_size != 0) read->payload = bytes.subspan(head.payload_at, head.payload_size);
    dispatch_frame(sink_, bytes, &read);
    port_map_.look_up_as_at(std::nullopt);
    sink_.analyse_as_at(nullptr);
}

void OwnerGate::drain() {
    while (!queue_.empty()) {
        WaitingFrame& head = queue_.front();
        // Known as at its arrival, or a refresh that began after it arrived has been applied and
        // did not list its port: either way the analysis' lookup gives its answer without another
        // refresh.
        if (!head.key || head.until == Until::Now || applied_after_ > head.seq ||
            (head.until == Until::Known && knows(*head.key, head.owners_at)) ||
            (head.until == Until::Named && !port_map_.awaits_name(head.key->tcp, head.key->ends))) {
            dispatch_head();
            pop();
            continue;
        }
        // Waiting for its taker's name asks for nothing more, unless the naming could not tell.
        if (head.until != Until::Named || port_map_.name_refused(head.key->tcp, head.key->ends)) ask_for(head.seq);
        return;
    }
}

void OwnerGate::apply(std::vector<CompletedRefresh> done) {
    for (auto& refresh : done) {
        drain();
        if (refresh.snapshot.names_only) {
            port_map_.apply(std::move(refresh.snapshot));
            continue;
        }
        // The head's own refresh, if it began after the head arrived, answers it as the drain below
        // finds it: the owner the refresh listed for its port, else "unknown". Whether the maps
        // grew does not decide it: with connections opening as others close, the refresh that
        // lists a new socket often leaves the count unchanged, and every first packet of a
        // short-lived connection would go unattributed.
        port_map_.apply(std::move(refresh.snapshot), refresh.number);
        claims_.applied(refresh.number);
        applied_after_ = std::max(applied_after_, refresh.began_after);
        cadence_asked_ = false;
    }
    drain();
}

void OwnerGate::poll() {
    // Kept drained while no frame comes, so the ring has room for what comes next.
    if (claims_.active()) take_port_events();
    if (refresher_.ready()) apply(refresher_.take());
    if (queue_.empty() && queue_.holds_extra()) queue_.settle(port_map_.now());
}

void OwnerGate::finish() {
    for (;;) {
        drain();
        if (queue_.empty()) return;
        apply(refresher_.wait());
    }
}

}  // namespace corvantide::capture
