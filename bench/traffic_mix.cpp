/*
 * Builds the inputs the capture benchmarks run on and replays them. Synthetic packets are
 * assembled byte by byte, drawn from one seeded generator, and written to a PCAP file; a capture
 * can also be loaded from a file or a generator function into one flat byte buffer with an index
 * of offsets. Sources made from a loaded capture keep only a cursor and hand out views into that
 * buffer, so the capture must outlive them. The indicator store and the plain file reader supply
 * the lookup data and the baseline cost.
 */
#include "traffic_mix.hpp"

#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "frame_bytes.hpp"
#include "platform/linux/pcap_frame_source.hpp"

namespace corvantide::bench {

namespace {

using Frame = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 16> kLocalV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

// Starts a frame with the 14-byte Ethernet header: destination, source, then the type of what
// follows. The two addresses are the same for both directions.
Frame ethernet(std::uint16_t type) {
    Frame f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
    put16(f, type);
    return f;
}

// Appends a 20-byte header without options: 0x50 is a data offset of five 32-bit words. Sequence
// and acknowledgement numbers are the same bytes in every segment and the checksum stays 0, so a
// reader that verifies either would not accept these streams.
void tcp(Frame& f, std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
    put16(f, sport);
    put16(f, dport);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(i));
    f.push_back(0x50);
    f.push_back(flags);
    put16(f, 65535);
    put16(f, 0);
    put16(f, 0);
}

// The UDP length counts its own 8-byte header, so 1200 bytes of payload give 1208. The caller
// appends the payload itself and must add exactly that many bytes.
void udp(Frame& f, std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
    put16(f, sport);
    put16(f, dport);
    put16(f, static_cast<std::uint16_t>(8 + payload));
    put16(f, 0);
}

}  // namespace

