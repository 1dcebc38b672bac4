// OpenSky's state arrays and the glider stream's beacons: decode and merge of 10,000 states next to
// a bare Boost.JSON parse of the same bytes (goal: at most 0.9 of the parse), and beacons parsed
// and ingested per second on one thread next to a bare line split of the same buffer (goal: at
// least 1,000,000 a second, within 4 times the split). Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "aircraft/ogn_beacon.hpp"
#include "aircraft/opensky.hpp"
#include "base/log.hpp"

namespace {
using namespace vx::aircraft;

std::string states(std::size_t n) {
    std::string body = R"({"time":1700000000,"states":[)";
    for (std::size_t i = 0; i < n; ++i) {
        body += fmt::format(R"({}["{:06x}","DLH{:<5}","Germany",1699999990,1699999995,{:.4f},{:.4f},{},false,{:.2f},{:.2f},{:.2f},null,{},"{:04o}",false,0])",
                            i ? "," : "", 0x400000 + i, i % 10000, -180 + std::fmod(i * 0.0291, 360.0),
                            -60 + std::fmod(i * 0.0137, 120.0), 9000 + i % 3000, 200 + (i % 100) * 0.5,
                            (i * 7) % 360 + 0.25, (i % 20) * 0.1 - 1, 9100 + i % 3000, i % 4096);
    }
    return body + "]}";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration decodes and merges the answer, then parses it bare, so that both sides are timed
// alike, under the same load and cache: ratio_to_parse compares their medians, ratio_min their
// fastest runs.
void BM_OpenSkyDecodeMerge(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const std::string body = states(10'000);
    vx::FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    std::vector<double> total, decode, merge, parse;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto records = decode_opensky_reports(body);
        decode.push_back(ms_since(t0));
        registry.upsert_batch(records->reports);
        benchmark::DoNotOptimize(registry.size());
        total.push_back(ms_since(t0));
        merge.push_back(total.back() - decode.back());
        const auto t1 = std::chrono::steady_clock::now();
        {
            auto v = boost::json::parse(body);
            benchmark::DoNotOptimize(v);
        }
        parse.push_back(ms_since(t1));
    }
    state.counters["ratio_to_parse"] = median(total) / median(parse);
    state.counters["ratio_min"] = least(total) / least(parse);
    state.counters["parse_ms"] = median(parse);
    state.counters["decode_ms"] = median(decode);
    state.counters["merge_ms"] = median(merge);
    state.counters["total_ms"] = median(total);
    state.counters["decode_min_ms"] = least(decode);
    state.counters["merge_min_ms"] = least(merge);
    state.counters["total_min_ms"] = least(total);
    state.counters["parse_min_ms"] = least(parse);
    state.counters["aircraft"] = static_cast<double>(registry.size());
}
BENCHMARK(BM_OpenSkyDecodeMerge)->Unit(benchmark::kMillisecond);

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Where the decode and merge's time goes, in thread CPU time, each step beside a bare parse in the
// same iteration so that a loaded machine weighs on all of them alike: medians per answer.
void BM_OpenSkyStages(benchmark::State& state) {
    vx::log::set_sink([](std::string_view) {});
    const std::string body = states(10'000);
    vx::FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    registry.upsert_batch(decode_opensky_reports(body)->reports);
    std::vector<double> parse, decode, merge;
    for (auto _ : state) {
        double t = thread_cpu_ms();
        {
            auto v = boost::json::parse(body);
            benchmark::DoNotOptimize(v);
        }
        double u = thread_cpu_ms();
        parse.push_back(u - t);
        auto records = decode_opensky_reports(body);
        t = thread_cpu_ms();
        decode.push_back(t - u);
        registry.upsert_batch(records->reports);
        u = thread_cpu_ms();
        merge.push_back(u - t);
    }
    state.counters["parse_ms"] = median(parse);
    state.counters["decode_ms"] = median(decode);
    state.counters["merge_ms"] = median(merge);
    state.counters["ratio_to_parse"] = (median(decode) + median(merge)) / median(parse);
}
BENCHMARK(BM_OpenSkyStages)->Unit(benchmark::kMillisecond);

std::string beacons(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += fmt::format("FLRDD{:04X}>OGFLR,qAS,Rx{}:/1{:05d}h47{:02d}.{:02d}N/008{:02d}.{:02d}E'{:03d}/{:03d}/A={:06d} !W{}{}! "
                           "id06DD{:04X} {:+04d}fpm +0.1rot 12.0dB 0e -2.1kHz gps2x3\n",
                           i % 65536, i % 97, i % 60000, i % 60, i % 100, (i * 7) % 60, (i * 3) % 100, 1 + i % 359, i % 120,
                           1000 + i % 9000, i % 10, (i / 10) % 10, i % 65536, static_cast<int>(i % 800) - 400);
    }
    return out;
}

// Lines of a buffer as views, the way the stream's reader hands them out.
template <class F>
void each_line(const std::string& buf, F&& f) {
    const char* p = buf.data();
    const char* end = p + buf.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) nl = end;
        f(std::string_view(p, static_cast<std::size_t>(nl - p)));
        p = nl + 1;
    }
}

