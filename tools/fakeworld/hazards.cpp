// The hazard feeds: USGS's day of earthquakes, NHC's current storms, GDACS's event list, SWPC's
// aurora grid, SondeHub's balloons and FIRMS's area CSV. Every answer is a function of the seed
// and the clock (balloons move between polls, quakes age); each carries the rows a reader must
// cope with (positions off the globe, missing members, wrong kinds, hostile text). The quakes, the
// aurora grid and the FIRMS CSV are built in hazard_bodies.hpp, which the backend benchmark shares.
//
// Control at /control/hazards?service=<usgs|nhc|gdacs|swpc|sondehub|firms>&... (answers every
// service's request counter and switches as JSON):
//   status=<n>     the service answers that status (with a short text body)
//   slow_ms=<n>    the service waits that long first
//   html=1         a 200 HTML page in place of its answer
//   shape=1        a 200 JSON answer of the wrong shape (a bare array for SondeHub, an object
//                  without its list for the others)
//   oversize=1     an answer past the app's row cap
//   hostile=1      names and links of markup, javascript: URLs and 10 kB names
//   crlf=1         CR LF line ends (FIRMS)
//   reset=1        (without service) every switch off, counters to zero
#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "hazard_bodies.hpp"
#include "service.hpp"

namespace fakeworld {
namespace {

namespace bj = boost::json;
using namespace hazard_bodies;

// A default Switches leaves the normal answer alone: status 0 means no forced status, and slow_ms
// 0 means no wait.
struct Switches {
    int status = 0;
    long slow_ms = 0;
    bool html = false, shape = false, oversize = false, hostile = false, crlf = false;
};

// State shared by the feed handlers and the control route, which run on the threads of their
// connections. The mutex guards both maps, and even a lookup with [] needs it, since that inserts
// a default entry for a name not seen before.
struct HazardControl {
    std::mutex mutex;
    std::map<std::string, Switches> by_service;
    std::map<std::string, long> counts;
};

// The names under which the control route reports. They have to match the strings the handlers
// pass to enter(), or a service's count would go up under a key that the report leaves out.
const char* const kServices[] = {"usgs", "nhc", "gdacs", "swpc", "sondehub", "firms"};

// Eight fixed rows, so the seed plays no part here and only lastUpdate moves with the clock,
// staying an hour old.
std::string storms(bool hostile) {
    bj::array list;
    struct S {
        const char* id;
        const char* name;
        const char* cls;
        const char* intensity;
        double lat, lon;
    };
    // The rows mix id prefixes (al, ep, cp, wp) and classifications (TD, TS, HU, PTC). The last
    // has an empty intensity, so a reader also meets a storm without a wind figure.
    const S rows[] = {
        {"al012026", "Alpha", "TD", "30", 14.0, -45.0},   {"al022026", "Bravo", "TS", "45", 18.5, -60.0},
        {"al032026", "Charlie", "HU", "70", 22.0, -70.0}, {"ep042026", "Delta", "HU", "90", 15.0, -110.0},
        {"ep052026", "Echo", "HU", "100", 12.5, -125.0},  {"cp062026", "Foxtrot", "HU", "120", 16.0, -150.0},
        {"wp072026", "Golf", "HU", "150", 20.0, 135.0},   {"al082026", "Hotel", "PTC", "", 30.0, -75.0},
    };
    for (const S& s : rows) {
        // The fourth character of the id tells the rows apart: "al012026" has '1' there and the
        // others '2' to '8', so hostile text replaces the first name alone. A row with an empty
        // intensity gets an empty pressure too.
        bj::object o{{"id", s.id}, {"binNumber", "AT1"}, {"name", hostile && s.id[3] == '1' ? kMarkup : s.name},
                     {"classification", s.cls}, {"intensity", s.intensity}, {"pressure", std::string(s.intensity).empty() ? "" : "990"},
                     {"latitude", fmt::format("{:.1f}N", s.lat)}, {"longitude", fmt::format("{:.1f}W", std::fabs(s.lon))},
                     {"latitudeNumeric", s.lat}, {"longitudeNumeric", s.lon}, {"movementDir", 285},
                     {"movementSpeed", 12}, {"lastUpdate", iso(now_ms() - 3'600'000)}};
        list.push_back(std::move(o));
    }
    return vx::json::to_text(bj::object{{"activeStorms", list}});
}

// Builds 18 events, one for each pair of type and level, each as a point followed by a polygon of
// the same event. With the three odd rows at the end that makes 39 features, of which a reader
// should keep 18. The seed moves the positions only; types, levels and names stay the same.
std::string gdacs(std::uint64_t seed, bool hostile) {
    bj::array features;
    const char* types[] = {"EQ", "TC", "FL", "VO", "DR", "WF"};
    const char* levels[] = {"Green", "Orange", "Red"};
    int k = 0;
    for (int t = 0; t < 6; ++t) {
        // k runs on through both loops as 3 * t + l, so it numbers the events 0 to 17 and gives
        // each its own random draws. A red TC has t = 1 and l = 2, hence k = 5.
        for (int l = 0; l < 3; ++l, ++k) {
            // Longitude falls between -170 and 170 and latitude between -50 and 60, which leaves
            // room for the bbox and the polygon, one degree wider, to stay on the globe.
            const double lon = r3(-170 + 340 * unit(seed, k, 11)), lat = r3(-50 + 110 * unit(seed, k, 12));
            std::string name = fmt::format("{} {} alert {}", levels[l], types[t], k);
            std::string description = fmt::format("Stand-in {} event in region {}", types[t], k);
            // Only the first event gets the markup name and the 10,000-character description,
            // while the javascript: report link below goes into all 18 events.
            if (hostile && k == 0) name = kMarkup, description = std::string(10'000, 'D');
            features.push_back(bj::object{
                {"type", "Feature"},
                {"bbox", bj::array{lon - 1, lat - 1, lon + 1, lat + 1}},
                {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{lon, lat}}}},
                {"properties", bj::object{{"eventtype", types[t]}, {"alertlevel", levels[l]}, {"name", name},
                                          {"description", description}, {"country", "Standinland"},
                                          {"fromdate", iso(now_ms() - 86'400'000)}, {"todate", iso(now_ms())},
                                          {"alertscore", l + 1},
                                          {"url", bj::object{{"report", hostile ? "javascript:alert(1)" : "https://www.gdacs.org/report.aspx"},
                                                             {"details", "https://www.gdacs.org/details"}}}}}});
            // The same event's area, which the reply drops.
            features.push_back(bj::object{{"type", "Feature"},
                                          {"geometry", bj::object{{"type", "Polygon"}, {"coordinates", bj::array{bj::array{bj::array{lon, lat}, bj::array{lon + 1, lat}, bj::array{lon, lat + 1}, bj::array{lon, lat}}}}}},
                                          {"properties", bj::object{{"eventtype", types[t]}, {"name", "area"}}}});
        }
    }
    // The type is "point" in lower case, so a reader that compares it exactly with "Point" drops
    // the row.
    features.push_back(bj::object{{"type", "Feature"}, {"geometry", bj::object{{"type", "point"}, {"coordinates", bj::array{1, 2}}}}});
    // The longitude is a string, which a reader must not take for a number.
    features.push_back(bj::object{{"type", "Feature"}, {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{"30", -2}}}}});
    // The position has the right kinds but lies off the globe, with latitude -95.
    features.push_back(bj::object{{"type", "Feature"}, {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{30.5, -95.0}}}}});
    return vx::json::to_text(bj::object{{"type", "FeatureCollection"}, {"features", features}});
}

