// Publishing a 30,000-set catalogue in the backend: parse the element text, key and dedupe it,
// take the records out, fingerprint their value form (what the recorder does) and build the
// satellites-update text the shell sends. Beside it: the parse alone. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "satellites/tle_catalog.hpp"

namespace {
using namespace vx::satellites;

int checksum(const std::string& l) {
    int s = 0;
    for (char c : l) s += (c >= '0' && c <= '9') ? c - '0' : c == '-' ? 1 : 0;
    return s % 10;
}

// CelesTrak-shaped text: padded names, CR LF, valid checksums.
std::string catalogue_text(int n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 170);
    for (int i = 0; i < n; ++i) {
        std::string l1 = fmt::format("1 {:05d}U 20{:03d}A   24001.50000000  .00001000  00000-0  10000-3 0  999", 10000 + i, i % 900);
        std::string l2 = fmt::format("2 {:05d} {:8.4f} {:8.4f} 0001000  90.0000 {:8.4f} 15.06000000 1000", 10000 + i,
                                     53.0 + (i % 40) * 0.1, (i * 7) % 360 + 0.5, (i * 13) % 360 + 0.25);
        out += fmt::format("{:<24}\r\n{}{}\r\n{}{}\r\n", fmt::format("STARLINK-{}", i), l1, checksum(l1), l2, checksum(l2));
    }
    return out;
}

void BM_PublishCatalogue(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        TleMap map;
        dedupe_tles(map, parse_tle_text(text, "active"));
        SatellitesSnapshot snap{1'700'000'000, tles_of_map(map)};
        std::vector<boost::json::value> values;
        values.reserve(snap.tles.size());
        for (const Tle& t : snap.tles) values.push_back(tle_value(t));
        auto fps = tle_fingerprints(values);
        std::string event = vx::json::to_text(boost::json::value_from(snap));
        bytes = event.size();
        benchmark::DoNotOptimize(fps.data());
        benchmark::DoNotOptimize(event.data());
    }
    state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PublishCatalogue)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_ParseCatalogueOnly(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto tles = parse_tle_text(text, "active");
        benchmark::DoNotOptimize(tles.data());
    }
}
BENCHMARK(BM_ParseCatalogueOnly)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