double split_ms(const std::string& buf) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t n = 0;
        each_line(buf, [&](std::string_view l) { n += l.size(); });
        benchmark::DoNotOptimize(n);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_OgnBeacons(benchmark::State& state) {
    const std::string buf = beacons(100'000);
    vx::FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    OgnDeviceDb db;
    const auto ingest = [&](std::string_view l) {
        if (auto b = parse_ogn_beacon(l)) ingest_ogn_beacon(*b, db, registry, 1'700'000'000);
    };
    // The steady state: the registry already holds the stream's gliders, as it does a minute after
    // connecting. Without this pass the one timed pass measured the map growing from empty (its
    // rehashes and first-touch page faults), not the beacons.
    each_line(buf, ingest);
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        each_line(buf, ingest);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double per = total_ms / static_cast<double>(state.iterations());
    state.counters["beacons_per_s"] = 100'000 / (per / 1000);
    state.counters["ratio_to_split"] = per / split_ms(buf);
}
BENCHMARK(BM_OgnBeacons)->Unit(benchmark::kMillisecond);

// The same lines the way the feed ingests them: the beacons of a burst held and merged together
// (OgnBeaconBatch, up to kOgnBatchBeacons at a time), so that their look-ups overlap.
void BM_OgnBeaconsBatched(benchmark::State& state) {
    const std::string buf = beacons(100'000);
    vx::FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    OgnDeviceDb db;
    OgnBeaconBatch batch;
    const auto ingest = [&](std::string_view l) {
        if (auto b = parse_ogn_beacon(l)) batch.add(std::move(*b), 1'700'000'000, db, registry);
    };
    each_line(buf, ingest);  // the steady state, as above
    batch.flush(db, registry);
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        each_line(buf, ingest);
        batch.flush(db, registry);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double per = total_ms / static_cast<double>(state.iterations());
    state.counters["beacons_per_s"] = 100'000 / (per / 1000);
    state.counters["ratio_to_split"] = per / split_ms(buf);
}
BENCHMARK(BM_OgnBeaconsBatched)->Unit(benchmark::kMillisecond);

// What the batched ingest's time is made of, each step alone over the same 100,000 lines and timed
// in the same iteration: the bare split; a pass over every byte of each line (the least any parse
// does); the parse alone; the two look-ups each beacon's merge makes (the registry's entry and the
// type cache's, in tables of the stream's 65,536 devices shaped as the registry's own), alone;
// and the whole batched ingest. Each `x_split` is the step's median over the split's, `min_x_split`
// the same of their fastest passes.
void BM_OgnBeaconFloors(benchmark::State& state) {
    const std::string buf = beacons(100'000);
    vx::FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    OgnDeviceDb db;
    OgnBeaconBatch batch;
    const auto ingest = [&](std::string_view l) {
        if (auto b = parse_ogn_beacon(l)) batch.add(std::move(*b), 1'700'000'000, db, registry);
    };
    each_line(buf, ingest);
    batch.flush(db, registry);
    std::vector<std::string> ids;
    each_line(buf, [&](std::string_view l) {
        if (auto b = parse_ogn_beacon(l)) ids.push_back(ogn_aircraft_id(*b));
    });
    struct TypeLike {
        InlineText<kHeldCodeBytes> category;
        InlineText<kHeldCodeBytes> ac_type;
    };
    boost::unordered_flat_map<AircraftKey, TypeLike, AircraftKeyHash, AircraftKeyEqual> types;
    for (const auto& id : ids) types.try_emplace(AircraftKey(id), TypeLike{"B1", std::nullopt});

    std::vector<double> split, bytes, parse, lookups, ingested;
    const auto timed = [](std::vector<double>& into, auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    for (auto _ : state) {
        timed(split, [&] {
            std::size_t n = 0;
            each_line(buf, [&](std::string_view l) { n += l.size(); });
            benchmark::DoNotOptimize(n);
        });
        timed(bytes, [&] {
            std::size_t n = 0;
            each_line(buf, [&](std::string_view l) {
                for (const char c : l) n += c == ' ';
            });
            benchmark::DoNotOptimize(n);
        });
        timed(parse, [&] {
            each_line(buf, [&](std::string_view l) {
                auto b = parse_ogn_beacon(l);
                benchmark::DoNotOptimize(b);
            });
        });
        timed(lookups, [&] {
            double sum = 0;
            registry.read([&](const AircraftMap& map) {
                for (const auto& id : ids) {
                    const auto it = map.find(std::string_view(id));
                    const auto t = types.find(std::string_view(id));
                    if (it != map.end()) sum += it->second.lat;
                    if (t != types.end()) sum += t->second.category.has_value();
                }
                return 0;
            });
            benchmark::DoNotOptimize(sum);
        });
        timed(ingested, [&] {
            each_line(buf, ingest);
            batch.flush(db, registry);
        });
    }
    const auto put = [&](const char* name, const std::vector<double>& v) {
        state.counters[std::string(name) + "_x_split"] = median(v) / median(split);
        state.counters[std::string("min_") + name + "_x_split"] = least(v) / least(split);
    };
    state.counters["split_ms"] = median(split);
    put("bytes", bytes);
    put("parse", parse);
    put("lookups", lookups);
    put("ingest", ingested);
    state.counters["ingest_ms"] = median(ingested);
}
BENCHMARK(BM_OgnBeaconFloors)->Unit(benchmark::kMillisecond);

}  // namespace
