// Recording formats (reported, never asserted):
// - recorder lines through JSON text, gzip (level 6) and a sealed working-file chunk, in MB/s of
//   line text, beside zlib level 1 (what `gzip -1` does) of the same lines (goal: at least 0.8x);
// - packaging a one-hour working set beside level-6 deflate of the same text (goal: deflate-bound);
// - opening a large container and reading one frame from its middle (goal: under 200 ms for 1 GB;
//   VANTORIX_BENCH_KVEX_MB sets the generated container's size, 256 MB unless set).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/gzip.hpp"
#include "base/json.hpp"
#include "base/gzip_lines.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/working_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace vx::recording;

// An aircraft frame as the recorder gets it: {time, states} with every member filled.
bj::value aircraft_frame(std::mt19937& rng, int count, std::int64_t t) {
    // The members below draw from one generator in statement order, so adding or reordering draws
    // changes all later values. Track reuses the longitude range moved to 0 to 360, and speed is
    // an altitude draw over 40, so 0 to 300.
    std::uniform_real_distribution<double> lat(-60, 70), lon(-180, 180), alt(0, 12000);
    bj::array states;
    for (int i = 0; i < count; ++i) {
        bj::object a;
        a["id"] = fmt::format("{:06x}", 0x300000 + i);
        // Depends on the index alone, so aircraft i keeps its id from frame to frame while its
        // position is drawn anew.
        a["callsign"] = fmt::format("DLH{}", 100 + i % 900);
        a["lat"] = lat(rng);
        a["lon"] = lon(rng);
        a["alt"] = alt(rng);
        a["track"] = lon(rng) + 180;
        a["speed"] = alt(rng) / 40;
        a["squawk"] = fmt::format("{:04}", i % 7000);
        a["emergency"] = nullptr;
        a["lastContact"] = t - i % 30;
        a["type"] = "A320";
        states.push_back(std::move(a));
    }
    bj::object frame;
    frame["states"] = std::move(states);
    // The frame's time is in milliseconds, while lastContact above and the recorded line's own t
    // are in seconds.
    frame["time"] = t * 1000;
    return frame;
}

// Returns the line without its newline, which callers add or count themselves. Assigning the data
// copies the whole value tree, so benchmarks that call this inside their loop measure that copy as
// well as the text.
std::string recorded_line(const bj::value& data, std::string_view kind, std::int64_t t) {
    bj::object o;
    o["data"] = data;
    o["kind"] = kind;
    o["t"] = t;
    return vx::json::to_text(o);
}

