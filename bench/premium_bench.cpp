// A paid provider's 10,000-flight reply: the strict decoder next to a bare Boost.JSON parse of the
// same bytes (goal: faster than the parse), and the whole premium cycle (decode, map, merge, frame)
// per aircraft next to the community tick's BM_DecodeMergeFrame (goal: within 1.5x). Reported,
// never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "aircraft/aircraft_frame.hpp"
#include "aircraft/aircraft_handoff.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "aircraft/premium_providers.hpp"
#include "aircraft/premium_records.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "support/null_app.hpp"

namespace {
using namespace vx::aircraft;

// Seconds since the epoch. BM_PremiumCycle sets its clock to the same instant in milliseconds,
// 1'700'000'000'000, so the mapped states and the registry agree on what time it is.
constexpr double kFetched = 1'700'000'000.0;

// Every key RadarBox sends for a flight, the ones the map ignores included.
const std::string& radarbox_10k() {
    // Built on the first call and kept until the program ends. Both benchmarks take the reference
    // before their timed loop, so formatting the flights is not measured.
    static const std::string body = [] {
        std::string b = R"({"success":true,"cost":10000,"totalRecords":10000,"maxRecords":10000,"flights":[)";
        for (int i = 0; i < 10'000; ++i) {
            // The address is 0x400000 + i, so all 10,000 flights are distinct aircraft. For i = 10
            // the flight gets address 40000a, latitude -59.863, heading 70.5, vertical rate -640
            // and squawk 0012, as the code is printed in octal and cannot pass 7777.
            b += fmt::format(
                R"({}{{"aircraftModeS":"{:06x}","aircraftRegistration":"G-{:04d}","callsign":"BAW{}",)"
                R"("flightNumberIcao":"BAW{}","aircraftType":"A320","latitude":{:.6f},"longitude":{:.6f},)"
                R"("altitude":{},"groundSpeed":{:.1f},"heading":{:.1f},"verticalRate":{},"squawkCode":"{:04o}",)"
                R"("depAirportIcao":"EGLL","arrAirportIcao":"LEMD","onGround":false,"dataSource":"ADSB"}})",
                i ? "," : "", 0x400000 + i, i % 10000, i, i, -60 + std::fmod(i * 0.0137, 120.0),
                -180 + std::fmod(i * 0.0291, 360.0), 30000 + i % 10000, 300 + (i % 200) * 0.5, (i * 7) % 360 + 0.5,
                (i % 40) * 64 - 1280, i % 4096);
        }
        b += "]}";
        return b;
    }();
    return body;
}

// Keeps the fastest of five parses, the run least disturbed by the machine. The clock is read
// while the parsed value is still alive, so freeing it is not counted; the decode and cycle loops
// leave their results out in the same way.
double best_parse_ms(const std::string& body) {
    using wall = std::chrono::steady_clock;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = wall::now();
        auto v = boost::json::parse(body);
        benchmark::DoNotOptimize(v);
        best = std::min(best, std::chrono::duration<double, std::milli>(wall::now() - t0).count());
    }
    return best;
}

void BM_PremiumStrictDecode(benchmark::State& state) {
    const std::string& body = radarbox_10k();
    using wall = std::chrono::steady_clock;
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = wall::now();
        auto r = decode_radarbox_reply(body);
        if (!r) {
            // The return leaves the loop, as the library requires after an error, and also passes
            // over the ratio, which would rest on an incomplete total.
            state.SkipWithError(r.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
        total_ms += std::chrono::duration<double, std::milli>(wall::now() - t0).count();
    }
    // The mean decode over the fastest parse, so below 1 the decoder wins: 1,200 ms over 100
    // iterations against a 15 ms parse gives 12 / 15 = 0.8.
    state.counters["ratio_to_parse"] = total_ms / static_cast<double>(state.iterations()) / best_parse_ms(body);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PremiumStrictDecode)->Unit(benchmark::kMillisecond);

void BM_PremiumCycle(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const std::string& body = radarbox_10k();
    vx::FakeClock clock(static_cast<std::int64_t>(kFetched * 1000));
    // Shared by all iterations: the first pass fills it, and later passes bring the same 10,000
    // addresses again.
    AircraftRegistry registry(clock);
    AircraftHandoff handoff;
    vx::test::NullApp app;
    using wall = std::chrono::steady_clock;
    double total_ms = 0;
    std::size_t aircraft = 0;
    for (auto _ : state) {
        const auto t0 = wall::now();
        auto decoded = decode_radarbox_reply(body);
        auto states = map_radarbox(std::move(*decoded), kFetched);
        aircraft = states.size();
        for (auto& s : states) registry.upsert(std::move(s));
        auto counts = emit_aircraft_update(app, registry, handoff, clock);
        benchmark::DoNotOptimize(counts);
        total_ms += std::chrono::duration<double, std::milli>(wall::now() - t0).count();
    }
    const double per_cycle = total_ms / static_cast<double>(state.iterations());
    // Milliseconds to microseconds, then per aircraft: 20 ms for 10,000 aircraft is 2 us. The test
    // avoids dividing by zero when nothing was mapped.
    state.counters["us_per_aircraft"] = aircraft ? per_cycle * 1000.0 / static_cast<double>(aircraft) : 0.0;
    state.counters["aircraft"] = static_cast<double>(aircraft);
}
BENCHMARK(BM_PremiumCycle)->Unit(benchmark::kMillisecond);

}  // namespace
