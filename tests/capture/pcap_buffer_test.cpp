#include "capture/pcap_buffer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-03-14 09:30:01 UTC
const system_clock::time_point kNow = sys_days{year{2025} / 3 / 14} + hours{9} + minutes{30} + seconds{1};

std::vector<std::uint8_t> frame(std::size_t size, std::uint32_t marker) {
    std::vector<std::uint8_t> f(size, 0x5A);
    for (std::size_t i = 0; i < 4 && i < size; ++i) f[i] = static_cast<std::uint8_t>(marker >> (8 * i));
    return f;
}

std::uint32_t marker_of(const u_char* data) {
    return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
           std::uint32_t{data[3]} << 24;
}

struct Record {
    pcap_pkthdr header;
    std::vector<std::uint8_t> data;
};

// Reads a dump back with libpcap, the reference reader.
std::vector<Record> read_back(const std::string& path, int* snaplen = nullptr) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    EXPECT_NE(p, nullptr) << err;
    if (p == nullptr) return {};
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    EXPECT_EQ(pcap_major_version(p), 2);
    EXPECT_EQ(pcap_minor_version(p), 4);
    if (snaplen) *snaplen = pcap_snapshot(p);
    std::vector<Record> out;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) out.push_back({*h, std::vector<std::uint8_t>(d, d + h->caplen)});
    pcap_close(p);
    return out;
}

class PcapRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = prepare_dump_directory(tmp.path());
        ASSERT_TRUE(dir) << dir.error().message();
        dump_dir = dir->string();
    }
    test::TempDir tmp;
    std::string dump_dir;
    system_clock::time_point now = kNow;
    core::WallNow clock = [this] { return now; };
};

TEST_F(PcapRingTest, FreshRingSavesNothing) {
    PcapRing ring(dump_dir, 5000, clock);
    EXPECT_EQ(ring.save_to_file("manual"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dump_dir));
}

TEST_F(PcapRingTest, DumpReadsBackWithHeadersAndSnaps) {
    PcapRing ring(dump_dir, 5000, clock);
    ring.insert(frame(60, 1), 1700000000, 5);
    ring.insert(frame(1514, 2), 1700000001, 999999);
    ring.insert(frame(13, 3), 1700000002, 0);
    EXPECT_EQ(ring.count(), 3u);

    const auto path = ring.save_to_file("manual");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dump_dir + "/corvantide_20250314_093001_manual.pcap");

    // The global header, byte for byte.
    std::ifstream in(*path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<std::uint8_t> expected_header = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                                       0,    0,    0,    0,    0, 1, 0, 0, 1, 0, 0, 0};
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 24), expected_header);
    EXPECT_EQ(bytes.size(), 24u + 3 * 16 + 60 + 256 + 13);

    int snaplen = 0;
    const auto records = read_back(*path, &snaplen);
    EXPECT_EQ(snaplen, 256);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].header.caplen, 60u);
    EXPECT_EQ(records[0].header.len, 60u);
    EXPECT_EQ(records[0].header.ts.tv_sec, 1700000000);
    EXPECT_EQ(records[0].header.ts.tv_usec, 5);
    EXPECT_EQ(records[0].data, frame(60, 1));
    EXPECT_EQ(records[1].header.caplen, 256u);
    EXPECT_EQ(records[1].header.len, 1514u);
    EXPECT_EQ(records[1].header.ts.tv_usec, 999999);
    const auto big = frame(1514, 2);
    EXPECT_EQ(records[1].data, std::vector<std::uint8_t>(big.begin(), big.begin() + 256));
    EXPECT_EQ(records[2].header.caplen, 13u);

    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the dump itself is left behind, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dump_dir), fs::directory_iterator()), 1);
}

TEST_F(PcapRingTest, WrapKeepsTheLast5000OldestFirst) {
    PcapRing ring(dump_dir, 5000, clock);
    for (std::uint32_t i = 1; i <= 5003; ++i) ring.insert(frame(60, i), i, 0);
    EXPECT_EQ(ring.count(), 5000u);
    EXPECT_EQ(ring.write_index(), 5003u);
    const auto path = ring.save_to_file("port_scan_10.0.0.9_0");
    ASSERT_TRUE(path);
    const auto records = read_back(*path);
    ASSERT_EQ(records.size(), 5000u);
    EXPECT_EQ(marker_of(records.front().data.data()), 4u);
    EXPECT_EQ(marker_of(records.back().data.data()), 5003u);
}

