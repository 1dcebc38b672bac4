// The satellites catalogue in the backend, at 1,000 / 10,000 / 30,000 element sets: a CelesTrak
// round's publish from its element text to the satellites-update text the shell sends (parse, key
// and dedupe, take the records out, publish: the held catalogue, the recorder's hand-off, the event
// text), beside parsing the same text alone; the same with recording on (the recorder's fingerprint
// and frame); the cache file written after a round; and the start-up publish from the cache file.
// bench/floors/catalogue.mjs turns the first two into rows. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <time.h>

#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_signals.hpp"
#include "recording/recorder_state.hpp"
#include "satellites/catalog_feed.hpp"
#include "satellites/catalogue_text.hpp"
#include "satellites/satellites_store.hpp"
#include "satellites/tle_catalog.hpp"
#include "support/null_app.hpp"

namespace {
using namespace vx::satellites;
namespace fs = std::filesystem;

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

// Takes the event text as the shells do: as it is, without parsing it.
struct TextApp : vx::test::NullApp {
    std::size_t bytes = 0;
    vx::Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> text) override {
        bytes = text->size();
        return vx::ok();
    }
};

// The recorder's side of the hand-off with recording on: the catalogue is fingerprinted and
// queued as the recorder's frame, which the loop below takes out again.
struct Recorder {
    std::shared_ptr<vx::recording::FrameChannel> frames;
    Recorder() {
        static const auto channel = [] {
            auto c = std::make_shared<vx::recording::FrameChannel>(16);
            vx::recording::install_frame_sender(c);
            return c;
        }();
        frames = channel;
        vx::recording::recording_enabled = true;
        vx::recording::recorder_domain_flags.satellites = true;
    }
    ~Recorder() {
        vx::recording::recording_enabled = false;
        vx::recording::recorder_domain_flags.satellites = false;
    }
    void drain() {
        while (frames->try_receive()) {
        }
        vx::recording::last_satellites_fingerprint().clear();
    }
};

struct RecorderHandoff : SatellitesHandoff {
    void record_satellites_frame(const SatellitesSnapshot& s) override { vx::recording::record_satellites_frame(s); }
};

