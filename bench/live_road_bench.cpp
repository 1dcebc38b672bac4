// The live road of one aggregator answer of n aircraft (decode, batched merge into a registry that
// already holds them, frame, event text), beside a bare Boost.JSON parse of the same bytes measured
// the same way (every iteration parses and frees the document). /1 tracks one aircraft. Read by
// bench/live_scale.mjs; reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "base/log.hpp"
#include "support/null_app.hpp"

namespace {
using namespace vx::aircraft;

// In seconds; the fake clock below takes the same moment in milliseconds.
constexpr double kDocTime = 1'700'000'000.0;

// Real-shaped records with every key the aggregators send, most of them ignored by the decoder.
std::string answer(std::size_t n) {
    std::string body = R"({"ac":[)";
    for (std::size_t i = 0; i < n; ++i) {
        // fmod keeps latitude from -60 up to 60 and longitude from -180 up to 180 however large n
        // is. Aircraft 1 is at -59.9863, -179.9709.
        const double lat = -60 + std::fmod(static_cast<double>(i) * 0.0137, 120.0);
        const double lon = -180 + std::fmod(static_cast<double>(i) * 0.0291, 360.0);
        // Doubled braces are literal ones for fmt. The hex ids count up from 400000, so aircraft 1
        // is "400001", and i % 4096 printed in octal keeps the squawk within 0000 to 7777.
        body += fmt::format(
            R"({}{{"hex":"{:06x}","type":"adsb_icao","flight":"BAW{:<5}","r":"G-{:04d}","t":"A320","dbFlags":0,)"
            R"("alt_baro":{},"alt_geom":{},"gs":{:.1f},"ias":280,"tas":460,"mach":0.784,"wd":250,"ws":20,"oat":-52,)"
            R"("tat":-24,"track":{:.2f},"track_rate":0.03,"roll":0.18,"mag_heading":118.3,"true_heading":120.1,)"
            R"("baro_rate":0,"geom_rate":-32,"squawk":"{:04o}","emergency":"none","category":"A3","nav_qnh":1013.6,)"
            R"("nav_altitude_mcp":36000,"nav_heading":119.5,"nav_modes":["autopilot","vnav","lnav","tcas"],)"
            R"("lat":{:.6f},"lon":{:.6f},"nic":8,"rc":186,"seen_pos":0.4,"version":2,"nic_baro":1,"nac_p":10,)"
            R"("nac_v":2,"sil":3,"sil_type":"perhour","gva":2,"sda":2,"alert":0,"spi":0,"mlat":[],"tisb":[],)"
            R"("messages":31205,"seen":{:.1f},"rssi":-19.6}})",
            i ? "," : "", 0x400000 + i, i % 10000, i % 4000, 30000 + i % 10000, 30500 + i % 10000,
            300 + static_cast<double>(i % 200) * 0.5, static_cast<double>((i * 7) % 360) + 0.25, i % 4096, lat, lon,
            static_cast<double>(i % 50) * 0.1);
    }
    body += R"(],"msg":"No error","now":1700000000123,"total":1,"ctime":1700000000123,"ptime":3})";
    return body;
}

// Google Benchmark may call a benchmark function several times to settle its iteration count, so
// each text is built once per size. References into a std::map stay valid when other sizes are
// added.
const std::string& cached_answer(std::size_t n) {
    static std::map<std::size_t, std::string> answers;
    auto it = answers.find(n);
    if (it == answers.end()) it = answers.emplace(n, answer(n)).first;
    return it->second;
}

// Stands at the end of the road: it keeps only the length of the latest event text, so no delivery
// is timed.
struct TextApp : vx::test::NullApp {
    std::size_t bytes = 0;
    vx::Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> text) override {
        bytes = text->size();
        return vx::ok();
    }
};

class OneTracked : public AircraftHandoff {
public:
    // The id of the second generated record, present in every size used here; the domain asked for
    // makes no difference.
    std::vector<std::string> tracked_ids_for_domain(std::string_view) override { return {"400001"}; }
};

void BM_LiveRoad(benchmark::State& state) {
    // Drops log text, so that writing it is not part of the measured time.
    vx::log::set_sink([](std::string_view) {});
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string& body = cached_answer(n);
    // 1,700,000,000,000 ms. The loop never advances it, so every iteration works at the same
    // moment.
    vx::FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000));
    AircraftRegistry registry(clock);
    AircraftHandoff plain;
    OneTracked tracked;
    // The second argument chooses: 0 takes the plain handoff, 1 the one that reports a tracked
    // aircraft. Both objects live to the end of the function, so the reference stays valid.
    AircraftHandoff& handoff = state.range(1) ? static_cast<AircraftHandoff&>(tracked) : plain;
    TextApp app;
    // Decoded and merged once before timing, so that the loop measures updates of aircraft already
    // held and not first inserts.
    auto first = decode_adsb_response(body, kDocTime);
    registry.upsert_batch(*first);
    for (auto _ : state) {
        auto decoded = decode_adsb_response(body, kDocTime);
        registry.upsert_batch(*decoded);
        // Builds the frame from the registry and ends in TextApp::emit_text, which notes the size
        // reported below.
        auto counts = emit_aircraft_update(app, registry, handoff, clock);
        benchmark::DoNotOptimize(counts);
    }
    state.counters["aircraft"] = static_cast<double>(registry.size());
    state.counters["event_bytes"] = static_cast<double>(app.bytes);
}
// Three sizes times two modes make six runs, named like BM_LiveRoad/10000/1.
BENCHMARK(BM_LiveRoad)->ArgsProduct({{1000, 10000, 30000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_LiveRoadBareParse(benchmark::State& state) {
    // The same cached string the full road decodes, so the two timings differ by the work and not
    // by the input.
    const std::string& body = cached_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = boost::json::parse(body);  // parsed and freed, like the road's own document
        benchmark::DoNotOptimize(v);
    }
}
// The sizes must match those of BM_LiveRoad, or a run would have no counterpart to be compared
// with.
BENCHMARK(BM_LiveRoadBareParse)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
