// The transit road: decoding 36 feeds of 5,000 vehicles each beside libprotobuf parsing the same
// bodies (goal: at least 1.5x faster); the whole poll cycle over them to the ground-update text
// (goal: under 100 ms); and the import of a ~25 MB archive to its four files beside inflating
// the four members alone and `sqlite3 .import --csv` of them into memory (goal: faster than the
// latter, within 3x of the former). Reported, never asserted.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/app_state.hpp"
#include "core/transit_handoff.hpp"
#include "core/user_prefs.hpp"
#include "gtfs_rt_subset.pb.h"
#include "transit/agency_table.hpp"
#include "transit/gtfs_realtime.hpp"
#include "transit/gtfs_static.hpp"
#include "transit/ground_poll.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = vxtest::gtfsrt;
using namespace vx::transit;

constexpr std::size_t kFeeds = 36;
constexpr std::size_t kVehicles = 5000;
constexpr std::int64_t kNow = 1'700'000'000;

std::string feed_body(std::size_t feed, float shift = 0) {
    pb::FeedMessage m;
    m.mutable_header()->set_gtfs_realtime_version("2.0");
    m.mutable_header()->set_timestamp(kNow);
    for (std::size_t j = 0; j < kVehicles; ++j) {
        pb::FeedEntity* e = m.add_entity();
        e->set_id(fmt::format("e{}", j));
        pb::VehiclePosition* vp = e->mutable_vehicle();
        vp->mutable_trip()->set_trip_id(fmt::format("T{}-{}", feed, j));
        vp->mutable_trip()->set_route_id(fmt::format("R{}", j % 120));
        vp->mutable_vehicle()->set_id(fmt::format("V{}", j));
        vp->set_timestamp(kNow - static_cast<std::int64_t>(j % 60));
        vp->mutable_position()->set_latitude(40.0f + static_cast<float>(j % 1000) * 0.001f + shift);
        vp->mutable_position()->set_longitude(-74.0f + static_cast<float>(feed) * 0.01f);
        vp->mutable_position()->set_bearing(static_cast<float>(j % 360));
        vp->mutable_position()->set_speed(6.5f);
    }
    return m.SerializeAsString();
}

const std::vector<std::string>& bodies() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (std::size_t f = 0; f < kFeeds; ++f) v.push_back(feed_body(f));
        return v;
    }();
    return all;
}

// The same vehicles a little further north.
const std::vector<std::string>& moved_bodies() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (std::size_t f = 0; f < kFeeds; ++f) v.push_back(feed_body(f, 0.0005f));
        return v;
    }();
    return all;
}

void BM_DecodeFeeds(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const auto& b : bodies()) bytes += b.size();
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& b : bodies()) n += decode_feed_message(b)->entity.size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["vehicles"] = static_cast<double>(kFeeds * kVehicles);
}
BENCHMARK(BM_DecodeFeeds)->Unit(benchmark::kMillisecond);

void BM_DecodeFeedsLibprotobuf(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const auto& b : bodies()) bytes += b.size();
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& b : bodies()) {
            pb::FeedMessage m;
            m.ParseFromString(b);
            n += static_cast<std::size_t>(m.entity_size());
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeFeedsLibprotobuf)->Unit(benchmark::kMillisecond);

struct NoTracking : vx::core::TransitHandoff {};

