// One request per premium poll to the paid ADS-B provider the user chose, over the box the page
// reported, with the user's key: AeroAPI flight search, RadarBox live flights, or ADS-B Exchange
// through RapidAPI. The answer is checked and mapped into AircraftState records stamped with the
// fetch time, so that the live rule and the prune treat them as every other source's.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/aircraft_state.hpp"
#include "aircraft/premium_records.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::aircraft {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kPremiumRequestTimeout{15};

struct PremiumEndpoints {
    std::string aeroapi;   // base URLs, no trailing slash
    std::string radarbox;
    std::string adsbx;
    static PremiumEndpoints from_table();
};

// The box as a paid query takes it: latitudes clamped to ±90 (south below north), longitudes
// wrapped into -180..180. A box that crosses the antimeridian keeps west > east; one that spans
// the whole world in longitude covers -180..180.
struct QueryBox {
    double west = 0, south = 0, east = 0, north = 0;
};
QueryBox query_box(double west, double south, double east, double north);
// For a rectangle query across the antimeridian: the larger side of it, so that no more than the
// view is ever paid for.
QueryBox one_side(const QueryBox& box);

// The AeroAPI "-latlong" query value: -latlong "S W N E" with 6 decimals each.
std::string aeroapi_query_value(const QueryBox& box);
// The RadarBox request body, members in key order.
std::string radarbox_body(const QueryBox& box);
// The RapidAPI path /v2/lat/{lat}/lon/{lon}/dist/{radius}/ around the box's centre.
std::string adsbx_path(const QueryBox& box);
// The circle's radius in nautical miles (1 to 250).
std::int64_t adsbx_radius(const QueryBox& box);

// A squawk given as a text (kept as received unless blank) or a number (padded to four digits).
std::optional<std::string> squawk_text(const boost::json::value& v);

// The records of each reply, mapped in list order; records without a usable position are skipped.
// fetched_s: the fetch time in Unix seconds, each record's time of position.
std::vector<AircraftState> map_aeroapi(FaResponse&& r, double fetched_s);
std::vector<AircraftState> map_radarbox(RbResponse&& r, double fetched_s);
std::vector<AircraftState> map_adsbx(AxResponse&& r, double fetched_s);

struct PremiumAnswer {
    std::vector<AircraftState> records;
    std::int64_t cost = 0;
};

// One request to the provider the label names ("aeroapi", "adsbx", anything else RadarBox). The
// client should follow no redirects: the key goes only to the provider's own host.
boost::asio::awaitable<Result<PremiumAnswer>> fetch_premium_aircraft(const net::HttpClient& client,
                                                                     const PremiumEndpoints& endpoints,
                                                                     std::string provider, std::string key,
                                                                     double west, double south, double east,
                                                                     double north, const Clock& clock);

}  // namespace vx::aircraft
