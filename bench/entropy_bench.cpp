// Cost of one payload entropy per packet: random payloads of typical TLS/QUIC sizes, short ones
// of DNS size and text payloads; and of the entropy of a few domain labels.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/detectors/domain_detectors.hpp"
#include "models/payload_data_type.hpp"

namespace {

// Several different payloads per size, so the counters and branches see varied data.
constexpr std::size_t kVariants = 64;

std::vector<std::vector<std::uint8_t>> random_payloads(std::size_t size) {
    std::mt19937 rng(static_cast<std::uint32_t>(size));
    std::vector<std::vector<std::uint8_t>> out(kVariants);
    for (auto& p : out) {
        p.resize(size);
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> text_payloads(std::size_t size) {
    static const char* const words[] = {
        "GET",     "/index.html", "HTTP/1.1", "Host:", "example.test",    "Accept:", "text/html", "the",  "agent",
        "network", "connection",  "of",       "and",   "Content-Length:", "200",     "OK",        "\r\n", "a"};
    std::mt19937 rng(static_cast<std::uint32_t>(size) + 1);
    std::vector<std::vector<std::uint8_t>> out(kVariants);
    for (auto& p : out) {
        std::string s;
        while (s.size() < size) {
            s += words[rng() % std::size(words)];
            s += ' ';
        }
        p.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return out;
}

void run(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& payloads) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvantide::models::payload_entropy(payloads[i++ % kVariants]));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloads[0].size()));
}

void BM_EntropyRandom(benchmark::State& state) {
    run(state, random_payloads(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_EntropyRandom)->Arg(20)->Arg(64)->Arg(517)->Arg(1200)->Arg(1400);

void BM_EntropyText(benchmark::State& state) { run(state, text_payloads(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_EntropyText)->Arg(64)->Arg(1400);

void BM_DomainLabelEntropy(benchmark::State& state) {
    const std::string labels[] = {"google", "x7f3k9q2m1zt8w", "cdn-assets", "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(corvantide::capture::detectors::shannon_entropy(labels[i++ % 4]));
}
BENCHMARK(BM_DomainLabelEntropy);

}  // namespace

BENCHMARK_MAIN();