// One whole cycle: the feed list with a key for every keyed agency (36 feeds), every feed answered
// at once from memory, decoded, merged, pruned, and the frame's text written, spread over a pool
// like the app's. Timed: the steady cycle (the map already holds the same vehicles, as every 30 s
// in the app; with the argument 1 every vehicle has moved since the cycle before, so none keeps
// its text; with 2, the steady cycle on the cycle's thread alone, no pool); `first_cycle_ms`: the
// app's first cycle, into an empty map.
void BM_CycleToGroundUpdateText(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx-transit-bench-{}", ::getpid());
    fs::create_directories(dir);
    vx::core::UserPrefs prefs;
    for (const auto& a : transit_agency_table())
        if (!a.keyedFeeds.empty()) prefs.transit_agency_keys[a.id] = "bench-key";
    (void)vx::core::save_user_prefs(dir, prefs);
    vx::core::AppState app;
    app.data_root.set(dir);
    app.ground_enabled = true;
    std::map<std::string, std::size_t> feed_of;
    for (const auto& a : transit_agency_table())
        for (const auto* list : {&a.realtimeFeeds, &a.keyedFeeds})
            for (const auto& f : *list) feed_of[f.url.substr(0, f.url.find('?'))] = feed_of.size() % kFeeds;
    bool moved = false;
    auto transport = std::make_shared<vx::net::FunctionTransport>([&](const vx::net::HttpRequest& r, const vx::net::HttpClientConfig&) {
        vx::net::HttpResponse res;
        res.status = 200;
        std::size_t i = 0;
        for (const auto& [prefix, n] : feed_of)
            if (r.url.starts_with(prefix)) i = n;
        res.body = (moved ? moved_bodies() : bodies())[i];
        return vx::net::HttpResult(std::move(res));
    });
    vx::FakeClock clock(kNow * 1000);
    CycleDeps deps{*ground_http_client(transport), &clock, std::make_shared<NoTracking>(), nullptr};
    // The app's blocking pool: four threads.
    asio::thread_pool pool(4);
    if (state.range(0) != 2) deps.spread = pool_spread(pool, 4);
    std::size_t text_bytes = 0;
    deps.emit = [&](std::shared_ptr<const std::string> t) { text_bytes = t->size(); };
    GroundVehicles map;
    SubwayStateMap subway;
    std::size_t count = 0;
    const auto cycle = [&] {
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { count = co_await run_ground_cycle(app, map, subway, deps); }, asio::detached);
        io.run();
    };
    // The answers are made before anything is timed; the first cycle (into an empty map, on
    // fresh buffers) is timed on its own, the rest are the steady cycles of a running app.
    (void)bodies();
    if (state.range(0) == 1) (void)moved_bodies();
    const auto first_start = std::chrono::steady_clock::now();
    cycle();
    const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
    for (auto _ : state) {
        moved = state.range(0) == 1 && !moved;
        cycle();
    }
    state.counters["first_cycle_ms"] = first_ms;
    state.counters["vehicles"] = static_cast<double>(count);
    state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
    fs::remove_all(dir);
    vx::log::set_sink(nullptr);
}
BENCHMARK(BM_CycleToGroundUpdateText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A synthetic agency of ~25 MB zipped (~86 MB of text): 150,000 stops, 30,000 shapes of 60 points, 400,000 trips.
struct Archive {
    std::string zip;
    std::vector<std::pair<std::string, std::string>> members;
};
const Archive& archive() {
    static const Archive a = [] {
        Archive out;
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0, 1);
        std::string stops = "stop_id,stop_name,stop_lat,stop_lon,zone_id\n";
        for (int i = 0; i < 150'000; ++i)
            stops += fmt::format("S{},\"Street {}, corner {}\",{:.6f},{:.6f},Z{}\n", i, i, i % 97, 40 + u(rng), -74 + u(rng), i % 9);
        std::string shapes = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence,shape_dist_traveled\n";
        for (int s = 0; s < 30'000; ++s)
            for (int k = 0; k < 60; ++k)
                shapes += fmt::format("SH{},{:.6f},{:.6f},{},{:.1f}\n", s, 40 + u(rng), -74 + u(rng), k + 1, k * 101.5);
        std::string trips = "route_id,service_id,trip_id,shape_id,direction_id\n";
        for (int t = 0; t < 400'000; ++t) trips += fmt::format("R{},WK,T{},SH{},{}\n", t % 3000, t, t % 30'000, t % 2);
        std::string routes = "route_id,agency_id,route_short_name,route_type\n";
        for (int r = 0; r < 3000; ++r) routes += fmt::format("R{},A,{},{}\n", r, r, r % 4);
        out.members = {{"stops.txt", stops}, {"shapes.txt", shapes}, {"trips.txt", trips}, {"routes.txt", routes}};
        zip_error_t ze;
        zip_error_init(&ze);
        zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
        zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
        zip_source_keep(src);
        for (const auto& [name, text] : out.members)
            zip_file_add(za, name.c_str(), zip_source_buffer(za, text.data(), text.size(), 0), ZIP_FL_ENC_UTF_8);
        zip_close(za);
        zip_source_open(src);
        zip_source_seek(src, 0, SEEK_END);
        out.zip.resize(static_cast<std::size_t>(zip_source_tell(src)));
        zip_source_seek(src, 0, SEEK_SET);
        zip_source_read(src, out.zip.data(), out.zip.size());
        zip_source_close(src);
        zip_source_free(src);
        return out;
    }();
    return a;
}

// The import on its threads (`threads`: up to four, as the machine has cores; 1 for the one-thread
// figure); `cpu_ms`: the CPU time of all the process's threads per import, beside the wall time.
void import_archive(benchmark::State& state, unsigned threads) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx-transit-import-{}", ::getpid());
    fs::create_directories(dir);
    const std::string& zip = archive().zip;
    double cpu_ms = 0;
    for (auto _ : state) {
        const std::clock_t cpu_start = std::clock();
        GtfsMerge merge(kMaxTableLine, kImportChunk, threads);
        (void)merge.add_archive(zip);
        std::ofstream(dir / "a-stops.json") << merge.stops_json();
        std::ofstream(dir / "a-shapes.json") << merge.shapes_json();
        std::ofstream(dir / "a-route-shapes.json") << merge.route_shapes_json();
        std::ofstream(dir / "a-route-types.json") << merge.route_types_json();
        benchmark::DoNotOptimize(merge.stop_count());
        cpu_ms += 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    }
    state.counters["archive_MB"] = static_cast<double>(zip.size()) / 1e6;
    state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
    state.counters["threads"] = threads ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    fs::remove_all(dir);
}
void BM_ImportArchiveToFourFiles(benchmark::State& state) { import_archive(state, 0); }
BENCHMARK(BM_ImportArchiveToFourFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ImportArchiveOneThread(benchmark::State& state) { import_archive(state, 1); }
BENCHMARK(BM_ImportArchiveOneThread)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InflateFourMembers(benchmark::State& state) {
    const std::string& zip = archive().zip;
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        zip_error_t ze;
        zip_error_init(&ze);
        zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &ze);
        zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
        std::size_t total = 0;
        for (const char* name : {"stops.txt", "shapes.txt", "trips.txt", "routes.txt"}) {
            zip_file_t* f = zip_fopen(za, name, 0);
            for (zip_int64_t got; (got = zip_fread(f, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(got);
            zip_fclose(f);
        }
        zip_discard(za);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_InflateFourMembers)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sqlite3 shell's CSV import of the four tables (written out once) into an in-memory database.
void BM_Sqlite3ImportCsv(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx-transit-sqlite-{}", ::getpid());
    fs::create_directories(dir);
    std::string script;
    for (const auto& [name, text] : archive().members) {
        std::ofstream(dir / name) << text;
        script += fmt::format(".import --csv {} {}\n", (dir / name).string(), name.substr(0, name.find('.')));
    }
    std::ofstream(dir / "import.sql") << script;
    const std::string cmd = fmt::format("sqlite3 :memory: < {} > /dev/null 2>&1", (dir / "import.sql").string());
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed (is the sqlite3 shell installed?)");
            break;
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Sqlite3ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
