/*
 * Turns a view box into one request in the chosen provider's own form, and the reply into aircraft
 * records in metres, metres per second and Unix seconds. fetch_premium_aircraft leads: it
 * normalises the box, builds the query, sends it through exchange(), decodes the body, checks for
 * refusals that a successful HTTP status can still carry, and maps the records. Rectangle queries
 * are cut to one side of the antimeridian, while the circle query spans it. No state is kept
 * between calls.
 */
#include "aircraft/premium_providers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/case_map.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/endpoints.hpp"

namespace vx::aircraft {
namespace {

namespace bj = boost::json;

// Factors to metres and metres per second; 1 ft/min is 0.3048 / 60 = 0.00508 m/s.
constexpr double kFeet = 0.3048;
constexpr double kKnots = 0.514444;
constexpr double kFeetPerMinute = 0.00508;

bool blank(const std::optional<std::string>& s) { return !s || trim_space(*s).empty(); }

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (blank(s)) return std::nullopt;
    return std::string(trim_space(*s));
}

std::optional<std::string> type_code(const std::optional<std::string>& s) {
    if (blank(s)) return std::nullopt;
    return unicode_upper(trim_space(*s));
}

std::optional<double> times(const std::optional<double>& v, double f) {
    if (!v) return std::nullopt;
    return *v * f;
}

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// Stands in for an id when the reply names none. Four decimals are kept, as in
// "fa:52.1000,4.2500", so an aircraft that moves further than that gets a new id.
std::string position_id(std::string_view prefix, double lat, double lon) {
    return fmt::format("{}{:.4f},{:.4f}", prefix, lat, lon);
}

// Into -180..180; a value already inside is kept exactly.
double wrap_lon(double lon) {
    if (lon >= -180.0 && lon <= 180.0) return lon;
    double w = std::fmod(lon + 180.0, 360.0);
    // fmod keeps the sign: -190 gives -10, then 350, and so 170.
    if (w < 0) w += 360.0;
    return w - 180.0;
}

std::string decoding_error(const std::string& why) { return "error decoding response body: " + why; }

struct Exchange {
    std::string error;  // empty on success
    std::string body;
};

// An error text in the result marks failure, and callers test it before they use the body. The
// view in what is kept across the wait, so its text must live until the answer is in; the callers
// pass literals.
asio::awaitable<Exchange> exchange(const net::HttpClient& client, net::HttpRequest req, std::string_view what) {
    req.with_timeout(kPremiumRequestTimeout);
    auto sent = client.send(std::move(req));
    net::HttpResult res = co_await std::move(sent);
    if (!res.ok()) co_return Exchange{res.error().message, {}};
    if (!res.response().success())
        co_return Exchange{fmt::format("{} HTTP {}", what, net::status_text(res.response().status)), {}};
    co_return Exchange{{}, std::move(res.response().body)};
}

}  // namespace

PremiumEndpoints PremiumEndpoints::from_table() {
    return {net::endpoint("flightaware_aeroapi"), net::endpoint("radarbox_api"), net::endpoint("adsbexchange_rapidapi")};
}

QueryBox query_box(double west, double south, double east, double north) {
    QueryBox b;
    b.south = std::clamp(std::min(south, north), -90.0, 90.0);
    b.north = std::clamp(std::max(south, north), -90.0, 90.0);
    // Tested before wrapping, which would fold the span: -200 to 200 would become 160 to -160, a
    // 40-degree strip instead of the whole world.
    if (east - west >= 360.0 || west - east >= 360.0) {
        b.west = -180.0;
        b.east = 180.0;
        return b;
    }
    // Into -180..180 (a west edge at 180 is -180, an east edge at -180 is 180); a box that the
    // page did not wrap, or that crosses the antimeridian, ends with west > east.
    b.west = wrap_lon(west);
    b.east = wrap_lon(east);
    if (b.east == -180.0) b.east = 180.0;
    return b;
}

// Compares the width up to 180 with the width from -180 on. For 170 to -160 these are 10 and 20
// degrees, so -180 to -160 remains; equal widths keep the side that ends at 180.
QueryBox one_side(const QueryBox& box) {
    if (box.west <= box.east) return box;
    QueryBox b = box;
    if (180.0 - box.west >= box.east + 180.0) {
        b.east = 180.0;
    } else {
        b.west = -180.0;
    }
    return b;
}

std::string aeroapi_query_value(const QueryBox& b) {
    return fmt::format("-latlong \"{:.6f} {:.6f} {:.6f} {:.6f}\"", b.south, b.west, b.north, b.east);
}

std::string radarbox_body(const QueryBox& b) {
    std::string out = "{\"incLastKnownPos\":true,\"maxLatitude\":";
    json::append_number(out, b.north);
    out += ",\"maxLongitude\":";
    json::append_number(out, b.east);
    out += ",\"minLatitude\":";
    json::append_number(out, b.south);
    out += ",\"minLongitude\":";
    json::append_number(out, b.west);
    out += '}';
    return out;
}

