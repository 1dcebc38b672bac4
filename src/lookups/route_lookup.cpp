#include "lookups/route_lookup.hpp"

#include <boost/json/value_from.hpp>

#include "base/case_map.hpp"
#include "base/text.hpp"
#include "lookups/registry_records.hpp"

namespace vx::lookups {
namespace {

namespace bj = boost::json;

bj::value text(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }
bj::value number(const std::optional<double>& d) { return d ? bj::value(*d) : bj::value(nullptr); }

RouteAirport airport(AdsbdbAirport&& a) {
    return RouteAirport{std::move(a.iata_code), std::move(a.icao_code), std::move(a.name),
                        std::move(a.municipality), std::move(a.country_name), a.latitude, a.longitude};
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const RouteAirport& a) {
    bj::object o;
    o["iata"] = text(a.iata);
    o["icao"] = text(a.icao);
    o["name"] = text(a.name);
    o["municipality"] = text(a.municipality);
    o["country"] = text(a.country);
    o["latitude"] = number(a.latitude);
    o["longitude"] = number(a.longitude);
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
    if (auto hit = cache.fresh(key, env.clock->steady())) co_return *hit;

    auto client = env.client(kLookupUserAgent);
    if (!client) co_return std::nullopt;
    auto exchange = client->send(net::HttpRequest::get(env.adsbdb + "/v0/callsign/" + path_segment(key)));
    net::HttpResult res = co_await std::move(exchange);
    auto not_found = [&]() -> std::optional<AircraftRoute> {
        cache.store(key, std::nullopt, env.clock->steady());
        return std::nullopt;
    };
    if (!res.ok() || !res.response().success()) co_return not_found();
    auto decoded = decode_adsbdb_route_reply(res.response().body);
    if (!decoded) co_return not_found();
    AdsbdbFlightroute& fr = decoded->response.flightroute;
    if (!fr.origin && !fr.destination) co_return not_found();
    AircraftRoute route;
    route.callsign = key;
    if (fr.origin) route.origin = airport(std::move(*fr.origin));
    if (fr.destination) route.destination = airport(std::move(*fr.destination));
    cache.store(key, route, env.clock->steady());
    co_return route;
}

}  // namespace vx::lookups