// Each round picks a kind, a peer and a direction, builds the frame, pads it and dumps it. All
// randomness comes from one generator in call order, so adding, removing or moving a draw changes
// every later frame. The standard leaves the distributions' algorithms open, so another standard
// library may produce a different file from the same seed.
void write_traffic_mix(const std::string& path, std::size_t frames, unsigned seed, bool sessions) {
    std::mt19937 rng(seed);
    // No device is opened: this handle only gives the file header its link type and snapshot
    // length.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    // Written in large pieces, as a copy of a capture would be: the page cache then holds the
    // file in large folios. Written through stdio's few-kilobyte default buffer, the same file
    // reads back at a quarter of the speed, and the replay would measure that instead.
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    // The stream uses this buffer until it is closed, so it must live past pcap_dump_close()
    // below. setvbuf() has to come before the first write, which is the file header written by
    // pcap_dump_fopen().
    std::vector<char> file_buffer(1 << 20);
    std::setvbuf(file, file_buffer.data(), _IOFBF, file_buffer.size());
    pcap_dumper_t* out = pcap_dump_fopen(dead, file);
    if (out == nullptr) {
        std::fclose(file);
        throw std::runtime_error(pcap_geterr(dead));
    }
    const std::uint32_t local = 0xC0A8010A;  // 192.168.1.10
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<std::uint32_t> remote(0x01000000, 0xDF000000);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::uint16_t> eph(49152, 65535);
    std::vector<std::uint32_t> peers(64);
    for (auto& p : peers) p = remote(rng);
    // Sessions: per peer and kind (TLS, HTTP, QUIC) the local port of the current conversation;
    // 0 until the first one opens.
    std::uniform_int_distribution<int> renew(0, 199);
    // The four slots are TLS (0), HTTP (1), QUIC (2) and IPv6 TCP (3). Zero can mark an unused
    // slot because eph never yields a port below 49152.
    std::vector<std::array<std::uint16_t, 4>> session_ports(peers.size(), {0, 0, 0, 0});
    // The local port of this packet, and whether it opens a conversation (an outbound SYN).
    auto local_port = [&](std::size_t peer, int kind_index, bool outbound, bool& opens) {
        opens = false;
        // Without sessions no packet opens a conversation, so no SYN is ever written.
        if (!sessions) return eph(rng);
        auto& port = session_ports[peer][static_cast<std::size_t>(kind_index)];
        // An outbound packet replaces the port with a chance of 1 in 200. The renewal number is
        // drawn only when the slot is filled and the packet is outbound.
        if (port == 0 || (outbound && renew(rng) == 0)) {
            port = eph(rng);
            // A first packet that is inbound takes a port but sends no SYN, like a conversation
            // already under way when the capture began.
            opens = outbound;
        }
        return port;
    };
    long usec = 0;
    for (std::size_t n = 0; n < frames; ++n) {
        Frame f;
        const int k = kind(rng);
        const std::size_t peer_index = n % peers.size();
        const std::uint32_t peer = peers[peer_index];
        bool opens = false;
        const bool outbound = (n & 1) != 0;
        const std::uint32_t src = outbound ? local : peer, dst = outbound ? peer : local;
        if (k < 60) {  // TLS on 443
            const std::uint16_t port = local_port(peer_index, 0, outbound, opens);
            // Out of 100 kinds, 0 to 39 carry 1400 bytes, 40 to 49 carry 517 and 50 to 59 are bare
            // acknowledgements. An opening packet carries nothing, whatever its kind.
            const std::size_t payload = opens ? 0 : k < 40 ? 1400 : (k < 50 ? 517 : 0);
            f = ethernet(0x0800);
            put_ipv4(f, 6, src, dst, 20 + payload);
            // Flags are 0x02 for SYN, 0x18 for PSH and ACK with data, and 0x10 for ACK alone.
            tcp(f, outbound ? port : 443, outbound ? 443 : port, opens ? 0x02 : payload ? 0x18 : 0x10);
            for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>(byte(rng)));
        } else if (k < 70) {  // plain HTTP
            static const std::string req = "GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
            const std::uint16_t port = local_port(peer_index, 1, outbound, opens);
            f = ethernet(0x0800);
            put_ipv4(f, 6, src, dst, 20 + (opens ? 0 : req.size()));
            tcp(f, outbound ? port : 80, outbound ? 80 : port, opens ? 0x02 : 0x18);
            if (!opens) f.insert(f.end(), req.begin(), req.end());
        } else if (k < 88) {  // DNS
            static const std::uint8_t q[] = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0,   0,   0,
                                             0,    3,    'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p',
                                             'l',  'e',  3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
            f = ethernet(0x0800);
            put_ipv4(f, 17, src, dst, 8 + sizeof q);
            // Just one of the two port arguments draws a number, so the unspecified order in which
            // arguments are evaluated cannot alter the random sequence.
            udp(f, outbound ? eph(rng) : 53, outbound ? 53 : eph(rng), sizeof q);
            f.insert(f.end(), std::begin(q), std::end(q));
        } else if (k < 95) {  // QUIC-like UDP
            f = ethernet(0x0800);
            put_ipv4(f, 17, src, dst, 8 + 1200);
            // UDP has no SYN, so the opens flag is left unread here; only the port matters.
            const std::uint16_t port = local_port(peer_index, 2, outbound, opens);
            udp(f, outbound ? port : 443, outbound ? 443 : port, 1200);
            for (int i = 0; i < 1200; ++i) f.push_back(static_cast<std::uint8_t>(byte(rng)));
        } else if (k < 98) {  // IPv6 TCP
            f = ethernet(0x86DD);
            f.insert(f.end(), {0x60, 0, 0, 0});
            // The IPv6 payload length leaves out the 40-byte IPv6 header: 20 bytes of TCP header
            // plus 200 of data.
            put16(f, 20 + 200);
            f.push_back(6);
            f.push_back(64);
            if (sessions) {
                // From this machine (2001:db8::10) to a peer, on the peer's IPv6 conversation.
                for (int i = 0; i < 16; ++i) f.push_back(kLocalV6[static_cast<std::size_t>(i)]);
                for (int i = 0; i < 16; ++i) f.push_back(static_cast<std::uint8_t>(i == 0 ? 0x20 : byte(rng)));
                bool ignored = false;
                // Passing false for outbound means the port is drawn once per peer and never
                // renewed, and no SYN is due.
                tcp(f, local_port(peer_index, 3, false, ignored), 443, 0x18);
            } else {
                for (int i = 0; i < 32; ++i) f.push_back(static_cast<std::uint8_t>(i == 0 ? 0x20 : byte(rng)));
                tcp(f, eph(rng), 443, 0x18);
            }
            for (int i = 0; i < 200; ++i) f.push_back(static_cast<std::uint8_t>(byte(rng)));
        } else {  // ARP
            f = ethernet(0x0806);
            f.insert(f.end(),
                     {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 192, 168, 1, 1, 0, 0, 0, 0, 0, 0, 192, 168, 1, 10});
        }
        // 60 bytes is the Ethernet minimum without the checksum. An ARP frame is 14 + 28 = 42
        // bytes and gains 18 zeros; the lengths below are taken after this padding.
        if (f.size() < 60) f.resize(60, 0);
        pcap_pkthdr h{};
        // Frames are 50 us apart, or 20,000 a second: the 20,000th has usec 1,000,000 and is
        // stamped 1700000001.000000.
        usec += 50;
        h.ts.tv_sec = 1700000000 + usec / 1000000;
        h.ts.tv_usec = usec % 1000000;
        h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
        pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
    }
    // Flushes and closes the file as well, since the dumper took over the stream.
    pcap_dump_close(out);
    pcap_close(dead);
}

namespace {
// Removes the benchmark's work directories when the process ends: each holds captures of
// tens of megabytes.
struct WorkDirs {
    std::vector<std::filesystem::path> made;
    ~WorkDirs() {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of a destructor.
        for (const auto& dir : made) std::filesystem::remove_all(dir, ec);
    }
};
}  // namespace

