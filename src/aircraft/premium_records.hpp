// The reply records of the three paid ADS-B providers (AeroAPI flight search, RadarBox live
// flights, ADS-B Exchange through RapidAPI) and their strict decoders (base/strict_json.hpp).
// The records carry the providers' own units; premium_providers.cpp maps them.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::aircraft {

struct FaPos {
    std::optional<double> latitude, longitude;
    std::optional<double> altitude;     // hundreds of feet
    std::optional<double> groundspeed;  // knots
    std::optional<double> heading;
    std::optional<std::string> update_type;
};

struct FaLinks {
    std::optional<std::string> next;
};

struct FaFlight {
    std::optional<std::string> ident;
    std::optional<std::string> aircraft_type;
    std::optional<FaPos> last_position;
};

struct FaResponse {
    std::vector<FaFlight> flights;
    std::optional<FaLinks> links;
};

struct RbFlight {
    std::optional<std::string> aircraftModeS, aircraftRegistration, callsign, flightNumberIcao, aircraftType;
    std::optional<double> latitude, longitude;
    std::optional<double> altitude;      // feet
    std::optional<double> groundSpeed;   // knots
    std::optional<double> heading;
    std::optional<double> verticalRate;  // feet per minute
    std::optional<boost::json::value> squawkCode;
    std::optional<std::string> depAirportIcao;
};

struct RbResponse {
    std::int64_t cost = 0;
    std::vector<RbFlight> flights;
    std::optional<bool> success;
    std::string comment;
    std::optional<std::int64_t> totalRecords;
    std::optional<std::int64_t> maxRecords;
};

struct AxAircraft {
    std::optional<std::string> hex, flight;
    std::optional<double> lat, lon;
    std::optional<boost::json::value> alt_baro;  // feet, or a text such as "ground"
    std::optional<double> gs, track, baro_rate;
    std::optional<std::string> squawk, t;
};

struct AxResponse {
    std::vector<AxAircraft> ac;
    std::optional<std::string> msg;
};

Result<FaResponse> decode_aeroapi_reply(std::string_view body);
Result<RbResponse> decode_radarbox_reply(std::string_view body);
Result<AxResponse> decode_adsbx_reply(std::string_view body);

}  // namespace vx::aircraft
