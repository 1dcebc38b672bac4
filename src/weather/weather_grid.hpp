// get_weather_grid: a coarse world forecast grid (a latitude/longitude lattice × the hours from
// the current one on × the variables the page names), built by MET Norway (one request per
// point), Open-Meteo (one request for the lattice) or the GFS GRIB2 source (gfs_grid.hpp), tried
// in a fixed order with fall-through, each grid kept for just under two hours.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "weather/grid_request.hpp"

namespace vx {
class Runtime;
}

namespace vx::weather {

// Points row by row, north to south, west to east within a row; index = row × cols + column.
struct GridLattice {
    std::vector<double> lats;
    std::vector<double> lons;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// Rows from 85 down to −85 (inclusive) by lat_step, columns from −180 up to below 180 by lon_step.
GridLattice build_grid_lattice(double lat_step, double lon_step);

// Hour-major matrices: the value of point p at hour h sits at h × points + p; NaN is missing.
struct WeatherGrid {
    std::string provider;
    std::string model;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t hour_count = 0;
    std::map<std::string, std::vector<float>> matrices;
    std::vector<double> lats;
    std::vector<double> lons;
    std::int64_t fetched_at_ms = 0;
    std::int64_t hour0_ms = 0;
};

// The reply text: members in declaration order, numbers shortest round-trip, non-finite as null.
std::string weather_grid_json(const WeatherGrid& g);

inline constexpr std::int64_t kHourMs = 3'600'000;
inline std::int64_t floor_hour(std::int64_t ms) { return (ms >= 0 ? ms : ms - kHourMs + 1) / kHourMs * kHourMs; }

// "{provider}|{model}|{variables sorted, joined with ','}".
std::string grid_cache_key(std::string_view provider, std::string_view model, std::vector<std::string> variables);
// Each value with exactly two decimals ("85.00", "-162.00").
std::vector<std::string> format_coordinate_list(const std::vector<double>& values);
// Unix ms of an RFC 3339 date-time with its offset ("2026-12-17T10:00:00Z", "...+01:00").
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

inline constexpr std::chrono::seconds kGridCacheLifetime{7200};

// The process-wide grid cache: a grid is served while its age in whole seconds is below 7200.
class GridCache {
public:
    std::optional<WeatherGrid> find(const std::string& key, std::chrono::steady_clock::time_point now);
    // Drops the stale entries, then stores the grid under the key.
    void store(const std::string& key, const WeatherGrid& grid, std::chrono::steady_clock::time_point now);
    std::size_t size();

private:
    struct Entry {
        WeatherGrid grid;
        std::chrono::steady_clock::time_point stored;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// What a grid call reaches; every member has the product's value when left empty.
struct GridEnv {
    Clock* clock = nullptr;                         // the system clock
    std::shared_ptr<net::HttpTransport> transport;  // the shared engine
    std::string met_norway_url;                     // endpoints table: met_norway
    std::string open_meteo_url;                     // open_meteo
    std::string nomads_url;                         // noaa_nomads
    GridCache* cache = nullptr;                     // the process-wide cache
    Runtime* runtime = nullptr;                     // GRIB decoding runs on its blocking pool (else inline)
};

// The provider ids in the order a request tries them.
std::vector<std::string> grid_provider_order(const GridRequest& req);

boost::asio::awaitable<Result<WeatherGrid>> build_weather_grid(GridRequest req, GridEnv env);
boost::asio::awaitable<Result<WeatherGrid>> build_met_norway_grid(std::vector<std::string> variables, GridEnv env);
boost::asio::awaitable<Result<WeatherGrid>> build_open_meteo_grid(std::vector<std::string> variables, std::string model,
                                                                  GridEnv env);

// One MET Norway point answer reduced to what the grid keeps: per time step its instant and the
// values of the eleven variables MET Norway serves (NaN where absent).
inline constexpr std::size_t kMetVariables = 11;
struct MetStep {
    std::int64_t t_ms = 0;
    float v[kMetVariables];
};
// The variable's slot in MetStep::v, or −1 for a name MET Norway does not serve.
int met_variable_slot(std::string_view name);
// None when the body is not JSON.
std::optional<std::vector<MetStep>> met_steps_from_answer(std::string_view body);

}  // namespace vx::weather