// An existing directory is accepted, so the same prefix twice in one process gives the same
// directory. The static list is destroyed only on a normal exit.
std::filesystem::path make_work_dir(const std::string& prefix) {
    static WorkDirs dirs;
    auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dirs.made.push_back(dir);
    return dir;
}

// The seed is fixed at 1. The two modes have separate names and can share a directory, but a
// second call with the same mode overwrites the first file.
std::string traffic_mix_file(const std::filesystem::path& dir, std::size_t frames, bool sessions) {
    auto path = (dir / (sessions ? "sessions.pcap" : "mix.pcap")).string();
    write_traffic_mix(path, frames, 1, sessions);
    return path;
}

class LoadedSource final : public platform::FrameSource {
public:
    LoadedSource(const LoadedCapture& capture, std::size_t limit)
        : capture_(capture), end_(std::min(limit, capture.frames_.size())) {}
    int link_type() const override { return platform::kLinkTypeEthernet; }
    platform::FrameRead next() override {
        platform::FrameRead read;
        if (next_ >= end_) return read;  // End
        const auto& f = capture_.frames_[next_++];
        read.status = platform::FrameRead::Status::Frame;
        read.frame.data = std::span<const std::uint8_t>(capture_.bytes_.data() + f.offset, f.length);
        // The stored length serves as the original length too, so a replayed frame never looks
        // truncated.
        read.frame.original_length = f.length;
        read.frame.ts_sec = f.ts_sec;
        read.frame.ts_usec = f.ts_usec;
        return read;
    }
    // Every later next() reports the end; to replay again, take a new source from the capture.
    void interrupt() override { next_ = end_; }

private:
    const LoadedCapture& capture_;
    std::size_t end_;
    std::size_t next_ = 0;
};

LoadedCapture::LoadedCapture(const std::string& path) {
    auto source = platform::linux_impl::open_capture_file(path);
    if (!source) throw std::runtime_error(source.error().message());
    bytes_.reserve(static_cast<std::size_t>(std::filesystem::file_size(path)));
    for (auto read = (*source)->next(); read.status == platform::FrameRead::Status::Frame; read = (*source)->next()) {
        // The offset is the buffer's size before the bytes are added, so the frame must be
        // recorded first. Offsets, unlike pointers, stay valid when the buffer grows. Any status
        // other than Frame ends the loading, keeping what was read so far.
        frames_.push_back(
            {bytes_.size(), static_cast<std::uint32_t>(read.frame.data.size()), read.frame.ts_sec, read.frame.ts_usec});
        bytes_.insert(bytes_.end(), read.frame.data.begin(), read.frame.data.end());
    }
}

LoadedCapture::LoadedCapture(const std::function<void(const EmitFrame&)>& generate) {
    std::int64_t usec = 0;
    generate([&](LiveFrame f) {
        if (f.size() < 60) f.resize(60, 0);
        usec += 10;
        frames_.push_back({bytes_.size(), static_cast<std::uint32_t>(f.size()), 1700000000 + usec / 1000000,
                           static_cast<std::uint32_t>(usec % 1000000)});
        bytes_.insert(bytes_.end(), f.begin(), f.end());
    });
}

std::unique_ptr<platform::FrameSource> LoadedCapture::source(std::size_t limit) const {
    return std::make_unique<LoadedSource>(*this, limit);
}

std::shared_ptr<threat_intel::IocStore> indicator_store() {
    std::vector<models::IocEntry> entries;
    entries.reserve(50000);
    for (std::uint32_t i = 0; i < 50000; ++i) {
        models::IocEntry e;
        e.ip_or_cidr = i % 10 == 0 ? fmt::format("45.{}.{}.0/24", (i >> 8) & 255, i & 255)
                                   : fmt::format("185.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        e.category = models::ThreatCategory::Botnet;
        e.severity = models::Severity::High;
        e.source = "bench";
        entries.push_back(std::move(e));
    }
    auto store = std::make_shared<threat_intel::IocStore>();
    store->replace_all(std::move(entries));
    return store;
}

std::size_t read_every_frame(const std::string& path) {
    auto source = platform::linux_impl::open_capture_file(path);
    if (!source) return 0;
    std::size_t frames = 0;
    std::uint8_t first_bytes = 0;
    for (auto read = (*source)->next(); read.status == platform::FrameRead::Status::Frame; read = (*source)->next()) {
        if (!read.frame.data.empty()) first_bytes ^= read.frame.data[0];  // touches the frame like a reader would
        ++frames;
    }
    // The volatile store keeps the compiler from discarding the XOR and with it the reads of the
    // frames.
    volatile std::uint8_t keep = first_bytes;
    (void)keep;
    return frames;
}

}  // namespace corvantide::bench
