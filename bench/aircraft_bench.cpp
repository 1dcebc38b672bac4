// Decode + merge + frame of a 10,000-aircraft aggregator answer (goal: under 20 ms on one core),
// next to a bare Boost.JSON parse of the same bytes. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/shell.hpp"
#include "support/null_app.hpp"

namespace {
using namespace vx::aircraft;

constexpr double kDocTime = 1'700'000'000.0;

// Real-shaped records: every key the aggregators send, most of them ignored by the decoder.
std::string answer(std::size_t n) {
    std::string body = R"({"ac":[)";
    for (std::size_t i = 0; i < n; ++i) {
        const double lat = -60 + std::fmod(i * 0.0137, 120.0);
        const double lon = -180 + std::fmod(i * 0.0291, 360.0);
        body += fmt::format(
            R"({}{{"hex":"{:06x}","type":"adsb_icao","flight":"BAW{:<5}","r":"G-{:04d}","t":"A320","dbFlags":0,)"
            R"("alt_baro":{},"alt_geom":{},"gs":{:.1f},"ias":280,"tas":460,"mach":0.784,"wd":250,"ws":20,"oat":-52,)"
            R"("tat":-24,"track":{:.2f},"track_rate":0.03,"roll":0.18,"mag_heading":118.3,"true_heading":120.1,)"
            R"("baro_rate":0,"geom_rate":-32,"squawk":"{:04o}","emergency":"none","category":"A3","nav_qnh":1013.6,)"
            R"("nav_altitude_mcp":36000,"nav_heading":119.5,"nav_modes":["autopilot","vnav","lnav","tcas"],)"
            R"("lat":{:.6f},"lon":{:.6f},"nic":8,"rc":186,"seen_pos":0.4,"version":2,"nic_baro":1,"nac_p":10,)"
            R"("nac_v":2,"sil":3,"sil_type":"perhour","gva":2,"sda":2,"alert":0,"spi":0,"mlat":[],"tisb":[],)"
            R"("messages":31205,"seen":{:.1f},"rssi":-19.6}})",
            i ? "," : "", 0x400000 + i, i % 10000, i % 4000, 30000 + i % 10000, 30500 + i % 10000, 300 + (i % 200) * 0.5,
            (i * 7) % 360 + 0.25, i % 4096, lat, lon, (i % 50) * 0.1);
    }
    body += R"(],"msg":"No error","now":1700000000123,"total":10000,"ctime":1700000000123,"ptime":3})";
    return body;
}

const std::string& answer_10k() {
    static const std::string body = answer(10'000);
    return body;
}

// Stands in for the shell: serialises the event payload as the transport would, then drops it.
// DroppingApp drops it unread, to show the pipeline's own share.
class NullApp : public vx::shell::AppHandle {
public:
    bool has_window(std::string_view) override { return true; }
    void close_window(std::string_view) override {}
    vx::Result<void> maximize_window(std::string_view) override { return vx::ok(); }
    vx::Result<void> show_window(std::string_view) override { return vx::ok(); }
    vx::Result<void> focus_window(std::string_view) override { return vx::ok(); }
    vx::Result<void> set_fullscreen(std::string_view, bool) override { return vx::ok(); }
    vx::Result<bool> is_fullscreen(std::string_view) override { return false; }
    vx::Result<void> emit(std::string_view, const boost::json::value& payload) override {
        bytes = vx::json::to_text(payload).size();
        return vx::ok();
    }
    vx::Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> text) override {
        bytes = text->size();
        return vx::ok();
    }
    void notify(std::string_view, std::string_view) override {}
    void post(std::function<void()> fn) override { fn(); }
    bool on_event_loop_thread() const override { return true; }
    bool save_dialog_returned(const std::filesystem::path&) const override { return false; }
    std::size_t bytes = 0;
};

class DroppingApp : public NullApp {
public:
    vx::Result<void> emit(std::string_view, const boost::json::value& payload) override {
        bytes = payload.as_object().at("states").as_array().size();
        return vx::ok();
    }
    vx::Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> text) override {
        bytes = text->size();
        return vx::ok();
    }
};

double bare_parse_ms(const std::string& body) {
    using clock = std::chrono::steady_clock;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = clock::now();
        auto v = boost::json::parse(body);
        benchmark::DoNotOptimize(v);
        best = std::min(best, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    return best;
}

void BM_BareJsonParse(benchmark::State& state) {
    const std::string& body = answer_10k();
    for (auto _ : state) {
        auto v = boost::json::parse(body);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    const std::string& body = answer_10k();
    for (auto _ : state) {
        auto r = decode_adsb_response(body, kDocTime);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The whole road of one answer: decode, merge every record into a registry that already holds the
// same aircraft from the previous answer (the steady state), build the frame's event value. The
// shell's serialisation of that value is measured apart (BM_FrameOnly/1 minus BM_FrameOnly/0).
void BM_DecodeMergeFrame(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const std::string& body = answer_10k();
    vx::FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000));
    AircraftRegistry registry(clock);
    AircraftHandoff handoff;
    DroppingApp app;
    auto first = decode_adsb_response(body, kDocTime);
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto& s : *first) registry.upsert(std::move(s));

    using wall = std::chrono::steady_clock;
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = wall::now();
        auto decoded = decode_adsb_response(body, kDocTime);
        for (auto& s : *decoded) registry.upsert(std::move(s));
        auto counts = emit_aircraft_update(app, registry, handoff, clock);
        benchmark::DoNotOptimize(counts);
        total_ms += std::chrono::duration<double, std::milli>(wall::now() - t0).count();
    }
    const double per_iteration = total_ms / static_cast<double>(state.iterations());
    state.counters["ratio_to_parse"] = per_iteration / bare_parse_ms(body);
    state.counters["frame_aircraft"] = static_cast<double>(app.bytes);
    state.counters["aircraft"] = static_cast<double>(registry.size());
}
BENCHMARK(BM_DecodeMergeFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeRatio(benchmark::State& state) {
    const std::string& body = answer_10k();
    using wall = std::chrono::steady_clock;
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = wall::now();
        auto r = decode_adsb_response(body, kDocTime);
        benchmark::DoNotOptimize(r);
        total_ms += std::chrono::duration<double, std::milli>(wall::now() - t0).count();
    }
    state.counters["ratio_to_parse"] = total_ms / static_cast<double>(state.iterations()) / bare_parse_ms(body);
}
BENCHMARK(BM_DecodeRatio)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_MergeOnly(benchmark::State& state) {
    const std::string& body = answer_10k();
    vx::FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000));
    AircraftRegistry registry(clock);
    auto decoded = decode_adsb_response(body, kDocTime);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = *decoded;
        state.ResumeTiming();
        for (auto& s : copy) registry.upsert(std::move(s));
    }
}
BENCHMARK(BM_MergeOnly)->Unit(benchmark::kMillisecond);

