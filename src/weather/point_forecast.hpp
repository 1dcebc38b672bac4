// get_weather: the current conditions, the next 24 hours and 7 days for one clicked point. MET
// Norway's compact location forecast is asked first and reshaped into Open-Meteo's layout, so the
// page reads one layout whichever provider answered; Open-Meteo is the fallback. Answers are kept
// ten minutes under the point rounded to two decimals.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::weather {

// MET Norway's symbol code (cut at its first "_") as a WMO weather code; 0 for any other text.
unsigned met_symbol_to_wmo_code(std::string_view symbol);

// The PointWeather text of one MET Norway compact answer (keys in byte order at every level):
// the series' first 48 steps as the hours, its first seven dates as the days.
// Fails when the answer holds no time series: a reply of nulls would be cached as a success.
Result<std::string> met_norway_point_weather(const boost::json::value& answer);

// "{lat:.2f},{lon:.2f}" ("-0.00" keeps its sign).
std::string point_cache_key(double lat, double lon);
// A longitude of a world copy (beyond ±180) brought back into [-180, 180).
double wrap_longitude(double lon);

inline constexpr std::chrono::seconds kPointCacheLifetime{600};

// The process-wide point cache: an answer is served while its age in whole seconds is at most 599.
class PointCache {
public:
    std::optional<std::string> find(const std::string& key, std::chrono::steady_clock::time_point now);
    // Drops the entries 600 s old or older, then stores the answer under the key.
    void store(const std::string& key, std::string text, std::chrono::steady_clock::time_point now);
    std::size_t size();

private:
    struct Entry {
        std::string text;
        std::chrono::steady_clock::time_point stored;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

struct PointEnv {
    Clock* clock = nullptr;                         // the system clock
    std::shared_ptr<net::HttpTransport> transport;  // the shared engine
    std::string met_norway_url;                     // endpoints table: met_norway
    std::string open_meteo_url;                     // open_meteo
    PointCache* cache = nullptr;                    // the process-wide cache
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

boost::asio::awaitable<Result<std::string>> fetch_met_norway_point(double lat, double lon, PointEnv env);
boost::asio::awaitable<Result<std::string>> fetch_open_meteo_point(double lat, double lon, PointEnv env);
// The command body: cache, then the providers in order; each failure logged.
boost::asio::awaitable<Result<std::string>> get_point_weather(double lat, double lon, PointEnv env);

}  // namespace vx::weather
