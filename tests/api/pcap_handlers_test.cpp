/*
 * Fills the in-memory packet ring, asks the dump route to write it to a file and fetches that file
 * through the download route. The dump answer supplies the generated file name, and the tests pass
 * it on to the download, so both routes must agree on which names are valid. Names made from a
 * caller's context are checked for replaced characters. The download is also tried with malformed
 * names and with directory entries that are not regular files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "action_fixture.hpp"

namespace corvantide::api::testing {
namespace {

namespace fs = std::filesystem;

class PcapHandlers : public ActionFixture {
protected:
    // Inserts equal 60-byte frames one second apart. The fixed length is what lets a test work out
    // the exact size of the dump.
    void fill(int frames) {
        std::vector<std::uint8_t> frame(60, 0xab);
        for (int i = 0; i < frames; ++i) state.pcap->insert(frame, 1700000000u + static_cast<std::uint32_t>(i), 0);
    }
    // Counts directory entries of any kind, without descending into subdirectories. The iterator
    // throws if dump_dir does not exist.
    std::size_t files() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dump_dir), fs::directory_iterator()));
    }
};

TEST_F(PcapHandlers, EmptyRingAnswersTheErrorAndWritesNothing) {
    // An empty ring is reported inside the JSON, with ok set to false, and must not leave an empty
    // capture file behind.
    EXPECT_EQ(call(Method::Get, "/api/pcap/dump").body, R"({"error":"No packets in buffer","ok":false})");
    EXPECT_EQ(files(), 0u);
}

TEST_F(PcapHandlers, DumpThenDownloadTheSameFile) {
    fill(3);
    auto dump = call(Method::Get, "/api/pcap/dump");
    ASSERT_EQ(dump.status, 200);
    auto v = json_of(dump);
    ASSERT_EQ(*v.find("ok")->as_bool(), true) << dump.body;
    // The name holds a part that differs between runs, so the test checks its two ends and uses
    // the returned name from here on.
    const std::string name = *v.find("filename")->as_string();
    EXPECT_TRUE(name.starts_with("corvantide_") && name.ends_with("_manual.pcap")) << name;
    EXPECT_EQ(*v.find("path")->as_string(), (dump_dir / name).string());
    EXPECT_EQ(*v.find("packets")->as_u64(), 3u);

    auto got = call(Method::Get, "/api/pcap/download/" + name);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_FALSE(got.header("Content-Type"));
    EXPECT_FALSE(got.header("Content-Disposition"));
    // A pcap file has a 24-byte header, then a 16-byte header before each frame: 24 + 3 * (16 +
    // 60) = 252 bytes.
    EXPECT_EQ(got.body.size(), 24u + 3u * (16u + 60u));
    // The lowest byte of the pcap magic number 0xa1b2c3d4, which comes first in a little-endian
    // file. The cast is needed because a signed char would hold a negative value and never equal
    // 0xd4.
    EXPECT_EQ(static_cast<unsigned char>(got.body[0]), 0xd4);

    // The context is the tag, path syntax replaced; a second dump of the same second keeps the first.
    auto ctx = json_of(call(Method::Get, "/api/pcap/dump?context=port_scan%2F..%5C198.18.0.1%3A443"));
    EXPECT_TRUE(ctx.find("filename")->as_string()->ends_with("_port_scan_.._198.18.0.1_443.pcap"))
        << json::to_text(ctx);
    auto again = json_of(call(Method::Get, "/api/pcap/dump?context=port_scan%2F..%5C198.18.0.1%3A443"));
    EXPECT_NE(*again.find("filename")->as_string(), *ctx.find("filename")->as_string());
    // One "_" per character, whatever its length in bytes, and one per byte that is no character.
    struct Tag {
        const char* context;
        const char* ending;
    } tags[] = {
        {"%C3%A9x", "_x.pcap"},        // é
        {"%F0%9F%94%A5y", "_y.pcap"},  // an emoji
        {"%FFw", "_w.pcap"},           // an invalid byte
        {"a%E2%82%AC%E2%82%ACb", "a__b.pcap"},
    };
    // The loop puts the "_" that separates the tag in front of the ending. In the last row the
    // letter a fixes the count: two characters of three bytes each give a__b, not six underscores.
    for (const auto& t : tags) {
        auto tagged = json_of(call(Method::Get, std::string("/api/pcap/dump?context=") + t.context));
        const std::string filename = *tagged.find("filename")->as_string();
        EXPECT_TRUE(filename.ends_with(std::string("_") + t.ending)) << t.context << ": " << filename;
        EXPECT_EQ(call(Method::Get, "/api/pcap/download/" + filename).status, 200) << filename;
    }
    // A context that is present but empty gives an empty tag; "manual" is used only when the
    // parameter is absent.
    auto empty = json_of(call(Method::Get, "/api/pcap/dump?context="));
    EXPECT_TRUE(empty.find("filename")->as_string()->ends_with("_.pcap"));
    for (const auto& entry : fs::directory_iterator(dump_dir)) EXPECT_EQ(entry.path().parent_path(), dump_dir);
}

TEST_F(PcapHandlers, DownloadRefusesEverythingButAPlainDumpInTheDirectory) {
    // A file outside the dump directory, and links and a directory planted inside it.
    const fs::path secret = dir.path() / "secret.txt";
    std::ofstream(secret) << "secret";
    fs::create_symlink(secret, dump_dir / "corvantide_link.pcap");
    fs::create_directory(dump_dir / "corvantide_dir.pcap");
    // Opening a FIFO for reading normally blocks until a writer appears, so a handler that simply
    // opened this entry would hang the test.
    ASSERT_EQ(::mkfifo((dump_dir / "corvantide_fifo.pcap").c_str(), 0600), 0);
    // The expected status follows the stage that refuses: 400 for a name of the wrong form, 404
    // for a well-formed name with nothing to serve, 500 for an entry that exists but cannot be
    // read as a file. A symbolic link gets the same answer as a missing file. The two long names
    // come to 256 and 5016 bytes, past the usual Linux limits of 255 for a name and 4096 for a
    // path.
    struct Case {
        std::string name;
        int status;
        const char* body;
    } const cases[] = {
        {"corvantide_..%2Fsecret.txt.pcap", 400, "Invalid PCAP filename"},
        {"corvantide_a%5Cb.pcap", 400, "Invalid PCAP filename"},
        {"corvantide_a:b.pcap", 400, "Invalid PCAP filename"},
        {"corvantide_a%00.pcap", 400, "Invalid PCAP filename"},
        {"CORVANTIDE_x.pcap", 400, "Invalid PCAP filename"},
        {"corvantide_x.pcapng", 400, "Invalid PCAP filename"},
        {"..", 400, "Invalid PCAP filename"},
        {"corvantide_missing.pcap", 404, "PCAP file not found"},
        {"corvantide_link.pcap", 404, "PCAP file not found"},
        // A name the file system cannot even look up ("File name too long") is not found either.
        {"corvantide_" + std::string(240, 'a') + ".pcap", 404, "PCAP file not found"},
        {"corvantide_" + std::string(5000, 'a') + ".pcap", 404, "PCAP file not found"},
        {"corvantide_dir.pcap", 500, "Read error: Is a directory"},
        {"corvantide_fifo.pcap", 500, "Read error: not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = call(Method::Get, "/api/pcap/download/" + c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    // Without a usable dump directory nothing is found.
    state.pcap = std::make_shared<capture::PcapRing>(std::string(), 10);
    rebuild();
    EXPECT_EQ(call(Method::Get, "/api/pcap/download/corvantide_x.pcap").status, 404);
}

}  // namespace
}  // namespace corvantide::api::testing
