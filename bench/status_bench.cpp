// get_status on a filled-in state, serialised as the dispatcher sends it (goal: under 20 µs).
#include <benchmark/benchmark.h>

#include "core/status.hpp"
#include "base/json.hpp"

namespace {

// Both benchmarks share this one state. It is filled on the first call, and later calls return it
// unchanged.
vx::core::AppState& filled_state() {
    static vx::core::AppState state;
    // The initialiser of a static local runs once, so repeated benchmark runs don't refill the
    // state.
    static bool once = [] {
        state.aircraft_status.write([](auto& a) {
            a.ok = true;
            a.count = 9000;
            a.auth_mode = "oauth";
            a.premium_last_error = "radarbox: 401 Unauthorized";
        });
        state.ships_status.write([](auto& s) {
            s.enabled = true;
            s.count = 40000;
            s.last_error = "stream closed by peer";
        });
        state.set_satellite_source_status("celestrak", false, "");
        vx::satellites::SatellitesSnapshot snap{1'700'000'000, {}};
        // Copies one sample entry into all 12,000 slots, so the entries differ in nothing.
        snap.tles.resize(12000, {"STARLINK", "1 00000", "2 00000", "starlink"});
        state.satellites_snapshot.set(std::move(snap));
        state.ground_status.write([](auto& g) { g.count = 2500; });
        return true;
    }();
    (void)once;
    return state;
}

void BM_GetStatus(benchmark::State& bs) {
    // Fetched before the loop, so the filling is not timed.
    auto& state = filled_state();
    for (auto _ : bs) benchmark::DoNotOptimize(vx::core::get_status(state));
}
BENCHMARK(BM_GetStatus);

void BM_GetStatusAsJsonText(benchmark::State& bs) {
    auto& state = filled_state();
    for (auto _ : bs) {
        // Each pass builds the status again, so the time beyond BM_GetStatus is the cost of
        // conversion and text.
        benchmark::DoNotOptimize(vx::json::to_text(boost::json::value_from(vx::core::get_status(state))));
    }
}
BENCHMARK(BM_GetStatusAsJsonText);

}  // namespace
