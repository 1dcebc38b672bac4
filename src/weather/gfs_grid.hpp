// The GFS GRIB2 grid source (provider "grib-gfs"): the NOMADS run of the clock's hour, each forecast
// hour's inventory (.idx), one byte-range request per wanted record, each record decoded as one
// GRIB2 message and sampled onto the 5 × 9 degree lattice, converted to the page's units.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "weather/weather_grid.hpp"

namespace vx::weather {

struct GfsField {
    std::string name;
    std::string level;
    bool operator==(const GfsField&) const = default;
};

struct IdxRecord {
    std::uint32_t number = 0;
    unsigned sub = 0;  // the field within a shared message ("5.2" → 2), 0 for a plain number
    std::uint64_t offset = 0;
    std::string name;
    std::string level;
    std::string forecast;
};

// Unix ms of the run a clock at now_ms reads: now − 4 h, down to 00, 06, 12 or 18 UTC.
std::int64_t latest_gfs_run(std::int64_t now_ms);
std::vector<GfsField> gfs_fields_for_variables(const std::vector<std::string>& variables);
// "pgrb2b" for the UV-B fields, else "pgrb2".
std::string gfs_product_for_param(std::string_view field_name);
// {base}/gfs.YYYYMMDD/HH/atmos/gfs.tHHz.{product}.0p25.fFFF (base: the NOMADS tree's root URL).
std::string gfs_file_url(std::string_view base, std::int64_t run_ms, std::uint32_t forecast_hour, std::string_view product);
std::vector<IdxRecord> parse_grib_idx(std::string_view text);
std::optional<std::uint32_t> parse_idx_forecast_hour(std::string_view forecast);
// "A-B hour acc fcst" → (A, B).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_idx_window(std::string_view forecast);

boost::asio::awaitable<Result<WeatherGrid>> build_gfs_grid(std::vector<std::string> variables, GridEnv env);

}  // namespace vx::weather