namespace {

struct Circle {
    double lat = 0, lon = 0;
    std::int64_t radius = 1;
};

// Half the longer side becomes the radius, with 60 nautical miles to a degree. For 50 to 52 north
// and 0 to 4 east the height is 120, the width 4 * 60 * cos(51 degrees) = 151, and the radius 76.
Circle circle(const QueryBox& b) {
    Circle c;
    c.lat = (b.north + b.south) * 0.5;
    // Across the antimeridian the centre lies between the edges the short way round.
    const double lon_span = b.west <= b.east ? b.east - b.west : b.east + 360.0 - b.west;
    c.lon = wrap_lon(b.west + lon_span * 0.5);
    if (b.west <= b.east) c.lon = (b.west + b.east) * 0.5;
    const double lat_nm = std::abs(b.north - b.south) * 60.0;
    // Meridians draw together towards the poles, so the width shrinks with the cosine; the floor
    // of 0.05 keeps it from vanishing there.
    const double lon_nm = std::abs(lon_span) * 60.0 * std::max(std::cos(c.lat * 0.017453292519943295), 0.05);
    const double r = std::clamp(std::max(lat_nm, lon_nm) * 0.5, 1.0, 250.0);
    c.radius = static_cast<std::int64_t>(std::llround(r));
    return c;
}

}  // namespace

std::int64_t adsbx_radius(const QueryBox& b) { return circle(b).radius; }

std::string adsbx_path(const QueryBox& b) {
    const Circle c = circle(b);
    return fmt::format("/v2/lat/{:.4f}/lon/{:.4f}/dist/{}/", c.lat, c.lon, c.radius);
}

std::optional<std::string> squawk_text(const bj::value& v) {
    if (v.is_string()) {
        const std::string s(v.get_string());
        if (trim_space(s).empty()) return std::nullopt;
        return s;
    }
    if (v.is_int64() || v.is_uint64() || v.is_double()) {
        std::int64_t n = 0;
        if (v.is_int64()) n = v.get_int64();
        else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(v.get_uint64());
        // A number cannot carry leading zeros, so 42 becomes "0042".
        return fmt::format("{:04}", n);
    }
    return std::nullopt;
}

// Flights without a last position, with update type P in either case, or with a missing or
// non-finite coordinate are left out. The ident gives the id where there is one, so the id holds
// from poll to poll while the aircraft moves.
std::vector<AircraftState> map_aeroapi(FaResponse&& r, double fetched_s) {
    std::vector<AircraftState> out;
    out.reserve(r.flights.size());
    for (auto& f : r.flights) {
        if (!f.last_position) continue;
        const FaPos& p = *f.last_position;
        if (p.update_type) {
            const std::string_view t = trim_space(*p.update_type);
            if (t == "P" || t == "p") continue;
        }
        if (!finite(p.latitude) || !finite(p.longitude)) continue;
        AircraftState s;
        s.callsign = trimmed(f.ident);
        s.id = s.callsign ? "fa:" + *s.callsign : position_id("fa:", *p.latitude, *p.longitude);
        s.lat = *p.latitude;
        s.lon = *p.longitude;
        s.time_pos = fetched_s;
        // The factor of 100 takes the altitude as hundreds of feet: 350 is 35,000 ft or 10,668 m.
        s.alt = p.altitude ? std::optional<double>(*p.altitude * 100.0 * kFeet) : std::nullopt;
        s.vel = times(p.groundspeed, kKnots);
        s.hdg = p.heading;
        s.ac_type = type_code(f.aircraft_type);
        s.source = "aeroapi";
        out.push_back(std::move(s));
    }
    return out;
}