const std::vector<bj::value>& frames() {
    static const std::vector<bj::value> f = [] {
        // A fixed seed gives the line benchmarks the same twelve frames, 5 s apart, on every run.
        std::mt19937 rng(7);
        std::vector<bj::value> out;
        for (int i = 0; i < 12; ++i) out.push_back(aircraft_frame(rng, 2000, 1'700'000'000 + 5 * i));
        return out;
    }();
    return f;
}

void BM_RecorderLinesJsonGzipSeal(benchmark::State& state) {
    vx::test::TempDir dir;
    auto w = open_working_file_for_append(dir / "rec.kvexw");
    std::size_t bytes = 0;
    std::int64_t t = 1'700'000'000;
    for (auto _ : state) {
        // One 5-second seal: a member of a few frames.
        std::optional<vx::gzip::Writer> member;
        for (const auto& f : frames()) {
            const std::string line = recorded_line(f, "aircraft", t++);
            // The extra byte is the line's newline, which the texts of the two plain gzip
            // benchmarks also contain, so the MB/s figures share one measure.
            bytes += line.size() + 1;
            (void)append_line_to_member(member, line);
        }
        (void)w->append(*member->finish());
    }
    // Already summed over all iterations, so it is not multiplied by their number as in the
    // benchmarks that reuse one text.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecorderLinesJsonGzipSeal)->Unit(benchmark::kMillisecond);

void BM_GzipLevel1OfTheSameLines(benchmark::State& state) {
    std::string text;
    std::int64_t t = 1'700'000'000;
    // Joined before the loop, so only the compression is timed.
    for (const auto& f : frames()) text += recorded_line(f, "aircraft", t++) + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(vx::gzip::compress(text, 1));
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_GzipLevel1OfTheSameLines)->Unit(benchmark::kMillisecond);

// The two parts of the first figure: the members are level 6, as the format asks, and the lines
// are JSON text made from values.
void BM_GzipLevel6OfTheSameLines(benchmark::State& state) {
    // Same frames and times as the level 1 text, so the two figures differ by level alone.
    std::string text;
    std::int64_t t = 1'700'000'000;
    for (const auto& f : frames()) text += recorded_line(f, "aircraft", t++) + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(vx::gzip::compress(text, 6));
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_GzipLevel6OfTheSameLines)->Unit(benchmark::kMillisecond);

void BM_JsonTextOfTheLines(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Restarts in each iteration, so every pass writes identical text.
        std::int64_t t = 1'700'000'000;
        for (const auto& f : frames()) bytes += recorded_line(f, "aircraft", t++).size() + 1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonTextOfTheLines)->Unit(benchmark::kMillisecond);

// One hour: four 15-minute buckets of aircraft frames every 5 s and a scene and camera lines.
struct HourSet {
    // The session holds paths inside this directory, so it has to live as long as the session is
    // in use.
    vx::test::TempDir dir;
    PackageSource session;
    std::string all_text;
    HourSet() {
        std::mt19937 rng(11);
        const std::int64_t start = 1'700'000'000;
        for (int b = 0; b < 4; ++b) {
            const fs::path p = dir / fmt::format("rec-20231114-22{:02}.kvexw", b * 15);
            auto w = open_working_file_for_append(p);
            for (int seal = 0; seal < 180; ++seal) {
                // 180 seals of 5 s fill one 900 s bucket: bucket 2, seal 10 falls at start + 1,850
                // s. Each seal becomes one separately compressed chunk with an aircraft line and a
                // camera line.
                const std::int64_t t = start + b * 900 + seal * 5;
                std::string text = recorded_line(aircraft_frame(rng, 400, t), "aircraft", t) + "\n";
                text += recorded_line(bj::object{{"lat", 1}, {"lng", 2}, {"zoom", 3}}, "camera", t) + "\n";
                // Kept uncompressed: it is the input of the plain deflate benchmark and the byte
                // count both hour benchmarks report against.
                all_text += text;
                (void)w->append(*vx::gzip::compress(text, 6));
            }
            session.files.push_back(p.string());
        }
        session.id = "ses-bench";
        session.name = "bench";
        session.started_ts = start;
        session.ended_ts = start + 3600;
    }
};

void BM_PackageOneHour(benchmark::State& state) {
    // Built before the timed loop starts, and only once even if the library calls this function
    // again.
    static HourSet set;
    for (auto _ : state) {
        auto r = package_recording(set.session, std::nullopt, set.dir / "out.kvex");
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(set.all_text.size() * state.iterations()));
}
// Three fixed iterations instead of a number the library picks by running time, as each one
// handles the full hour.
BENCHMARK(BM_PackageOneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeflateLevel6OfTheHour(benchmark::State& state) {
    // A separate object from the one in the packaging benchmark, but the seed is the same, so it
    // holds the same text.
    static HourSet set;
    for (auto _ : state) benchmark::DoNotOptimize(vx::gzip::compress(set.all_text, 6));
    state.SetBytesProcessed(static_cast<std::int64_t>(set.all_text.size() * state.iterations()));
}
BENCHMARK(BM_DeflateLevel6OfTheHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// A large container of barely compressible frames, so that its size on disk is what was asked.
struct LargeContainer {
    vx::test::TempDir dir;
    fs::path path;
    std::uint64_t size = 0;
    LargeContainer() {
        std::size_t mb = 256;
        if (const char* v = std::getenv("VANTORIX_BENCH_KVEX_MB")) mb = std::strtoul(v, nullptr, 10);
        std::mt19937_64 rng(3);
        // 48 KiB is divisible by three, so base64 makes exactly 65,536 characters of it without
        // padding. Those carry 6 random bits each, so compression gets back little more than the
        // base64 overhead.
        std::string noise(48 * 1024, '\0');
        const std::int64_t start = 1'700'000'000;
        PackageSource s;
        s.id = "ses-large";
        s.name = "large";
        s.started_ts = start;
        std::int64_t t = start;
        const std::size_t per_file = 64u << 20;
        // Counts compressed bytes, since the size on disk is the target. The limits are tested
        // between chunks, so a file may pass 64 MiB by part of a chunk; the default 256 MB makes
        // four files.
        for (std::size_t written = 0, f = 0; written < (mb << 20); ++f) {
            const fs::path p = dir / fmt::format("rec-{:04}.kvexw", f);
            auto w = open_working_file_for_append(p);
            for (std::size_t in_file = 0; in_file < per_file && written < (mb << 20);) {
                std::string text;
                for (int k = 0; k < 20; ++k) {
                    for (auto& c : noise) c = static_cast<char>(rng());
                    // The line can be put together by hand because base64 text has no character
                    // that JSON must escape. Times advance one second per line, so a chunk spans
                    // 20 s.
                    text += fmt::format(R"({{"data":{{"blob":"{}"}},"kind":"aircraft","t":{}}})",
                                        vx::base64::encode(noise), t++) + "\n";
                }
                auto gz = *vx::gzip::compress(text, 1);
                // The size is read before the buffer is moved into the append below.
                in_file += gz.size();
                written += gz.size();
                (void)w->append(std::move(gz));
            }
            s.files.push_back(p.string());
        }
        s.ended_ts = t;
        path = dir / "large.kvex";
        // Stays 0 if packaging fails, and the container_MB counter then shows 0.
        size = package_recording(s, std::nullopt, path).value_or(0);
    }
};

void BM_OpenContainerReadMiddleFrame(benchmark::State& state) {
    static LargeContainer c;
    for (auto _ : state) {
        // Each step feeds the next: the header locates the index and carries the salt for the key,
        // and the index gives the segment to read. All of it is repeated per iteration, so the
        // time is that of a cold open in code, key derivation included.
        auto h = read_container_header(c.path);
        auto index = read_container_index(c.path, h->header, h->header_bytes);
        if (!index) {
            state.SkipWithError(index.error().c_str());
            break;
        }
        // Half the segment count, rounded down: with 9 segments this is index 4.
        const auto& seg = index->segments[index->segments.size() / 2];
        const auto key = *vx::sealed::derive_container_key(*vx::base64::decode(h->header.kdf.salt), 2);
        auto plain = read_container_segment(c.path, seg, key, h->header_bytes);
        std::optional<bj::value> frame;
        // Only the first line is parsed. The callback returns nothing and so cannot stop the
        // reader, which means the segment's other lines are still walked and counted in the time.
        vx::read_gzip_lines_resync(*plain, [&](std::string_view line) {
            if (!frame) frame = *vx::json::parse(line);
        });
        benchmark::DoNotOptimize(frame);
    }
    state.counters["container_MB"] = static_cast<double>(c.size) / 1048576.0;
}
BENCHMARK(BM_OpenContainerReadMiddleFrame)->Unit(benchmark::kMillisecond);

}  // namespace
