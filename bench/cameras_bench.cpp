// The camera catalogue's offline copy at 60,000 cameras: sealing the document to the file and
// opening the file back to a document, beside a bare boost::json serialise and parse of the same
// text (the goal: open within 1.3x of the bare parse). Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cameras/catalog_cache.hpp"

namespace {
namespace bj = boost::json;
using namespace vx::cameras;

bj::value catalogue(int n) {
    bj::array list;
    for (int i = 0; i < n; ++i) {
        list.push_back(bj::object{{"id", fmt::format("cam-{:05d}", i)}, {"name", fmt::format("Camera number {}", i)},
                                  {"lat", -60 + (i % 1200) * 0.1}, {"lon", -180 + (i % 3600) * 0.1},
                                  {"city", "Helsinki"}, {"country", "Finland"}, {"videoId", fmt::format("vid{:08d}", i)},
                                  {"tags", bj::array{"harbor", "port"}}});
    }
    return bj::object{{"cameras", std::move(list)}};
}

const std::string kInstall(32, 'i');

void BM_CatalogueSeal(benchmark::State& state) {
    const auto doc = catalogue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto f = seal_catalog(doc, {kInstall, 1'700'000'000});
        benchmark::DoNotOptimize(f);
    }
}

void BM_CatalogueOpen(benchmark::State& state) {
    const auto file = *seal_catalog(catalogue(static_cast<int>(state.range(0))), {kInstall, 1'700'000'000});
    for (auto _ : state) {
        auto r = load_catalog_cache(file, kInstall);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_CatalogueBareSerialise(benchmark::State& state) {
    const auto doc = catalogue(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bj::serialize(doc));
}

void BM_CatalogueBareParse(benchmark::State& state) {
    const std::string text = bj::serialize(catalogue(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(bj::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_CatalogueSeal)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueOpen)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueBareSerialise)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueBareParse)->Arg(60000)->Unit(benchmark::kMillisecond);
