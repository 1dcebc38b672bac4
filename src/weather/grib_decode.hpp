// One GRIB2 message to a grid of doubles, through ecCodes, and the bilinear sampler onto the
// weather lattice. The decoder checks what the sampler relies on (a regular latitude/longitude
// grid from 90 N southward, from 0 E eastward, at least two rows) and picks the wanted field by
// its parameter and level, so a message that packs several fields (U and V together) gives the
// right one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::weather {

struct DecodedGrid {
    std::vector<double> values;  // scan order, row-major; missing points NaN
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// A field as GRIB2 codes it: discipline, parameter category and number, type and value of the
// first fixed surface (the value only where it matters, e.g. 2 m or 10 m above ground).
struct GribField {
    long discipline = 0;
    long category = 0;
    long number = 0;
    long surface = 0;
    std::optional<long> level;
};

// The field of an inventory name and level ("TMP", "2 m above ground"), or none.
std::optional<GribField> grib_field_of(std::string_view name, std::string_view level);

// Decodes the message at offset 0. With `want`, the message's field of that parameter and level
// is taken (sub: the 1-based field number the inventory gave as "N.M", 0 for none); without it,
// the first field.
Result<DecodedGrid> decode_grib_message(std::string_view bytes, const GribField* want = nullptr, unsigned sub = 0);

// Values at the lattice points (lats[i] pairs with lons[i]) of a global grid whose first row is
// at 90 N and whose first column at 0 E, bilinear.
std::vector<float> sample_grid_bilinear(const std::vector<double>& values, std::uint64_t cols, std::uint64_t rows,
                                        const std::vector<double>& lats, const std::vector<double>& lons);

}  // namespace vx::weather
