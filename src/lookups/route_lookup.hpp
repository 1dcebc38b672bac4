// The route of a flight by its callsign, from adsbdb's callsign service, cached in memory: a route
// for 6 hours, "no route known" for 30 minutes. Every failure answers "no route"; nothing is
// logged.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "lookups/lookup_cache.hpp"
#include "lookups/lookup_env.hpp"

namespace vx::lookups {

namespace asio = boost::asio;

struct RouteAirport {
    std::optional<std::string> iata, icao, name, municipality, country;
    std::optional<double> latitude, longitude;
};

struct AircraftRoute {
    std::string callsign;
    std::optional<RouteAirport> origin, destination;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const RouteAirport& a);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AircraftRoute& r);

using RouteCache = LookupCache<AircraftRoute>;
RouteCache& route_cache();

// Trimmed (Unicode White_Space) and upper-cased with the full case mapping: the cache key, the
// path segment and the reply's callsign.
std::string normalize_callsign(std::string_view callsign);

boost::asio::awaitable<std::optional<AircraftRoute>> lookup_aircraft_route(std::string callsign, const LookupEnv& env,
                                                                           RouteCache& cache);

}  // namespace vx::lookups
