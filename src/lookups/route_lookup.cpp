/*
 * Finds the route for a callsign and turns it into JSON. A look-up normalises the callsign into a
 * key, answers from the cache if it can, else asks adsbdb, decodes the reply, moves the airports
 * into this module's own types and stores the outcome under the same key. It is a coroutine that
 * still uses env and cache after it resumes, so both must outlive it.
 */
#include "lookups/route_lookup.hpp"

#include <boost/json/value_from.hpp>

#include "base/case_map.hpp"
#include "base/text.hpp"
#include "lookups/registry_records.hpp"

namespace vx::lookups {
namespace {

namespace bj = boost::json;

RouteAirport airport(AdsbdbAirport&& a) {
    return RouteAirport{std::move(a.iata_code), std::move(a.icao_code), std::move(a.name),
                        std::move(a.municipality), std::move(a.country_name), a.latitude, a.longitude};
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const RouteAirport& a) {
    bj::object o;
    o["iata"] = or_null(a.iata);
    o["icao"] = or_null(a.icao);
    o["name"] = or_null(a.name);
    o["municipality"] = or_null(a.municipality);
    o["country"] = or_null(a.country);
    o["latitude"] = or_null(a.latitude);
    o["longitude"] = or_null(a.longitude);
    jv = std::move(o);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const AircraftRoute& r) {
    bj::object o;
    o["callsign"] = r.callsign;
    o["origin"] = r.origin ? bj::value_from(*r.origin) : bj::value(nullptr);
    o["destination"] = r.destination ? bj::value_from(*r.destination) : bj::value(nullptr);
    jv = std::move(o);
}

RouteCache& route_cache() {
    static RouteCache cache(std::chrono::hours(6), std::chrono::minutes(30), 20'000);
    return cache;
}

std::string normalize_callsign(std::string_view callsign) { return unicode_upper(trim_space(callsign)); }

asio::awaitable<std::optional<AircraftRoute>> lookup_aircraft_route(std::string callsign, const LookupEnv& env,
                                                                    RouteCache& cache) {
    const std::string key = normalize_callsign(callsign);
    if (key.empty()) co_return std::nullopt;
    // The cached value is itself an optional, so a remembered "no route" also ends the look-up
    // here, without a request.
    if (auto hit = cache.fresh(key, env.clock->steady())) co_return *hit;

    auto client = env.client(kLookupUserAgent);
    // Without a client nothing was asked, so nothing is cached and the next call tries again.
    if (!client) co_return std::nullopt;
    auto asked = get_body(*client, env.adsbdb + "/v0/callsign/" + path_segment(key));
    const std::optional<std::string> body = co_await std::move(asked);
    // A failed request, a reply that does not decode and a route with neither end all go through
    // here, so each is remembered as "no route" until that entry expires.
    auto not_found = [&]() -> std::optional<AircraftRoute> {
        cache.store(key, std::nullopt, env.clock->steady());
        return std::nullopt;
    };
    if (!body) co_return not_found();
    auto decoded = decode_adsbdb_route_reply(*body);
    if (!decoded) co_return not_found();
    AdsbdbFlightroute& fr = decoded->response.flightroute;
    if (!fr.origin && !fr.destination) co_return not_found();
    AircraftRoute route;
    route.callsign = key;
    if (fr.origin) route.origin = airport(std::move(*fr.origin));
    if (fr.destination) route.destination = airport(std::move(*fr.destination));
    // Stored before the return, while route still holds its strings, since co_return may move them
    // out.
    cache.store(key, route, env.clock->steady());
    co_return route;
}

}  // namespace vx::lookups