// Builds one object keyed by serial: n generated balloons and five fixed ones. Serial and random
// draws depend on the seed and i alone, so a balloon keeps its identity between polls while the
// clock moves its position and height.
std::string sondes(std::uint64_t seed, std::size_t n, bool hostile) {
    const std::int64_t now = now_ms();
    const double minutes = static_cast<double>(now) / 60'000.0;
    bj::object all;
    const char* makers[] = {"Vaisala", "Graw", "Meteomodem"};
    const char* types[] = {"RS41-SGP", "DFM17", "M20"};
    for (std::size_t i = 0; i < n; ++i) {
        // The starting point, with latitude from -60 to 70 and longitude from -180 to 180.
        // Latitude stays fixed for the whole flight; only longitude drifts.
        const double lat0 = -60 + 130 * unit(seed, i, 21), lon0 = -180 + 360 * unit(seed, i, 22);
        // Each balloon flies a 2-hour cycle: up at 5 m/s to 30 km, then down.
        const double cycle = std::fmod(minutes + 120 * unit(seed, i, 23), 120.0);
        // cycle is in minutes. The climb takes 100 of them at 300 m a minute (5 m/s), the fall the
        // other 20 at 1500 m a minute (25 m/s), which matches vel_v. So cycle 40 gives 12,000 m
        // going up and cycle 110 gives 15,000 m coming down.
        const bool up = cycle < 100;
        const double alt = up ? cycle * 300 : std::max(0.0, 30'000 - (cycle - 100) * 1500);
        const double vel_v = up ? 5.0 : -25.0;
        // Eastward drift in degrees, 0.005 to 0.015 a minute depending on the balloon. It counts
        // from the clock's epoch, so it grows without limit and has to be wrapped.
        const double drift = minutes * 0.01 * (0.5 + unit(seed, i, 24));
        // Wraps the longitude back to -180 to 180. Adding 540 (180 plus a full turn) keeps fmod's
        // argument positive: 170 with a drift of 20 gives 730, then 10, then -170.
        const double lon = std::fmod(lon0 + drift + 540, 360) - 180;
        // i is part of the serial, so two balloons can't share a key and overwrite each other,
        // whatever the three digits from mix() are.
        std::string serial = fmt::format("S{:05}-{:03}", i, mix(seed + i) % 1000);
        // Pressure follows from the height, falling by a factor of e every 7000 m: about 182 at
        // 12,000 m. The datetime is 5 to 64 seconds old, depending on i. Hostile markup appears
        // only in the first balloon's uploader_callsign.
        bj::object s{{"lat", r3(lat0)}, {"lon", r3(lon)}, {"alt", std::round(alt)}, {"vel_v", vel_v},
                     {"vel_h", r3(8 + 10 * unit(seed, i, 25))}, {"heading", std::round(360 * unit(seed, i, 26))},
                     {"temp", r3(15 - alt / 150)}, {"humidity", std::round(80 * unit(seed, i, 27))},
                     {"pressure", r3(1013 * std::exp(-alt / 7000))}, {"type", types[i % 3]},
                     {"manufacturer", makers[i % 3]}, {"frequency", r3(400 + 6 * unit(seed, i, 28))},
                     {"sats", static_cast<std::int64_t>(6 + i % 8)}, {"datetime", iso(now - 5000 - static_cast<std::int64_t>(i % 60) * 1000)},
                     {"uploader_callsign", hostile && i == 0 ? kMarkup : fmt::format("FW{}", i % 50)}};
        all[serial] = std::move(s);
    }
    // The balloon the tests click: over the tropical Atlantic (in the map's first view), ascending.
    all["FWTEST1"] = bj::object{{"lat", 5.0}, {"lon", -40.0}, {"alt", 12000.0}, {"vel_v", 5.2}, {"temp", -40.5},
                                {"type", "RS41"}, {"manufacturer", "Vaisala"}, {"frequency", 403.5}, {"sats", 9},
                                {"datetime", iso(now - 45'000)}, {"uploader_callsign", "FWRX"}};
    // Both coordinates are 0, a position that is valid as a number but usually means there was no
    // fix.
    all["ZZ-NULL-ISLAND"] = bj::object{{"lat", 0}, {"lon", 0}, {"alt", 100}};
    all["ZZ-STRING-LAT"] = bj::object{{"lat", "48.1"}, {"lon", 11.0}};
    // A good position with odd members: a fractional satellite count and a number as the type. It
    // tests whether a reader copes with a bad detail in a row that is otherwise usable.
    all["ZZ-HALF-SATS"] = bj::object{{"lat", 48.1}, {"lon", 11.0}, {"sats", 7.5}, {"type", 41}};
    all["ZZ-OFF"] = bj::object{{"lat", 91}, {"lon", 11.0}};
    return vx::json::to_text(all);
}

}  // namespace

// Registers the six feeds and the control route on the server and records each feed's prefix in
// endpoints. The handlers outlive this call, so they capture by value: the control block through
// its shared_ptr, and copies of the seed and options.
void mount_hazards(Server& server, Endpoints& endpoints, const HazardOptions& options) {
    auto control = std::make_shared<HazardControl>();
    // The switches of a service after its counter went up (and its wait is over).
    auto enter = [control](const std::string& service) {
        // A copy taken under the lock, so one request works with one consistent set of switches
        // even if the control route changes them meanwhile. The wait comes after the lock is
        // released; otherwise a slow service would hold up the others and the control route.
        Switches s;
        {
            std::lock_guard lock(control->mutex);
            ++control->counts[service];
            s = control->by_service[service];
        }
        if (s.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.slow_ms));
        return s;
    };
    // Answers the switches that replace a whole reply, in this order: status, html, shape. With
    // status=503 and html=1 both set, the 503 wins. An empty result means the handler should build
    // its real answer.
    auto common = [](const Switches& s, const char* wrong_shape) -> std::optional<Response> {
        if (s.status) return Response::text(s.status, "stand-in failure\nsecond line\n");
        if (s.html) return Response{200, "text/html", "<html><body><h1>Maintenance</h1></body></html>", {}};
        if (s.shape) return Response::json(wrong_shape);
        return std::nullopt;
    };
    const std::uint64_t seed = options.seed;

    server.route("/usgs", [=](const Request& req) {
        // Each feed handler runs in this order: count and wait, then the switches, then the path
        // check. A request for a wrong path is therefore counted as well, and a forced failure
        // answers on any path below the prefix.
        const Switches s = enter("usgs");
        if (auto r = common(s, R"({"type":"FeatureCollection","metadata":{}})")) return *r;
        if (req.path != "/earthquakes/feed/v1.0/summary/all_day.geojson") return Response::text(404, "not found\n");
        return Response::json(quakes(seed, s.oversize ? 100'001 : options.quakes, s.hostile));
    });
    // The key in endpoints can differ from the name the control route uses: here usgs_earthquakes
    // against usgs, further down noaa_swpc against swpc and nasa_firms against firms.
    endpoints["usgs_earthquakes"] = "/usgs";

    server.route("/nhc", [=](const Request& req) {
        const Switches s = enter("nhc");
        if (auto r = common(s, R"([1,2,3])")) return *r;
        if (req.path != "/CurrentStorms.json") return Response::text(404, "not found\n");
        return Response::json(storms(s.hostile));
    });
    endpoints["nhc"] = "/nhc";

    server.route("/gdacs", [=](const Request& req) {
        const Switches s = enter("gdacs");
        if (auto r = common(s, R"({"type":"FeatureCollection"})")) return *r;
        if (req.path != "/gdacsapi/api/events/geteventlist/SEARCH") return Response::text(404, "not found\n");
        return Response::json(gdacs(seed, s.hostile));
    });
    endpoints["gdacs"] = "/gdacs";

    server.route("/swpc", [=](const Request& req) {
        const Switches s = enter("swpc");
        if (auto r = common(s, R"({"Forecast Time":"2026-12-17T12:00:00Z"})")) return *r;
        if (req.path != "/json/ovation_aurora_latest.json") return Response::text(404, "not found\n");
        return Response::json(aurora(s.oversize));
    });
    endpoints["noaa_swpc"] = "/swpc";

    server.route("/sondehub", [=](const Request& req) {
        const Switches s = enter("sondehub");
        if (auto r = common(s, R"([])")) return *r;
        if (req.path != "/sondes") return Response::text(404, "not found\n");
        // Only a window of 1800 is accepted, so a client that asks for another one gets a visible
        // 400 rather than plausible data.
        if (req.param("last") != "1800") return Response::json(R"({"message":"last must be 1800 here"})", 400);
        return Response::json(sondes(seed, s.oversize ? 50'001 : options.sondes, s.hostile));
    });
    endpoints["sondehub"] = "/sondehub";

    server.route("/firms", [=](const Request& req) {
        const Switches s = enter("firms");
        // common() isn't used here because the wrong shape of this feed is CSV, not JSON, and is
        // sent only once the key has been checked.
        if (s.status) return Response::text(s.status, "stand-in failure\nsecond line\n");
        if (s.html) return Response{200, "text/html", "<html><body>Maintenance</body></html>", {}};
        // /api/area/csv/{key}/{source}/world/{days}
        const std::string prefix = "/api/area/csv/";
        if (req.path.rfind(prefix, 0) != 0) return Response::text(404, "not found\n");
        const std::string rest = req.path.substr(prefix.size());
        // The key is the text up to the next slash, or all of the rest if there is none:
        // "K/SRC/world/1" gives "K". The source and the days that follow aren't checked.
        const std::string key = rest.substr(0, rest.find('/'));
        // A wrong key is answered with status 200 and plain text, so a client has to look at the
        // body to notice it.
        if (key != options.firms_key) return Response{200, "text/plain", "Invalid MAP_KEY.", {}};
        if (s.shape) return Response{200, "text/csv", "lat,lon\n1,2\n", {}};
        return Response{200, "text/csv", firms(seed, s.oversize ? 1'000'001 : options.fires, s.crlf), {}};
    });
    endpoints["nasa_firms"] = "/firms";

    server.route("/control/hazards", [control](const Request& req) {
        std::lock_guard lock(control->mutex);
        // The reset comes before the switches are set, so one request can clear everything and
        // then set up a service. Requests already waiting in enter() keep the copy they took.
        if (req.param("reset") == "1") {
            control->by_service.clear();
            control->counts.clear();
        }
        const std::string service = req.param("service");
        if (!service.empty()) {
            Switches& s = control->by_service[service];
            // A switch missing from the query keeps its value, so settings add up over several
            // calls. A switch that is present with anything but "1" is turned off.
            auto flag = [&](const char* k, bool& v) {
                if (auto it = req.query.find(k); it != req.query.end()) v = it->second == "1";
            };
            // Text that isn't a number becomes 0 here, which turns the forced status off.
            if (auto it = req.query.find("status"); it != req.query.end()) s.status = std::atoi(it->second.c_str());
            if (auto it = req.query.find("slow_ms"); it != req.query.end()) s.slow_ms = std::atol(it->second.c_str());
            flag("html", s.html), flag("shape", s.shape), flag("oversize", s.oversize), flag("hostile", s.hostile);
            flag("crlf", s.crlf);
        }
        bj::object o;
        for (const char* name : kServices) {
            const Switches& s = control->by_service[name];
            o[name] = bj::object{{"requests", control->counts[name]}, {"status", s.status}, {"slowMs", s.slow_ms}};
        }
        return Response::json(vx::json::to_text(o));
    });
}

}  // namespace fakeworld