void publish_round(benchmark::State& state, SatellitesHandoff& handoff, Recorder* recorder) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    TextApp app;
    vx::core::AppState held;
    for (auto _ : state) {
        TleMap map;
        dedupe_tles(map, parse_tle_text(text, "active"));
        publish_satellites_snapshot(app, held, SatellitesSnapshot{1'700'000'000, tles_of_map(std::move(map))}, "celestrak",
                                    PublishMode::replace, handoff, 1'700'000'000);
        if (recorder) {
            state.PauseTiming();
            recorder->drain();
            state.ResumeTiming();
        }
    }
    state.counters["event_bytes"] = static_cast<double>(app.bytes);
}

void BM_CataloguePublish(benchmark::State& state) {
    SatellitesHandoff handoff;
    publish_round(state, handoff, nullptr);
}
BENCHMARK(BM_CataloguePublish)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_CataloguePublishRecording(benchmark::State& state) {
    Recorder recorder;
    RecorderHandoff handoff;
    publish_round(state, handoff, &recorder);
}
BENCHMARK(BM_CataloguePublishRecording)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

double thread_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The publish split into its steps, each in thread CPU time (ms per publish, as counters): the
// parse, keying and dedupe, taking the records out of the map, the held catalogue replaced (the
// old one freed) and the event text written. (The feed's malloc_trim after a publish is left out:
// it hands the freed pages back, so the next parse would fault them in again.)
void BM_CataloguePublishStages(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    vx::core::AppState held;
    double parse = 0, dedupe = 0, take = 0, replace = 0, write = 0;
    std::string out;
    for (auto _ : state) {
        double t0 = thread_ms();
        auto tles = parse_tle_text(text, "active");
        double t1 = thread_ms();
        TleMap map;
        dedupe_tles(map, std::move(tles));
        double t2 = thread_ms();
        SatellitesSnapshot snap{1'700'000'000, tles_of_map(std::move(map))};
        double t3 = thread_ms();
        std::optional<SatellitesSnapshot> old;
        held.satellites_snapshot.write([&](std::optional<SatellitesSnapshot>& h) {
            old = std::move(h);
            h = std::move(snap);
        });
        old.reset();
        double t4 = thread_ms();
        out.clear();
        held.satellites_snapshot.read([&](const std::optional<SatellitesSnapshot>& h) { append_snapshot_text(out, *h); });
        double t5 = thread_ms();
        parse += t1 - t0, dedupe += t2 - t1, take += t3 - t2, replace += t4 - t3, write += t5 - t4;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["parse_ms"] = parse / n;
    state.counters["dedupe_ms"] = dedupe / n;
    state.counters["take_ms"] = take / n;
    state.counters["replace_ms"] = replace / n;
    state.counters["text_ms"] = write / n;
}
BENCHMARK(BM_CataloguePublishStages)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_CatalogueParse(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto tles = parse_tle_text(text, "active");
        benchmark::DoNotOptimize(tles.data());
    }
}
BENCHMARK(BM_CatalogueParse)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// The round's cache file, satellites_cache.json, written through a temporary file and a rename.
void BM_CatalogueCacheWrite(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx-sat-bench-{}", ::getpid());
    fs::create_directories(dir);
    vx::core::AppState held;
    held.data_root.set(dir);
    TleMap map;
    dedupe_tles(map, parse_tle_text(catalogue_text(static_cast<int>(state.range(0))), "active"));
    held.satellites_snapshot.set(SatellitesSnapshot{1'700'000'000, tles_of_map(map)});
    for (auto _ : state) save_satellites_cache(held);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_CatalogueCacheWrite)->Arg(30000)->Unit(benchmark::kMillisecond);

// Start-up: the cache file read back and published.
void BM_CatalogueCachePublish(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx-sat-bench-{}", ::getpid());
    fs::create_directories(dir);
    vx::core::AppState held;
    held.data_root.set(dir);
    TleMap map;
    dedupe_tles(map, parse_tle_text(catalogue_text(static_cast<int>(state.range(0))), "active"));
    held.satellites_snapshot.set(SatellitesSnapshot{1'700'000'000, tles_of_map(map)});
    save_satellites_cache(held);
    TextApp app;
    SatellitesHandoff handoff;
    for (auto _ : state) {
        auto cached = load_satellites_cache(held);
        publish_satellites_snapshot(app, held, std::move(*cached), "cache", PublishMode::replace, handoff, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_CatalogueCachePublish)->Arg(30000)->Unit(benchmark::kMillisecond);

// The cache file's text parsed alone (the strict reader), beside the start-up publish.
void BM_CatalogueCacheParse(benchmark::State& state) {
    TleMap map;
    dedupe_tles(map, parse_tle_text(catalogue_text(static_cast<int>(state.range(0))), "active"));
    const std::string text = snapshot_text(SatellitesSnapshot{1'700'000'000, tles_of_map(map)});
    for (auto _ : state) {
        auto value = parse_json_strict(text);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_CatalogueCacheParse)->Arg(30000)->Unit(benchmark::kMillisecond);

// The road the publish took before: the records' value forms fingerprinted and a value tree of
// the whole catalogue turned into text.
void BM_CatalogueValueTree(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TleMap map;
        dedupe_tles(map, parse_tle_text(text, "active"));
        SatellitesSnapshot snap{1'700'000'000, tles_of_map(map)};
        std::vector<boost::json::value> values;
        values.reserve(snap.tles.size());
        for (const Tle& t : snap.tles) values.push_back(tle_value(t));
        auto fps = tle_fingerprints(values);
        std::string event = vx::json::to_text(boost::json::value_from(snap));
        benchmark::DoNotOptimize(fps.data());
        benchmark::DoNotOptimize(event.data());
    }
}
BENCHMARK(BM_CatalogueValueTree)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