// The frame of a 10,000-aircraft registry, with and without the serialisation the shell does.
void BM_FrameOnly(benchmark::State& state) {
    const std::string& body = answer_10k();
    vx::FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000));
    AircraftRegistry registry(clock);
    auto decoded = decode_adsb_response(body, kDocTime);
    for (auto& s : *decoded) registry.upsert(std::move(s));
    AircraftHandoff handoff;
    NullApp serialising;
    DroppingApp dropping;
    const bool serialise = state.range(0) != 0;
    for (auto _ : state) {
        auto counts = serialise ? emit_aircraft_update(serialising, registry, handoff, clock)
                                : emit_aircraft_update(dropping, registry, handoff, clock);
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_FrameOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The live road of one aggregator answer of n aircraft (decode, batched merge into a registry that
// already holds them, frame, event text), beside a bare Boost.JSON parse of the same bytes measured
// the same way (every iteration parses and frees the document). /1 tracks one aircraft. Read by
// bench/live_scale.mjs.
namespace {

const std::string& cached_answer(std::size_t n) {
    static std::map<std::size_t, std::string> answers;
    auto it = answers.find(n);
    if (it == answers.end()) it = answers.emplace(n, answer(n)).first;
    return it->second;
}

struct TextApp : vx::test::NullApp {
    std::size_t bytes = 0;
    vx::Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> text) override {
        bytes = text->size();
        return vx::ok();
    }
};

// The hand-off of an app that records nothing, as the live road runs while no recording is on.
class NotRecording : public AircraftHandoff {
public:
    bool wants_aircraft_frame() override { return false; }
};

class OneTracked : public NotRecording {
public:
    std::vector<std::string> tracked_ids_for_domain(std::string_view) override { return {"400001"}; }
};

void BM_LiveRoad(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string& body = cached_answer(n);
    vx::FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000));
    AircraftRegistry registry(clock);
    NotRecording plain;
    OneTracked tracked;
    AircraftHandoff& handoff = state.range(1) ? static_cast<AircraftHandoff&>(tracked) : plain;
    TextApp app;
    auto first = decode_adsb_response(body, kDocTime);
    registry.upsert_batch(*first);
    for (auto _ : state) {
        auto decoded = decode_adsb_response(body, kDocTime);
        registry.upsert_batch(*decoded);
        auto counts = emit_aircraft_update(app, registry, handoff, clock);
        benchmark::DoNotOptimize(counts);
    }
    state.counters["aircraft"] = static_cast<double>(registry.size());
    state.counters["event_bytes"] = static_cast<double>(app.bytes);
}
BENCHMARK(BM_LiveRoad)->ArgsProduct({{1000, 10000, 30000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_LiveRoadBareParse(benchmark::State& state) {
    const std::string& body = cached_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = boost::json::parse(body);  // parsed and freed, like the road's own document
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_LiveRoadBareParse)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

// Where the live road's time goes: each stage of one answer timed in thread CPU time beside a bare
// parse of the same bytes, interleaved in every iteration so that a loaded machine weighs on all of
// them alike. Counters are milliseconds per answer.
namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_LiveRoadStages(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string& body = cached_answer(n);
    vx::FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000));
    AircraftRegistry registry(clock);
    NotRecording handoff;
    TextApp app;
    auto first = decode_adsb_response(body, kDocTime);
    registry.upsert_batch(*first);
    double parse = 0, decode = 0, merge = 0, frame = 0;
    for (auto _ : state) {
        double t = thread_cpu_ms();
        {
            auto v = boost::json::parse(body);
            benchmark::DoNotOptimize(v);
        }
        double u = thread_cpu_ms();
        parse += u - t;
        auto decoded = decode_adsb_response(body, kDocTime);
        t = thread_cpu_ms();
        decode += t - u;
        registry.upsert_batch(*decoded);
        decoded = vx::Result<std::vector<AircraftState>>(std::vector<AircraftState>{});
        u = thread_cpu_ms();
        merge += u - t;
        auto counts = emit_aircraft_update(app, registry, handoff, clock);
        benchmark::DoNotOptimize(counts);
        frame += thread_cpu_ms() - u;
    }
    const double k = static_cast<double>(state.iterations());
    state.counters["parse_ms"] = parse / k;
    state.counters["decode_ms"] = decode / k;
    state.counters["merge_ms"] = merge / k;
    state.counters["frame_ms"] = frame / k;
    state.counters["road_to_parse"] = (decode + merge + frame) / parse;
}
BENCHMARK(BM_LiveRoadStages)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
