// Writing and reading a 1 MB array of typed records, reported as MB/s of JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace corvantide;

// Shaped like a connection event: texts, ports, counters, a float, an optional and a list.
struct Record {
    std::string process;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    bool is_vpn = false;
    double risk_score = 0;
    std::optional<std::string> country_code;
    std::vector<std::string> tags;
};

core::Status read_value(json::Reader& r, Record& v) {
    return json::read_record(
        r, "Record", v, json::required("process", &Record::process), json::required("src_ip", &Record::src_ip),
        json::required("dst_ip", &Record::dst_ip), json::required("src_port", &Record::src_port),
        json::required("dst_port", &Record::dst_port), json::required("protocol", &Record::protocol),
        json::required("bytes_sent", &Record::bytes_sent), json::required("bytes_recv", &Record::bytes_recv),
        json::required("is_vpn", &Record::is_vpn), json::required("risk_score", &Record::risk_score),
        json::optional("country_code", &Record::country_code), json::defaulted("tags", &Record::tags));
}

void write_record(json::Writer& w, const Record& r) {
    json::ObjectWriter o(w);
    o.field_str("process", r.process);
    o.field_str("src_ip", r.src_ip);
    o.field_str("dst_ip", r.dst_ip);
    o.field_u16("src_port", r.src_port);
    o.field_u16("dst_port", r.dst_port);
    o.field_str("protocol", r.protocol);
    o.field_u64("bytes_sent", r.bytes_sent);
    o.field_u64("bytes_recv", r.bytes_recv);
    o.field_bool("is_vpn", r.is_vpn);
    o.field_f64("risk_score", r.risk_score);
    o.field_opt_str("country_code", r.country_code);
    o.field_str_list("tags", r.tags);
    o.end();
}

std::vector<Record> make_records() {
    std::vector<Record> records;
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; bytes < 1'000'000; ++i) {
        Record r;
        r.process = i % 3 == 0 ? "C:\\Program Files\\Browser\\browser.exe" : "svchost.exe";
        r.src_ip = "192.168.1." + std::to_string(i % 250);
        r.dst_ip = "203.0." + std::to_string(i % 200) + "." + std::to_string(i % 97);
        r.src_port = static_cast<std::uint16_t>(49152 + i % 16000);
        r.dst_port = i % 2 ? 443 : 53;
        r.protocol = i % 2 ? "TCP" : "UDP";
        r.bytes_sent = 1000ULL * i + 17;
        r.bytes_recv = 7919ULL * i;
        r.is_vpn = i % 11 == 0;
        r.risk_score = (i % 100) / 7.0;
        if (i % 4) r.country_code = "FR";
        if (i % 5 == 0) r.tags = {"new", "\"quoted\""};
        auto w = json::Writer::compact();
        write_record(w, r);
        bytes += w.text().size() + 1;
        records.push_back(std::move(r));
    }
    return records;
}

std::string write_all(const std::vector<Record>& records) {
    auto w = json::Writer::compact();
    json::ListWriter list(w);
    for (const auto& r : records) write_record(list.element(), r);
    list.end();
    return w.take();
}

void BM_WriteRecords(benchmark::State& state) {
    auto records = make_records();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = write_all(records);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
    const std::string text = write_all(make_records());
    for (auto _ : state) {
        auto records = json::from_json<std::vector<Record>>(text);
        if (!records) state.SkipWithError(records.error().message().c_str());
        benchmark::DoNotOptimize(records->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_SkipRecords(benchmark::State& state) {
    const std::string text = write_all(make_records());
    for (auto _ : state) {
        json::Reader r(text);
        if (!r.skip_value()) state.SkipWithError("skip failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SkipRecords)->Unit(benchmark::kMillisecond);

void BM_ReadValue(benchmark::State& state) {
    const std::string text = write_all(make_records());
    for (auto _ : state) {
        auto value = json::parse(text);
        if (!value) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&*value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