// The id comes from the Mode S text, else the registration, else the position. Only the first is
// unprefixed and lower-cased, which is the form map_adsbx gives its ids.
std::vector<AircraftState> map_radarbox(RbResponse&& r, double fetched_s) {
    std::vector<AircraftState> out;
    out.reserve(r.flights.size());
    for (auto& f : r.flights) {
        if (!finite(f.latitude) || !finite(f.longitude)) continue;
        AircraftState s;
        const std::string_view mode_s = f.aircraftModeS ? trim_space(*f.aircraftModeS) : std::string_view{};
        if (!mode_s.empty()) s.id = unicode_lower(mode_s);
        else if (!blank(f.aircraftRegistration)) s.id = "rb:" + std::string(trim_space(*f.aircraftRegistration));
        else s.id = position_id("rb:", *f.latitude, *f.longitude);
        // The flight number steps in only where the callsign is absent; a blank callsign leaves
        // the record without one.
        s.callsign = f.callsign ? trimmed(f.callsign) : trimmed(f.flightNumberIcao);
        if (!blank(f.depAirportIcao)) s.origin = *f.depAirportIcao;
        s.lat = *f.latitude;
        s.lon = *f.longitude;
        s.time_pos = fetched_s;
        s.alt = times(f.altitude, kFeet);
        s.vel = times(f.groundSpeed, kKnots);
        s.hdg = f.heading;
        s.v_rate = times(f.verticalRate, kFeetPerMinute);
        s.ac_type = type_code(f.aircraftType);
        if (f.squawkCode) s.squawk = squawk_text(*f.squawkCode);
        s.source = "radarbox";
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<AircraftState> map_adsbx(AxResponse&& r, double fetched_s) {
    std::vector<AircraftState> out;
    out.reserve(r.ac.size());
    for (auto& a : r.ac) {
        // A record without a hex text is skipped, as no other member is used for an id here.
        if (!finite(a.lat) || !finite(a.lon) || blank(a.hex)) continue;
        AircraftState s;
        s.id = unicode_lower(trim_space(*a.hex));
        s.callsign = trimmed(a.flight);
        s.lat = *a.lat;
        s.lon = *a.lon;
        s.time_pos = fetched_s;
        // The member may hold something other than a number; the altitude then stays empty.
        if (a.alt_baro && a.alt_baro->is_number()) s.alt = a.alt_baro->to_number<double>() * kFeet;
        s.vel = times(a.gs, kKnots);
        s.hdg = a.track;
        s.v_rate = times(a.baro_rate, kFeetPerMinute);
        s.ac_type = type_code(a.t);
        if (!blank(a.squawk)) s.squawk = *a.squawk;
        s.source = "adsbx";
        out.push_back(std::move(s));
    }
    return out;
}

// Provider and key are taken by value and so live in the coroutine's frame across the wait;
// client, endpoints and clock are references that the caller must keep alive until the answer is
// in.
asio::awaitable<Result<PremiumAnswer>> fetch_premium_aircraft(const net::HttpClient& client,
                                                              const PremiumEndpoints& endpoints,
                                                              std::string provider, std::string key, double west,
                                                              double south, double east, double north,
                                                              const Clock& clock) {
    const QueryBox box = query_box(west, south, east, north);
    // Taken before the request goes out, so time spent waiting counts towards the records' age.
    const double fetched_s = static_cast<double>(clock.unix_ms()) / 1000.0;
    if (provider == "adsbx") {
        // The whole box is passed, since circle() handles one that crosses the antimeridian.
        auto req = net::HttpRequest::get(endpoints.adsbx + adsbx_path(box));
        req.sensitive_header("X-RapidAPI-Key", key);
        req.header("X-RapidAPI-Host", net::url_host(endpoints.adsbx).value_or(""));
        auto asked = exchange(client, std::move(req), "ADSBX(RapidAPI)");
        Exchange ex = co_await std::move(asked);
        if (!ex.error.empty()) co_return err(ex.error);
        auto decoded = decode_adsbx_reply(ex.body);
        if (!decoded) co_return err(decoding_error(decoded.error()));
        // A successful HTTP status can still carry a refusal in msg; blank text and exactly "No
        // error" let the reply through.
        if (decoded->msg) {
            const std::string_view m = trim_space(*decoded->msg);
            if (!m.empty() && m != "No error") co_return err(fmt::format("ADSBX(RapidAPI): {}", m));
        }
        co_return PremiumAnswer{map_adsbx(std::move(*decoded), fetched_s), 0};
    }
    if (provider == "aeroapi") {
        const std::string url = endpoints.aeroapi + "/aeroapi/flights/search?" +
                                net::form_encode({{"query", aeroapi_query_value(one_side(box))}});
        auto req = net::HttpRequest::get(url);
        req.sensitive_header("x-apikey", key);
        auto asked = exchange(client, std::move(req), "AeroAPI");
        Exchange ex = co_await std::move(asked);
        if (!ex.error.empty()) co_return err(ex.error);
        auto decoded = decode_aeroapi_reply(ex.body);
        if (!decoded) co_return err(decoding_error(decoded.error()));
        // Further pages are only logged, never requested, which keeps a poll to one request.
        const bool more = decoded->links && decoded->links->next && !trim_space(*decoded->links->next).empty();
        log::info("premium/aeroapi", "flights={} more_pages={}", decoded->flights.size(), more);
        co_return PremiumAnswer{map_aeroapi(std::move(*decoded), fetched_s), 1};
    }
    auto req = net::HttpRequest::post(endpoints.radarbox + "/v2/flights/live", radarbox_body(one_side(box)),
                                      "application/json");
    req.bearer(key);
    auto asked = exchange(client, std::move(req), "RadarBox");
        Exchange ex = co_await std::move(asked);
    if (!ex.error.empty()) co_return err(ex.error);
    auto decoded = decode_radarbox_reply(ex.body);
    if (!decoded) co_return err(decoding_error(decoded.error()));
    // Only an explicit false rejects the reply; a missing success member passes.
    if (decoded->success && !*decoded->success) {
        const std::string_view c = trim_space(decoded->comment);
        co_return err(fmt::format("RadarBox: {}", c.empty() ? std::string_view("request rejected") : c));
    }
    auto dash = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    log::info("premium/radarbox", "cost={} totalRecords={} maxRecords={} flights={}", decoded->cost,
              dash(decoded->totalRecords), dash(decoded->maxRecords), decoded->flights.size());
    // Read out before the reply is moved into the mapper.
    const std::int64_t cost = decoded->cost;
    co_return PremiumAnswer{map_radarbox(std::move(*decoded), fetched_s), cost};
}

}  // namespace vx::aircraft
