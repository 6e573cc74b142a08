// Sends the frames of a capture file out of one interface at a chosen rate, in batches of
// sendmmsg on packet sockets, from several threads, so that bench/live_capture.sh reaches the rates
// it names (one tcpreplay tops out far below them on a veth pair). Thread t sends the frames t,
// t + threads, ... of each pass over the file, so a pass sends every frame once; the file is passed
// over again until `count` frames are sent.
//
//   frame_sender <interface> <file.pcap> <frames/s, 0: as fast as possible> <count> [threads]
//
// Prints "sent <n> frames in <s> s: <rate> frames/s (asked <rate>), <failed> refused".

#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

constexpr std::size_t kBatch = 64;
#ifndef PACKET_QDISC_BYPASS
constexpr int PACKET_QDISC_BYPASS = 20;
#endif

std::vector<Frame> read_frames(const char* path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path, errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "%s\n", errbuf);
        std::exit(1);
    }
    std::vector<Frame> out;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) out.emplace_back(data, data + h->caplen);
    pcap_close(p);
    return out;
}

struct Totals {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> refused{0};
};

void send_share(unsigned ifindex, const std::vector<Frame>& frames, std::size_t thread, std::size_t threads,
                double rate, std::uint64_t count, Clock::time_point start, Totals& totals) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return;
    }
    const int one = 1;
    (void)::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    const int buffer = 64 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(ifindex);
    to.sll_halen = 6;
    // This thread's share of the frames and of the rate.
    const std::uint64_t mine = count / threads + (thread < count % threads ? 1 : 0);
    const double my_rate = rate / static_cast<double>(threads);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::size_t next = thread;
    std::uint64_t done = 0;
    while (done < mine) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, mine - done));
        for (std::size_t i = 0; i < n; ++i) {
            const Frame& f = frames[next];
            next += threads;
            if (next >= frames.size()) next = thread % frames.size();
            iov[i] = {const_cast<std::uint8_t*>(f.data()), f.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        if (my_rate > 0) {
            // Paced from the start: a batch leaves when its first frame is due.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(done) / my_rate));
            // Slept, not spun: the sender shares the machine with the agent it measures.
            std::this_thread::sleep_until(due);
        }
        std::size_t off = 0;
        while (off < n) {
            const int r = ::sendmmsg(fd, msgs.data() + off, static_cast<unsigned>(n - off), 0);
            if (r > 0) {
                off += static_cast<std::size_t>(r);
            } else if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                continue;
            } else {
                // A frame the interface refuses is counted and skipped.
                totals.refused.fetch_add(1, std::memory_order_relaxed);
                ++off;
            }
        }
        done += n;
        totals.sent.fetch_add(n, std::memory_order_relaxed);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <interface> <file.pcap> <frames/s, 0: top> <count> [threads]\n", argv[0]);
        return 2;
    }
    const unsigned ifindex = ::if_nametoindex(argv[1]);
    if (ifindex == 0) {
        std::fprintf(stderr, "no interface %s\n", argv[1]);
        return 1;
    }
    const std::vector<Frame> frames = read_frames(argv[2]);
    if (frames.empty()) {
        std::fprintf(stderr, "%s holds no frame\n", argv[2]);
        return 1;
    }
    const double rate = std::strtod(argv[3], nullptr);
    const std::uint64_t count = std::strtoull(argv[4], nullptr, 10);
    const std::size_t threads = std::clamp<std::size_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1, 1, 64);

    Totals totals;
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back(send_share, ifindex, std::cref(frames), t, threads, rate, count, start, std::ref(totals));
    for (auto& t : pool) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t sent = totals.sent.load() - totals.refused.load();
    std::printf("sent %llu frames in %.3f s: %.0f frames/s (asked %.0f), %llu refused\n",
                static_cast<unsigned long long>(sent), secs, static_cast<double>(sent) / secs, rate,
                static_cast<unsigned long long>(totals.refused.load()));
    return 0;
}
