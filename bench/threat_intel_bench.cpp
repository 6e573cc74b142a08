// Lookup rates of the indicator store (50,000 exact addresses and 10,000 networks), the VPN check
// and a GeoIP lookup over a generated three-database set.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"

namespace ti = corvantide::threat_intel;
namespace models = corvantide::models;

namespace {

// Built once from a fixed seed, so every run gets the same list. The order matters: indexes 0 to
// 49,999 are single addresses and 50,000 to 59,999 are networks, and the two hit benchmarks choose
// their entries by index.
const std::vector<models::IocEntry>& indicators() {
    static const std::vector<models::IocEntry> out = [] {
        std::mt19937 rng(7);
        std::vector<models::IocEntry> v;
        v.reserve(60'000);
        for (int i = 0; i < 50'000; ++i) {
            models::IocEntry e;
            e.ip_or_cidr = ti::format_ipv4(static_cast<std::uint32_t>(rng()));
            e.source = "bench";
            e.threat_name = "exact";
            v.push_back(std::move(e));
        }
        for (int i = 0; i < 10'000; ++i) {
            models::IocEntry e;
            // rng() % 13 is 0 to 12, so prefixes run from /16 to /28.
            const auto prefix = 16 + rng() % 13;
            // The address is random and its host bits are not cleared, so the text may name an
            // address inside the network instead of its base.
            e.ip_or_cidr = fmt::format("{}/{}", ti::format_ipv4(static_cast<std::uint32_t>(rng())), prefix);
            e.source = "bench";
            v.push_back(std::move(e));
        }
        return v;
    }();
    return out;
}

// The seed differs from those used for the stored entries, so the probes do not replay the same
// sequence of addresses.
std::vector<std::uint32_t> probes(std::size_t n) {
    std::mt19937 rng(11);
    std::vector<std::uint32_t> out(n);
    for (auto& p : out) p = static_cast<std::uint32_t>(rng());
    return out;
}

// The initializer of filled runs once, before the first return, so the benchmarks share one loaded
// store and pay for the load outside their loops.
ti::IocStore& store() {
    static ti::IocStore s;
    static const bool filled = [] {
        s.replace_all(indicators());
        return true;
    }();
    (void)filled;
    return s;
}

// Mostly misses, not purely: 10,000 networks of /16 to /28 average about 10,000 addresses each, so
// together they cover up to some 2.3% of the IPv4 space and a few random probes land in one.
void BM_IocLookupMiss(benchmark::State& state) {
    auto& s = store();
    const auto ips = probes(4096);
    std::size_t i = 0;
    // The mask wraps the index without a division: i = 4096 reads ips[0] again. It works because
    // 4096 is a power of two, so the probe count and the mask must change together.
    for (auto _ : state) benchmark::DoNotOptimize(s.lookup_v4(ips[i++ & 4095]));
}
BENCHMARK(BM_IocLookupMiss);

void BM_IocLookupExactHit(benchmark::State& state) {
    auto& s = store();
    std::vector<std::uint32_t> hits;
    // The stride spreads the picks over the exact part of the list: the last is 4095 * 12 =
    // 49,140, still below 50,000, where the networks begin.
    for (std::size_t i = 0; i < 4096; ++i) hits.push_back(*ti::parse_ipv4(indicators()[i * 12].ip_or_cidr));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(s.lookup_v4(hits[i++ & 4095]));
}
BENCHMARK(BM_IocLookupExactHit);

void BM_IocLookupNetworkHit(benchmark::State& state) {
    auto& s = store();
    std::vector<std::uint32_t> hits;
    for (std::size_t i = 0; i < 4096; ++i) {
        // The last pick is 50,000 + 4095 * 2 = 58,190, inside the network part of the list.
        const auto net = *ti::parse_ipv4_network(indicators()[50'000 + i * 2].ip_or_cidr);
        // The smallest network is a /28 with 16 addresses, so the one after first() still belongs
        // to it.
        hits.push_back(net.first() + 1);
    }
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(s.lookup_v4(hits[i++ & 4095]));
}
BENCHMARK(BM_IocLookupNetworkHit);

// pool is declared before v because v is constructed from it; statics are destroyed in reverse
// order, so the pool also outlives v.
ti::VpnIntel& vpn() {
    static corvantide::core::BlockingPool pool(1);
    static ti::VpnIntel v(pool);
    static const bool filled = [] {
        std::mt19937 rng(3);
        std::vector<std::pair<ti::Ipv4Network, ti::VpnMatch>> ranges;
        for (int i = 0; i < 5'000; ++i) {
            ti::Ipv4Network n{static_cast<std::uint32_t>(rng()), static_cast<std::uint8_t>(16 + rng() % 13)};
            ranges.emplace_back(n, ti::VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "range", 100});
        }
        std::unordered_map<std::uint32_t, ti::VpnMatch> exact;
        for (int i = 0; i < 20'000; ++i) {
            // emplace ignores a key that is already there, so a repeated random address leaves the
            // map slightly below 20,000 entries.
            exact.emplace(static_cast<std::uint32_t>(rng()), ti::VpnMatch{"Commercial VPN", "tolvar/vpn_ip", "a", 80});
        }
        v.install(std::move(ranges), std::move(exact), ti::VpnIntel::Clock::now());
        return true;
    }();
    (void)filled;
    return v;
}

// 64 distinct addresses: nearly all cache hits, as for the packets of a few flows; 65536: mostly misses.
void BM_VpnCheck(benchmark::State& state) {
    auto& v = vpn();
    const auto ips = probes(static_cast<std::size_t>(state.range(0)));
    // A valid mask only for power-of-two sizes: 64 gives 63 and 65536 gives 65535. An Arg of 100
    // would give 99, whose clear bits would leave many of the addresses unused.
    const auto mask = ips.size() - 1;
    std::size_t i = 0;
    // The clock is read for every check, so its cost is part of the measured time.
    for (auto _ : state) benchmark::DoNotOptimize(v.check_v4(ips[i++ & mask], ti::VpnIntel::Clock::now()));
}
BENCHMARK(BM_VpnCheck)->Arg(64)->Arg(65536);

// The script goes through a file: a single argument of this size is beyond what execve accepts.
bool write_mmdb(const std::string& path, const char* type, const std::string& inserts) {
    // Perl receives the output path as $ARGV[0] and the database type as $ARGV[1]. The callback
    // looks up the type of each map key in %t, so a key used in inserts needs an entry there.
    const std::string script =
        "use MaxMind::DB::Writer::Tree;"
        "my %t=(country=>'map',continent=>'map',city=>'map',location=>'map',names=>'map',en=>'utf8_string',"
        "iso_code=>'utf8_string',latitude=>'double',longitude=>'double',autonomous_system_number=>'uint32',"
        "autonomous_system_organization=>'utf8_string');"
        "my $tr=MaxMind::DB::Writer::Tree->new(ip_version=>6,record_size=>28,database_type=>$ARGV[1],"
        "languages=>['en'],description=>{en=>'bench'},alias_ipv6_to_ipv4=>1,map_key_type_callback=>sub{$t{$_[0]}});" +
        inserts + "open my $fh,'>:raw',$ARGV[0] or die; $tr->write_tree($fh);";
    const std::string script_path = path + ".pl";
    if (FILE* f = std::fopen(script_path.c_str(), "w")) {
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
    } else {
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // execlp returns only when it fails. _exit then ends the child without running the parent's
    // exit handlers or flushing its copied stdio buffers, and status 127 makes the function return
    // false.
    if (pid == 0) {
        ::execlp("perl", "perl", script_path.c_str(), path.c_str(), type, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns null if one of the three files cannot be written; the && chain stops at the first
// failure.
std::unique_ptr<ti::GeoIp> make_geoip() {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("cvt-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string country, asn, city;
    for (int a = 1; a < 224; ++a) {
        for (int b = 0; b < 256; b += 16) {
            const auto net = fmt::format("{}.{}.0.0/12", a, b);
            country += fmt::format(
                "$tr->insert_network('{}',{{country=>{{iso_code=>'FR',names=>{{en=>'France'}}}},"
                "continent=>{{names=>{{en=>'Europe'}}}}}});",
                net);
            asn += fmt::format(
                "$tr->insert_network('{}',{{autonomous_system_number=>{},"
                "autonomous_system_organization=>'Org {}'}});",
                net, a * 256 + b, a);
            city += fmt::format(
                "$tr->insert_network('{}',{{city=>{{names=>{{en=>'Paris'}}}},"
                "location=>{{latitude=>48.85,longitude=>2.35}}}});",
                net);
        }
    }
    const auto c = (dir / "c.mmdb").string(), n = (dir / "a.mmdb").string(), y = (dir / "y.mmdb").string();
    std::unique_ptr<ti::GeoIp> geo;
    if (write_mmdb(c, "GeoLite2-Country", country) && write_mmdb(n, "GeoLite2-ASN", asn) &&
        write_mmdb(y, "GeoLite2-City", city)) {
        geo = std::make_unique<ti::GeoIp>(ti::geoip_open(c), ti::geoip_open(n), ti::geoip_open(y), std::nullopt);
    }
    // Comes after the databases are opened, and also clears the scripts and partial files when
    // writing failed.
    std::filesystem::remove_all(dir);
    return geo;
}

void BM_GeoIpLookup(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the fixtures are generated once, and a failure is remembered too.
    static const std::unique_ptr<ti::GeoIp> geo = make_geoip();
    if (!geo) {
        state.SkipWithError("could not write the mmdb fixtures (perl MaxMind::DB::Writer)");
        return;
    }
    // Probes cover the whole address space, but the networks only first octets 1 to 223, so about
    // 33 in 256 lookups (13%) find no generated entry.
    const auto ips = probes(4096);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(geo->lookup(boost::asio::ip::address_v4(ips[i++ & 4095])));
}
BENCHMARK(BM_GeoIpLookup);

}  // namespace

BENCHMARK_MAIN();