TEST_F(PcapRingTest, SameNameTwiceKeepsTheFirstDump) {
    PcapRing ring(dump_dir, 5000, clock);
    ring.insert(frame(60, 1), 1, 0);
    const auto first = ring.save_to_file("manual");
    ring.insert(frame(60, 2), 2, 0);
    const auto second = ring.save_to_file("manual");
    const auto third = ring.save_to_file("manual");
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(first->ends_with("_manual.pcap")) << *first;
    EXPECT_EQ(*second, first->substr(0, first->size() - 5) + "_2.pcap");
    EXPECT_EQ(*third, first->substr(0, first->size() - 5) + "_3.pcap");
    EXPECT_EQ(read_back(*first).size(), 1u);
    EXPECT_EQ(read_back(*second).size(), 2u);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(PcapRingTest, DumpsPastTheDirectoryLimitRemoveTheOldestOfOursOnly) {
    // One 60-byte frame makes a dump of 24 + 16 + 60 bytes: the limit holds two.
    constexpr std::uint64_t kDump = 100;
    PcapRing ring(dump_dir, 5000, clock, 2 * kDump + 50);
    ring.insert(frame(60, 1), 1, 0);

    // What is not one of our dumps is neither counted nor removed, and no link is followed.
    const fs::path outside = tmp.path() / "outside.pcap";
    std::ofstream(outside) << std::string(500, 'x');
    std::ofstream(fs::path(dump_dir) / "notes.txt") << std::string(500, 'x');
    fs::create_symlink(outside, fs::path(dump_dir) / "corvantide_link.pcap");
    fs::create_directory(fs::path(dump_dir) / "corvantide_dir.pcap");

    std::vector<std::string> saved;
    for (const char* tag : {"a", "b", "c", "d"}) {
        now += seconds(1);
        const auto path = ring.save_to_file(tag);
        ASSERT_TRUE(path) << tag;
        saved.push_back(fs::path(*path).filename().string());
        EXPECT_EQ(fs::file_size(*path), kDump);
    }
    std::vector<std::string> expected = {"corvantide_dir.pcap", "corvantide_link.pcap", saved[2], saved[3],
                                         "notes.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dump_dir), expected);
    EXPECT_EQ(fs::file_size(outside), 500u);

    // A dump that could never fit is refused and takes nothing with it.
    PcapRing large(dump_dir, 5000, clock, 2 * kDump + 50);
    for (std::uint32_t i = 0; i < 3; ++i) large.insert(frame(60, i), i, 0);
    EXPECT_FALSE(large.save_to_file("large"));
    EXPECT_EQ(names_in(dump_dir), expected);
}

TEST_F(PcapRingTest, BadTagOrDirectoryWritesNothing) {
    PcapRing ring(dump_dir, 5000, clock);
    ring.insert(frame(60, 1), 1, 0);
    // Path syntax in a tag never leaves the directory; an overlong tag is cut to fit the name.
    const auto escape = ring.save_to_file("../escape");
    const auto sub = ring.save_to_file("a/b\\c:d\n");
    const auto long_tag = ring.save_to_file(std::string(1000, 'x'));
    ASSERT_TRUE(escape && sub && long_tag);
    EXPECT_TRUE(escape->ends_with("_.._escape.pcap")) << *escape;
    EXPECT_TRUE(sub->ends_with("_a_b_c_d_.pcap")) << *sub;
    EXPECT_LE(fs::path(*long_tag).filename().string().size(), 255u);
    for (const auto& p : {*escape, *sub, *long_tag}) EXPECT_EQ(fs::path(p).parent_path(), fs::path(dump_dir));
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.pcap"));
    for (const auto& entry : fs::directory_iterator(dump_dir)) fs::remove(entry.path());

    // A dump directory that is missing, or has been made a link, refuses every dump.
    PcapRing missing((tmp.path() / "absent").string(), 10, clock);
    missing.insert(frame(60, 1), 1, 0);
    EXPECT_EQ(missing.save_to_file("manual"), std::nullopt);

    fs::create_directory_symlink(dump_dir, tmp.path() / "link");
    PcapRing linked((tmp.path() / "link").string(), 10, clock);
    linked.insert(frame(60, 1), 1, 0);
    EXPECT_EQ(linked.save_to_file("manual"), std::nullopt);
}

// Tags are replaced character by character, not byte by byte: "é" once gave "__".
TEST(PcapTag, EachCharacterOutsideTheKeptSetBecomesOneUnderscore) {
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"port_scan_198.18.0.1_443", "port_scan_198.18.0.1_443"},
        {"\xC3\xA9x", "_x"},          // é, two bytes
        {"\xE2\x82\xAC", "_"},        // €, three bytes
        {"\xF0\x9F\x94\xA5y", "_y"},  // an emoji, four bytes
        {"\xFFw", "_w"},              // a byte that starts no character
        {"\xC3x", "_x"},              // a sequence cut short: its one byte
        {"\xED\xA0\x80", "___"},      // an encoded surrogate is no character
        {"a b/c", "a_b_c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pcap_tag_text(c.in), c.out) << c.in;
    // Cut to fit the name, counted after replacement.
    std::string emoji;
    for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x94\xA5";
    EXPECT_EQ(pcap_tag_text(emoji), std::string(kMaxTagLength, '_'));
}

TEST_F(PcapRingTest, ConcurrentSaveSeesConsecutiveFrames) {
    PcapRing ring(dump_dir, 500, clock);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint32_t i = 1; !stop.load(); ++i) ring.insert(frame(20, i), i, 0);
    });
    const bool full = test::wait_until([&] { return ring.count() >= 500; }, std::chrono::seconds(20));
    std::optional<std::string> path;
    for (int n = 0; n < 5; ++n) path = ring.save_to_file(fmt::format("concurrent{}", n));
    stop = true;
    writer.join();
    ASSERT_TRUE(full) << "the writer never filled the ring";
    ASSERT_TRUE(path);
    const auto records = read_back(*path);
    ASSERT_EQ(records.size(), 500u);
    for (std::size_t i = 1; i < records.size(); ++i)
        ASSERT_EQ(marker_of(records[i].data.data()), marker_of(records[i - 1].data.data()) + 1) << i;
}

