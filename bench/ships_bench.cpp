// The ships road on one thread: AIS stream position messages through decode + gate + apply (goal:
// at least 1,000,000 messages/s) next to a bare Boost.JSON parse of the same messages, and the
// broadcast selection from a 300,000-ship table with a 250,000 budget (goal: under 30 ms).
// Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "ships/ais_decode.hpp"
#include "ships/ships_broadcast.hpp"

namespace {
namespace bj = boost::json;
using namespace vx::ships;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::size_t kShips = 20'000;
constexpr std::size_t kMessages = 100'000;

// The stream's position report as the stand-in and the real stream send it, five reports per
// ship, each a little further along its course.
std::string position(std::size_t i) {
    const std::size_t ship = i % kShips;
    const std::size_t step = i / kShips;
    const double lat = -60 + std::fmod(static_cast<double>(ship) * 0.0137, 120.0) + static_cast<double>(step) * 0.0005;
    const double lon = -180 + std::fmod(static_cast<double>(ship) * 0.0291, 360.0) + static_cast<double>(step) * 0.0005;
    const std::int64_t mmsi = 211'000'000 + static_cast<std::int64_t>(ship);
    return fmt::format(
        R"({{"Message":{{"PositionReport":{{"Cog":{:.1f},"Latitude":{:.6f},"Longitude":{:.6f},"MessageID":1,)"
        R"("NavigationalStatus":0,"PositionAccuracy":true,"RateOfTurn":0,"Sog":{:.1f},"TrueHeading":{},)"
        R"("UserID":{},"Valid":true}}}},"MessageType":"PositionReport","MetaData":{{"MMSI":{},"MMSI_String":{},)"
        R"("ShipName":"FW CARGO {}    ","latitude":{:.6f},"longitude":{:.6f},)"
        R"("time_utc":"2026-01-01 00:00:00.000000 +0000 UTC"}}}})",
        static_cast<double>(ship % 3600) / 10, lat, lon, 8 + static_cast<double>(ship % 100) / 10, ship % 360, mmsi,
        mmsi, mmsi, ship, lat, lon);
}

const std::vector<std::string>& messages() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        v.reserve(kMessages);
        for (std::size_t i = 0; i < kMessages; ++i) v.push_back(position(i));
        return v;
    }();
    return all;
}

// The session's own per-message parse.
template <class Use>
void parse_each(const std::vector<std::string>& texts, Use&& use) {
    static AisMessageParser parser;
    for (const auto& text : texts) parser.parse(text, use);
}

void BM_StreamBareParse(benchmark::State& state) {
    const auto& texts = messages();
    for (auto _ : state) {
        parse_each(texts, [](const bj::value& v) { benchmark::DoNotOptimize(&v); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_StreamBareParse)->Unit(benchmark::kMillisecond);

void BM_StreamDecodeGateApply(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const auto& texts = messages();
    ShipTable table;
    ShipStaticCache statics;
    vx::FakeClock clock(kNow);
    for (auto _ : state) {
        // Every pass is a little later, so the rows of the pass before are older and each report
        // goes through the whole gate again instead of stopping at the age check.
        clock.advance(std::chrono::minutes(1));
        parse_each(texts, [&](const bj::value& v) { apply_ais_message(v, table, statics, clock); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
    state.counters["ships"] = static_cast<double>(table.map.size());
}
BENCHMARK(BM_StreamDecodeGateApply)->Unit(benchmark::kMillisecond);

// 300,000 ships seen within the last half hour, spread over the globe.
const ShipMap& table_300k() {
    static const ShipMap map = [] {
        ShipMap m;
        m.reserve(300'000);
        for (std::int64_t i = 0; i < 300'000; ++i) {
            Ship s;
            s.mmsi = 200'000'000 + i;
            s.name = fmt::format("FW SHIP {}", i);
            s.type = 70;
            s.lat = -60 + std::fmod(static_cast<double>(i) * 0.0137, 120.0);
            s.lon = -180 + std::fmod(static_cast<double>(i) * 0.0291, 360.0);
            s.sog = 12.5;
            s.cog = static_cast<double>(i % 360);
            s.last_seen = kNow - (i * 7919) % 1'700'000;
            s.source = "live";
            m.emplace(s.mmsi, std::move(s));
        }
        return m;
    }();
    return map;
}

std::optional<vx::ViewBox> bench_box(std::int64_t which) {
    if (which == 1) return vx::ViewBox{.min_lon = -10, .max_lon = 30, .min_lat = 35, .max_lat = 70};
    return std::nullopt;
}

// range(0): 0 = the whole globe, 1 = with a view box over Europe. `select` is the emitter's
// selection (`ships_batch_rows`: the chosen rows as pointers into the table) or the same as copies
// (`build_ships_batch`, what the emitter did before it wrote from the rows).
template <auto select>
void BM_Selection(benchmark::State& state) {
    const ShipMap& map = table_300k();
    const auto box = bench_box(state.range(0));
    std::size_t picked = 0;
    for (auto _ : state) {
        auto batch = select(map, 250'000, kNow, 1'800'000, false, {}, std::nullopt, box);
        picked = batch.size();
        benchmark::DoNotOptimize(batch.data());
    }
    state.counters["batch"] = static_cast<double>(picked);
}
void BM_BroadcastSelection(benchmark::State& state) { BM_Selection<&ships_batch_rows>(state); }
void BM_BroadcastSelectionCopied(benchmark::State& state) { BM_Selection<&build_ships_batch>(state); }
BENCHMARK(BM_BroadcastSelection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BroadcastSelectionCopied)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The selection and the event text written from the chosen rows, as one tick of the emitter.
void BM_BroadcastSelectionAndText(benchmark::State& state) {
    const ShipMap& map = table_300k();
    const auto box = bench_box(state.range(0));
    std::string text;
    for (auto _ : state) {
        auto rows = ships_batch_rows(map, 250'000, kNow, 1'800'000, false, {}, std::nullopt, box);
        text.clear();
        append_ships_frame_json(text, ShipsFrameView{.time = kNow / 1000, .ships = rows, .viewport = box.has_value()});
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BroadcastSelectionAndText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
