// The hazard feeds behind the Severe tab, the aurora overlay and the weather balloons:
// earthquakes (USGS), tropical storms (NHC), disaster alerts (GDACS) and the aurora grid (SWPC),
// each fetched, reshaped and kept in a cache entry of its own for a few minutes, and the
// radiosondes (SondeHub), fetched on every call. Replies are JSON text with the keys of every
// object in byte order (the radiosonde records in their declared order).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::weather {

// One process-wide reply of one feed command and when it was stored.
class FeedCache {
public:
    // The reply while its age in whole seconds is below lifetime.
    std::optional<std::string> find(std::chrono::steady_clock::time_point now, std::chrono::seconds lifetime);
    void store(std::string text, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
    std::chrono::steady_clock::time_point stored_{};
};

// What a feed call reaches; every member has the product's value when left empty.
struct FeedEnv {
    Clock* clock = nullptr;                         // the system clock
    std::shared_ptr<net::HttpTransport> transport;  // the shared engine
    std::string base_url;                           // the service's entry in the endpoints table
    FeedCache* cache = nullptr;                     // the command's process-wide entry
    std::optional<std::chrono::milliseconds> timeout;  // the feed's own when empty
};

// The reshaping of each feed's parsed answer into the reply text; each fails on an answer without
// the list it is about (an empty reply would wipe the layer and be cached).
Result<std::string> earthquakes_reply(const boost::json::value& doc);
Result<std::string> gdacs_reply(const boost::json::value& doc);
Result<std::string> aurora_reply(const boost::json::value& doc);
Result<std::string> storms_reply(const boost::json::value& doc);

// A cached feed's 2xx answer body to its reply: the body parsed, then reshaped. A body that is not
// JSON fails with "{name}: the answer is not JSON (…)".
Result<std::string> feed_reply(std::string_view name, std::string_view body,
                               Result<std::string> (*reshape)(const boost::json::value&));

// One weather balloon of the SondeHub answer.
struct Radiosonde {
    std::string serial;
    double lat = 0;
    double lon = 0;
    double alt = 0;
    std::string phase;
    std::optional<double> vel_v, vel_h, heading, temp, humidity, pressure;
    std::optional<std::string> sonde_type, manufacturer;
    std::optional<double> frequency;
    std::optional<std::int64_t> sats;
    std::optional<std::string> datetime, uploader;
};
inline constexpr std::string_view kSondeAttribution = "Radiosonde telemetry © SondeHub contributors, CC BY-SA 2.0";
inline constexpr std::size_t kMaxSondes = 50'000;

// The balloons of a SondeHub answer in byte order of their serials.
Result<std::vector<Radiosonde>> radiosondes_from(const boost::json::value& doc);
// {"sondes":[...],"count":n,"attribution":...}, each record's 17 members in declared order.
std::string radiosondes_reply(const std::vector<Radiosonde>& sondes);

boost::asio::awaitable<Result<std::string>> get_earthquakes(FeedEnv env);
boost::asio::awaitable<Result<std::string>> get_nhc_storms(FeedEnv env);
boost::asio::awaitable<Result<std::string>> get_gdacs_events(FeedEnv env);
boost::asio::awaitable<Result<std::string>> get_aurora_forecast(FeedEnv env);
boost::asio::awaitable<Result<std::string>> get_radiosondes(FeedEnv env);

}  // namespace vx::weather
