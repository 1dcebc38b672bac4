// One GFS-sized record (1440 × 721, complex packing and JPEG 2000): the grid's decode with its
// checks and the sampling onto the 1400-point lattice, beside a bare ecCodes handle and
// codes_get_double_array of the same message. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <eccodes.h>

#include <cmath>
#include <string>
#include <vector>

#include "weather/grib_decode.hpp"
#include "weather/weather_grid.hpp"

namespace {
using namespace vx::weather;

// Encodes a synthetic field with ecCodes itself, starting from a library sample, and returns the
// message as bytes that no longer depend on the handle.
std::string record(const char* packing) {
    codes_handle* h = codes_handle_new_from_samples(nullptr, "regular_ll_sfc_grib2");
    std::size_t len = std::string(packing).size();
    codes_set_string(h, "packingType", packing, &len);
    codes_set_long(h, "Ni", 1440);
    codes_set_long(h, "Nj", 721);
    // Rows run from north to south: 180 / 0.25 + 1 = 721. Longitudes stop one step short of 360,
    // which would repeat 0, giving 360 / 0.25 = 1440 columns.
    codes_set_double(h, "latitudeOfFirstGridPointInDegrees", 90);
    codes_set_double(h, "latitudeOfLastGridPointInDegrees", -90);
    codes_set_double(h, "longitudeOfFirstGridPointInDegrees", 0);
    codes_set_double(h, "longitudeOfLastGridPointInDegrees", 359.75);
    codes_set_double(h, "iDirectionIncrementInDegrees", 0.25);
    codes_set_double(h, "jDirectionIncrementInDegrees", 0.25);
    codes_set_long(h, "bitsPerValue", 16);
    std::vector<double> v(1440 * 721);
    // A smooth field, stored row by row. Its first value is 250 + 40 * 1 + 5 * 0 = 290.
    for (std::size_t r = 0; r < 721; ++r)
        for (std::size_t c = 0; c < 1440; ++c) v[r * 1440 + c] = 250 + 40 * std::cos(r * 0.004) + 5 * std::sin(c * 0.01);
    // Set last, because the values are encoded with the packing, grid size and bit count in force
    // at this point.
    codes_set_double_array(h, "values", v.data(), v.size());
    const void* msg = nullptr;
    std::size_t size = 0;
    codes_get_message(h, &msg, &size);
    // msg points into memory owned by the handle, so the bytes are copied before the handle is
    // deleted.
    std::string out(static_cast<const char*>(msg), size);
    codes_handle_delete(h);
    return out;
}

void DecodeCheckSample(benchmark::State& state, const char* packing) {
    const std::string msg = record(packing);
    // The lattice and the message are built once, leaving only decoding and sampling in the loop.
    const GridLattice lattice = build_grid_lattice(5, 9);
    for (auto _ : state) {
        auto g = decode_grib_message(msg);
        auto s = sample_grid_bilinear(g->values, g->cols, g->rows, lattice.lats, lattice.lons);
        benchmark::DoNotOptimize(s.data());
    }
}

void BareEcCodes(benchmark::State& state, const char* packing) {
    const std::string msg = record(packing);
    // Allocated once and reused, so the baseline does not pay for an output buffer in each
    // iteration.
    std::vector<double> v(1440 * 721);
    for (auto _ : state) {
        codes_handle* h = codes_handle_new_from_message(nullptr, msg.data(), msg.size());
        // In and out: the call reads the capacity and writes back the count, so it is set afresh
        // each time.
        std::size_t n = v.size();
        codes_get_double_array(h, "values", v.data(), &n);
        codes_handle_delete(h);
        benchmark::DoNotOptimize(v.data());
    }
}

}  // namespace

BENCHMARK_CAPTURE(DecodeCheckSample, complex, "grid_complex")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareEcCodes, complex, "grid_complex")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeCheckSample, jpeg2000, "grid_jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareEcCodes, jpeg2000, "grid_jpeg")->Unit(benchmark::kMillisecond);
