// Writes the benchmark traffic mix: make_capture_pcap <file> [frames] [seed]

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "traffic_mix.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.pcap> [frames] [seed]\n", argv[0]);
        return 2;
    }
    const std::size_t frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
    try {
        corvantide::bench::write_traffic_mix(argv[1], frames, seed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
