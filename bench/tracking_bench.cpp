// Per-object tracking and auto-record (reported, never asserted):
// - ingest of one frame with 10 sessions: 50,000 aircraft and 30,000 ships, beside one bare pass
//   over the same array comparing each session's id (goal: at most 1.5x the bare pass);
// - packaging a week of one ship (120,000 lines) beside reading, decrypting and inflating the same
//   file (goal: at most 2x);
// - auto-record's call with no candidate, as every aircraft frame makes it (goal: under 1 % of
//   building the frame; BM_EmitAircraftUpdate in aircraft_bench is the frame).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/gzip_lines.hpp"
#include "recording/auto_record.hpp"
#include "recording/object_tracking.hpp"
#include "recording/working_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace vx::recording;

constexpr std::int64_t kT0 = 1'700'000'000;

bj::value aircraft_frame(int count) {
    bj::array states;
    states.reserve(count);
    for (int i = 0; i < count; ++i) {
        states.push_back(bj::object{{"id", fmt::format("{:06x}", 0x300000 + i)}, {"callsign", fmt::format("DLH{}", i % 900)},
                                    {"lat", 50.0 + i * 1e-4}, {"lon", 8.0 + i * 1e-4}, {"alt", 11000.0}, {"vel", 230.0}});
    }
    return bj::object{{"states", std::move(states)}, {"time", kT0}};
}

bj::value ships_frame(int count) {
    bj::array ships;
    ships.reserve(count);
    for (int i = 0; i < count; ++i) {
        ships.push_back(bj::object{{"mmsi", 257000000 + i}, {"name", fmt::format("SHIP {}", i)}, {"lat", 60.0}, {"lon", 5.0}, {"sog", 12.5}});
    }
    return bj::object{{"ships", std::move(ships)}};
}

// Ten ids spread over the frame, the last one near its end.
std::vector<std::string> ten_ids(int count, bool ships) {
    std::vector<std::string> out;
    for (int k = 0; k < 10; ++k) {
        const int i = (k + 1) * count / 10 - 1;
        out.push_back(ships ? std::to_string(257000000 + i) : fmt::format("{:06x}", 0x300000 + i));
    }
    return out;
}

void ingest_bench(benchmark::State& state, std::string_view domain, const bj::value& frame, bool ships) {
    vx::test::TempDir dir;
    vx::FakeClock clock{kT0 * 1000};
    TrackingRegistry reg(dir / "work" / "tracked", &clock);
    for (const auto& id : ten_ids(static_cast<int>(frame.at(ships ? "ships" : "states").as_array().size()), ships)) {
        (void)reg.start(domain, id, id, std::nullopt);
    }
    int n = 0;
    for (auto _ : state) {
        reg.ingest(domain, frame, kT0 + n);
        if (++n % 20 == 0) {  // the 5-second seal, outside the measure
            state.PauseTiming();
            (void)reg.flush();
            state.ResumeTiming();
        }
    }
}

// What ingest cannot do without: one pass per session over the array, comparing ids.
void bare_pass(benchmark::State& state, const bj::value& frame, bool ships) {
    const bj::array& arr = frame.at(ships ? "ships" : "states").as_array();
    const auto ids = ten_ids(static_cast<int>(arr.size()), ships);
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& id : ids) {
            for (const auto& el : arr) {
                const bj::value& v = el.as_object().at(ships ? "mmsi" : "id");
                const bool hit = v.is_string() ? std::string_view(v.get_string()) == id : bj::serialize(v) == id;
                if (hit) {
                    ++found;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_IngestTrackedAircraft(benchmark::State& state) {
    static const bj::value frame = aircraft_frame(50'000);
    ingest_bench(state, "aircraft", frame, false);
}
BENCHMARK(BM_IngestTrackedAircraft)->Unit(benchmark::kMillisecond);

void BM_BarePassAircraftIds(benchmark::State& state) {
    static const bj::value frame = aircraft_frame(50'000);
    bare_pass(state, frame, false);
}
BENCHMARK(BM_BarePassAircraftIds)->Unit(benchmark::kMillisecond);

void BM_IngestTrackedShips(benchmark::State& state) {
    static const bj::value frame = ships_frame(30'000);
    ingest_bench(state, "ships", frame, true);
}
BENCHMARK(BM_IngestTrackedShips)->Unit(benchmark::kMillisecond);

void BM_BarePassShipMmsis(benchmark::State& state) {
    static const bj::value frame = ships_frame(30'000);
    bare_pass(state, frame, true);
}
BENCHMARK(BM_BarePassShipMmsis)->Unit(benchmark::kMillisecond);

// A week of one ship: a line every 5 s, sealed as one chunk per 5 s as the registry does.
struct WeekOfOneShip {
    vx::test::TempDir dir;
    fs::path raw = dir / "work" / "tracked" / "ships-257000001-1700000000.kvexw";
    WeekOfOneShip() {
        auto w = open_working_file_for_append(raw);
        for (int i = 0; i < 120'000; ++i) {
            std::optional<vx::gzip::Writer> member;
            (void)append_line_to_member(
                member, fmt::format(R"({{"data":{{"lat":{:.5f},"lon":{:.5f},"mmsi":257000001,"name":"BALTIC","sog":12.5}},"t":{}}})",
                                    60 + i * 1e-5, 5 + i * 1e-5, kT0 + 5 * i));
            auto bytes = member->finish();
            (void)w->append(std::move(*bytes));
        }
    }
};

void BM_PackageAWeekOfOneShip(benchmark::State& state) {
    static WeekOfOneShip week;
    TrackingSession s;
    s.id = "ships-257000001-1700000000";
    s.object_type = "ships";
    s.object_id = "257000001";
    s.object_label = "BALTIC";
    s.started_at = kT0;
    const fs::path copy = week.dir / "work" / "tracked" / "copy" / "ships-257000001-1700000000.kvexw";
    for (auto _ : state) {
        state.PauseTiming();
        fs::create_directories(copy.parent_path());
        fs::copy_file(week.raw, copy, fs::copy_options::overwrite_existing);
        fs::remove_all(week.dir / "sessions");
        s.file_path = copy.string();
        state.ResumeTiming();
        benchmark::DoNotOptimize(package_tracking_session(s, week.dir / "sessions"));
    }
}
BENCHMARK(BM_PackageAWeekOfOneShip)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadDecryptInflateTheWeek(benchmark::State& state) {
    static WeekOfOneShip week;
    for (auto _ : state) {
        auto chunks = read_working_chunks_file(week.raw);
        std::size_t lines = 0;
        vx::read_gzip_lines_resync(chunks->plaintext, [&](std::string_view) { ++lines; });
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadDecryptInflateTheWeek)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AutoRecordNoCandidate(benchmark::State& state) {
    vx::test::TempDir dir;
    vx::FakeClock clock{kT0 * 1000};
    TrackingRegistry reg(dir / "work" / "tracked", &clock);
    AutoRecorder rec(&clock, [](std::function<void()> j) { j(); });
    const std::vector<EmergencyCandidate> none;
    for (auto _ : state) benchmark::DoNotOptimize(rec.run(&reg, "aircraft", none, true));
}
BENCHMARK(BM_AutoRecordNoCandidate)->Unit(benchmark::kMicrosecond);

}  // namespace
