/*
 * Assembles the whole capture in memory, a file header and then a record header and bytes for each
 * frame, and writes it out in one go.
 */
#include "support/pcap_file.hpp"

#include <cstdint>
#include <fstream>
#include <string>

namespace corvantide::test {

namespace {

void put32(std::string& out, std::uint32_t v) {
    // Lowest byte first on any host: 0xA1B2C3D4 becomes D4 C3 B2 A1.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

void write_pcap_file(const std::filesystem::path& path, const std::vector<StampedFrame>& frames) {
    constexpr std::int64_t base = 1741944600;
    std::string out;
    put32(out, 0xA1B2C3D4);
    out.append({2, 0, 4, 0});  // version 2.4
    put32(out, 0);
    put32(out, 0);
    put32(out, 262144);
    put32(out, 1);  // Ethernet
    for (const auto& f : frames) {
        // Splits the offset into whole seconds and remaining microseconds: 1500000 gives 1 and
        // 500000.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(f.at);
        put32(out, static_cast<std::uint32_t>(base + secs.count()));
        put32(out, static_cast<std::uint32_t>((f.at - secs).count()));
        // Captured and original length are equal, as frames are stored whole.
        put32(out, static_cast<std::uint32_t>(f.frame.size()));
        put32(out, static_cast<std::uint32_t>(f.frame.size()));
        out.append(f.frame.begin(), f.frame.end());
    }
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace corvantide::test
