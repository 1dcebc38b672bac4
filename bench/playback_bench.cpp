// Playback of a windowed container (reported, never asserted; goal: a seek to any frame under
// 50 ms in the backend):
// - opening it (index and meta segments);
// - a seek to a random time with an empty segment cache (the segment is read, decrypted, inflated
//   and its lines indexed, the one asked frame parsed; the next segment is read ahead but left
//   compressed), beside the floor of that work without the JSON: read, decrypt and inflate alone,
//   and beside the baseline of a cache that parsed every line of a segment into values (what one
//   segment cost a cold seek before; it decoded two, the read-ahead included);
// - a seek to a random time while scrubbing (the cache as the previous seeks left it);
// - a seek to the next frame inside a cached segment (continuous playback).
// The container: VANTORIX_BENCH_PLAYBACK_KVEX names one (make it with kvex_sample, e.g.
// `kvex_sample hour.kvex --minutes 60 --aircraft 13500 --step 1` for about 1 GB); unset, a
// 60-minute one of 300 aircraft every 5 s is made beside this run with kvex_sample.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "playback/frames.hpp"
#include "playback/loaders.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::playback;

struct BenchContainer {
    vx::test::TempDir dir;
    fs::path path;
    std::uint64_t size = 0;
    std::string error;
    BenchContainer() {
        if (const char* p = std::getenv("VANTORIX_BENCH_PLAYBACK_KVEX")) {
            path = p;
        } else {
            const fs::path tool = fs::canonical("/proc/self/exe").parent_path().parent_path() / "kvex_sample";
            path = dir / "hour.kvex";
            const std::string cmd = fmt::format("'{}' '{}' --minutes 60 --aircraft 300 --step 5 >/dev/null",
                                                tool.string(), path.string());
            if (std::system(cmd.c_str()) != 0) error = "kvex_sample failed: " + cmd;
        }
        std::error_code ec;
        size = fs::file_size(path, ec);
        if (ec) error = "no container at " + path.string();
    }
};

BenchContainer& container() {
    static BenchContainer c;
    return c;
}

// Opens the container once per benchmark and gives its bounds.
std::optional<RecordingSummary> open_it(benchmark::State& state) {
    auto& c = container();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return std::nullopt;
    }
    auto s = load_container_for_playback(c.path);
    if (!s) {
        state.SkipWithError(s.error().c_str());
        return std::nullopt;
    }
    state.counters["container_MB"] = static_cast<double>(c.size) / 1048576.0;
    return std::move(*s);
}

void clear_cache() {
    auto& st = playback_state();
    std::unique_lock lock(st.lock);
    auto& w = *st.timeline->windowed;
    w.segment_cache.clear();
    w.cache_order.clear();
}

// The open container's segment loader and the numbers of its data segments.
std::pair<std::shared_ptr<const SegmentLoader>, std::vector<std::uint32_t>> data_segments() {
    auto& st = playback_state();
    std::shared_lock lock(st.lock);
    std::vector<std::uint32_t> data;
    for (const auto& e : st.timeline->windowed->segments) data.push_back(e.segment);
    return {st.timeline->windowed->segment_loader, std::move(data)};
}

void BM_PlaybackOpenWindowed(benchmark::State& state) {
    for (auto _ : state) {
        if (!open_it(state)) break;
    }
}
BENCHMARK(BM_PlaybackOpenWindowed)->Unit(benchmark::kMillisecond);

void BM_PlaybackSeekColdCache(benchmark::State& state) {
    auto s = open_it(state);
    if (!s) return;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> when(s->start_ts, s->end_ts);
    for (auto _ : state) {
        state.PauseTiming();
        clear_cache();
        const std::int64_t ts = when(rng);
        state.ResumeTiming();
        benchmark::DoNotOptimize(playback_frame_at(ts, std::nullopt, false));
    }
    state.counters["segments"] = *s->segments;
}
BENCHMARK(BM_PlaybackSeekColdCache)->Unit(benchmark::kMillisecond);

// Runs `work` on the gzip body of a random data segment per iteration, read and decrypted.
template <class Work>
void on_random_segments(benchmark::State& state, Work work) {
    auto s = open_it(state);
    if (!s) return;
    auto [loader, data] = data_segments();
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, data.size() - 1);
    for (auto _ : state) work(*(*loader)(data[pick(rng)]));
}

// The floor of a cold seek: the one segment read, decrypted and inflated, no JSON built.
void BM_SegmentReadDecryptInflate(benchmark::State& state) {
    on_random_segments(state, [](const std::string& bytes) {
        std::size_t lines = 0;
        vx::read_gzip_lines_resync(bytes, [&](std::string_view) { ++lines; });
        benchmark::DoNotOptimize(lines);
    });
}
BENCHMARK(BM_SegmentReadDecryptInflate)->Unit(benchmark::kMillisecond);

// The baseline: one segment read, decrypted, inflated and every line parsed into frame values.
void BM_SegmentParseWhole(benchmark::State& state) {
    on_random_segments(state, [](const std::string& bytes) {
        TimelineBuilder builder;
        builder.text_budget = kMaxSegmentText;
        CatalogueMap catalogues;
        std::uint64_t unresolved = 0;
        (void)read_event_lines(builder, bytes, kMainBucket, std::nullopt, catalogues, unresolved);
        benchmark::DoNotOptimize(builder.aircraft.size());
    });
}
BENCHMARK(BM_SegmentParseWhole)->Unit(benchmark::kMillisecond);

void BM_PlaybackSeekScrubbing(benchmark::State& state) {
    auto s = open_it(state);
    if (!s) return;
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::int64_t> when(s->start_ts, s->end_ts);
    for (auto _ : state) benchmark::DoNotOptimize(playback_frame_at(when(rng), std::nullopt, false));
}
BENCHMARK(BM_PlaybackSeekScrubbing)->Unit(benchmark::kMillisecond);

void BM_PlaybackNextFrameCached(benchmark::State& state) {
    auto s = open_it(state);
    if (!s) return;
    std::int64_t ts = s->start_ts + (s->end_ts - s->start_ts) / 2;
    (void)playback_frame_at(ts, std::nullopt, false);
    for (auto _ : state) {
        // One second on, wrapping inside the same few minutes so that the cache stays warm.
        ts = s->start_ts + (s->end_ts - s->start_ts) / 2 + (ts + 1) % 60;
        benchmark::DoNotOptimize(playback_frame_at(ts, std::nullopt, false));
    }
}
BENCHMARK(BM_PlaybackNextFrameCached)->Unit(benchmark::kMillisecond);

// The whole recording played at 10x as the bar plays it: one frame asked every 200 ms tick, each
// 2 s of recorded time after the one before. A frame whose answer takes longer than the tick is
// late (the bar would show it a tick later or skip it).
void BM_PlaybackTenTimes(benchmark::State& state) {
    auto s = open_it(state);
    if (!s) return;
    for (auto _ : state) {
        clear_cache();
        std::vector<double> ms;
        for (std::int64_t ts = s->start_ts; ts <= s->end_ts; ts += 2) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(playback_frame_at(ts, std::nullopt, false));
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        state.counters["frames"] = static_cast<double>(ms.size());
        state.counters["late"] = static_cast<double>(ms.end() - std::upper_bound(ms.begin(), ms.end(), 200.0));
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
        state.counters["worst_ms"] = ms.back();
    }
}
BENCHMARK(BM_PlaybackTenTimes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
