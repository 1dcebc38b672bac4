// The reply records of the two public aircraft registries: adsbdb (an aircraft by its ICAO
// address, a route by callsign) and hexdb (an aircraft by its address), with their strict
// decoders (base/strict_json.hpp).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::lookups {

struct AdsbdbAircraft {
    std::optional<std::string> type, icao_type, manufacturer, registration, registered_owner,
        registered_owner_country_name, url_photo, url_photo_thumbnail;
};
struct AdsbdbResponseInner {
    AdsbdbAircraft aircraft;
};
struct AdsbdbResponse {
    AdsbdbResponseInner response;
};

struct AdsbdbAirport {
    std::optional<std::string> iata_code, icao_code, name, municipality, country_name;
    std::optional<double> latitude, longitude;
};
struct AdsbdbFlightroute {
    std::optional<AdsbdbAirport> origin, destination;
};
struct AdsbdbRouteResponseInner {
    AdsbdbFlightroute flightroute;
};
struct AdsbdbRouteResponse {
    AdsbdbRouteResponseInner response;
};

struct HexdbAircraft {
    std::optional<std::string> ICAOTypeCode, Manufacturer, Type, Registration, RegisteredOwners;
};

Result<AdsbdbResponse> decode_adsbdb_aircraft_reply(std::string_view body);
Result<AdsbdbRouteResponse> decode_adsbdb_route_reply(std::string_view body);
Result<HexdbAircraft> decode_hexdb_aircraft_reply(std::string_view body);

}  // namespace vx::lookups