// Frame `seq` of writer `w`: its length, marker and every byte after the marker follow from both,
// so a frame mixed from two writes shows.
std::vector<std::uint8_t> writer_frame(std::uint32_t w, std::uint32_t seq) {
    const std::size_t size = 8 + (seq * 37 + w * 11) % 300;  // some longer than the snap length
    std::vector<std::uint8_t> f(size);
    const std::uint32_t marker = w << 24 | seq;
    for (std::size_t i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(marker >> (8 * i));
    for (std::size_t i = 4; i < size; ++i) f[i] = static_cast<std::uint8_t>(marker * 31 + i);
    return f;
}

// Every frame whole, and each writer's frames in the order it inserted them; returns the markers.
std::vector<std::uint32_t> check_frames(const std::vector<PcapPacket>& frames) {
    std::vector<std::uint32_t> markers;
    std::map<std::uint32_t, std::uint32_t> last_seq;
    for (const auto& p : frames) {
        EXPECT_GE(p.data.size(), 4u);
        if (p.data.size() < 4) continue;
        const std::uint32_t marker = marker_of(p.data.data());
        const auto want = writer_frame(marker >> 24, marker & 0xFFFFFF);
        EXPECT_EQ(p.origlen, want.size()) << marker;
        EXPECT_EQ(p.caplen, std::min<std::size_t>(want.size(), PcapRing::kSnapLength)) << marker;
        EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), want.begin())) << "torn frame " << marker;
        EXPECT_EQ(p.ts_sec, marker) << marker;
        auto [it, first] = last_seq.try_emplace(marker >> 24, marker & 0xFFFFFF);
        if (!first) {
            EXPECT_GT(marker & 0xFFFFFF, it->second) << "writer " << (marker >> 24) << " out of order";
            it->second = marker & 0xFFFFFF;
        }
        markers.push_back(marker);
    }
    return markers;
}

// Several writers at once, with a reader copying the ring all along: no frame is torn, each
// writer's frames keep their order, and once the writers are done the ring holds the last
// frames of all of them. With room for every frame, none is missing.
TEST(PcapRingWriters, ConcurrentInsertsKeepWholeFramesInCaptureOrder) {
    struct {
        const char* what;
        std::size_t capacity;
        std::uint32_t per_writer;
    } const cases[] = {
        {"room for every frame", 4 * 3000, 3000},
        {"the ring goes round many times", 257, 3000},
    };
    constexpr std::uint32_t kWriters = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PcapRing ring("", c.capacity);
        std::atomic<bool> done{false};
        std::size_t reads = 0;
        std::thread reader([&] {
            while (!done.load()) {
                (void)check_frames(ring.snapshot());
                ++reads;
            }
        });
        std::vector<std::thread> writers;
        for (std::uint32_t w = 1; w <= kWriters; ++w) {
            writers.emplace_back([&ring, &c, w] {
                for (std::uint32_t seq = 0; seq < c.per_writer; ++seq) {
                    const std::uint32_t marker = w << 24 | seq;
                    ring.insert(writer_frame(w, seq), marker, 0);
                }
            });
        }
        for (auto& t : writers) t.join();
        done = true;
        reader.join();
        EXPECT_GT(reads, 0u);

        const std::size_t total = kWriters * c.per_writer;
        EXPECT_EQ(ring.write_index(), total);
        const auto frames = ring.snapshot();
        const auto markers = check_frames(frames);
        if (total <= c.capacity) {
            ASSERT_EQ(markers.size(), total);
            auto sorted = markers;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a frame twice";
        } else {
            // A writer held up while the others went round the ring once gives up its frame, so a
            // full ring may miss one; it never holds more than its capacity.
            EXPECT_LE(markers.size(), c.capacity);
            EXPECT_GE(markers.size() + kWriters, c.capacity);
        }
    }
}

// A thread that inserts positions one after another finds each next slot from the last one it
// wrote. A ring made where another lived, whose next position on this thread follows the last one
// this thread wrote to the old ring, must not take its slot from the old ring's; two rings written
// by turns keep their own places.
TEST(PcapRingWriters, ConsecutiveInsertsKeepEachRingsOwnPlaces) {
    std::optional<PcapRing> ring;
    ring.emplace("", 5000);
    for (std::uint32_t i = 0; i < 3; ++i) ring->insert(frame(60, 100 + i), i, 0);
    const PcapRing* old_address = &*ring;
    ring.emplace("", 2);
    ASSERT_EQ(&*ring, old_address);
    std::thread([&] {
        for (std::uint32_t i = 0; i < 3; ++i) ring->insert(frame(60, 200 + i), i, 0);
    }).join();
    ring->insert(frame(60, 203), 3, 0);  // position 3 on this thread, which last wrote position 2
    ring->insert(frame(60, 204), 4, 0);
    std::vector<std::uint32_t> markers;
    for (const auto& p : ring->snapshot()) markers.push_back(marker_of(p.data.data()));
    EXPECT_EQ(markers, (std::vector<std::uint32_t>{203, 204}));

    PcapRing a("", 3), b("", 5);
    for (std::uint32_t i = 0; i < 7; ++i) {
        a.insert(frame(60, 300 + i), i, 0);
        b.insert(frame(60, 400 + i), i, 0);
        b.insert(frame(60, 500 + i), i, 0);
    }
    const auto markers_of = [](const PcapRing& r) {
        std::vector<std::uint32_t> out;
        for (const auto& p : r.snapshot()) out.push_back(marker_of(p.data.data()));
        return out;
    };
    EXPECT_EQ(markers_of(a), (std::vector<std::uint32_t>{304, 305, 306}));
    EXPECT_EQ(markers_of(b), (std::vector<std::uint32_t>{504, 405, 505, 406, 506}));
}

TEST(DumpDirectory, PrivateAndOurs) {
    test::TempDir tmp;
    auto dir = prepare_dump_directory(tmp.path());
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), fmt::format("corvantide-{}", ::geteuid()));
    struct stat st{};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing directory that others can read is narrowed.
    ::chmod(dir->c_str(), 0755);
    ASSERT_TRUE(prepare_dump_directory(tmp.path()));
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in its place is refused, even to a directory of ours.
    test::TempDir other;
    fs::remove_all(*dir);
    fs::create_directory_symlink(other.path(), *dir);
    EXPECT_FALSE(prepare_dump_directory(tmp.path()));

    fs::remove(*dir);
    std::ofstream(*dir) << "x";
    EXPECT_FALSE(prepare_dump_directory(tmp.path()));
}

TEST(DumpDirectory, RootRefusesADirectoryOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    test::TempDir tmp;
    const auto dir = tmp.path() / "corvantide-0";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto r = prepare_dump_directory(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("another user"), std::string::npos);
}

}  // namespace
}  // namespace corvantide::capture
