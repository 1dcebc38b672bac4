// The aircraft look-ups' services and the three paid ADS-B providers, deterministic:
//
//   /adsbdb/v0/aircraft/<HEX>    the world's and the premium fleet's airframes (404 for others)
//   /adsbdb/v0/callsign/<CS>     each world flight's current leg between its hubs; SAME1 shares
//                                one IATA code at both ends, HALF1 has no origin, FARAWAY1 lies
//                                far off the aircraft, others unknown
//   /hexdb/api/v1/aircraft/<HEX> the same airframes in hexdb's shape
//   /photos/<hex>.jpg            an airframe photo: 5,000 bytes, or 4,999 for ids ending in 0
//   /wikipedia (aircraft pages)  a page image for every title; titles with "Airbus" name an svg
//                                first, so that the gallery answers (a logo, a PNG and a JPEG)
//   /upload/<name>               the encyclopedia's image files
//   /premium-aeroapi, /premium-radarbox, /premium-adsbx   the paid providers (premium.cpp)
//
// /control/lookups?service=<adsbdb|hexdb|aeroapi|radarbox|adsbx>&fault=<401|404|429|500|slow8|
// slow15|duplicate|nullcost|stringlat|deep|second|oversize|redirect|none> sets a service's fault
// for the requests to come; without arguments it answers the faults and the keys that reached
// the redirect target (/collector, named by another loopback host name).
#include "lookups_world.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "base/json.hpp"

namespace fakeworld {

namespace bj = boost::json;

// The function-local static is built once, on the first call, even when several threads race for
// it. Handing it out by reference gives every handler the same mutex, fault table and list of
// collected keys.
LookupFaults& lookup_faults() {
    static LookupFaults f;
    return f;
}

// A returned response replaces the handler's own answer, and nullopt tells the handler to carry
// on. The handlers here call this before they look at the path, so a set fault also hits paths
// that would otherwise be unknown. Only the redirect uses `base`.
std::optional<Response> LookupFaults::apply(const std::string& service, const Request& r, const std::string& base) {
    // The fault's name is copied out so that the lock ends with the inner block. Sleeping under
    // the lock would stall /control/lookups and the other services' requests for up to 16 seconds.
    std::string fault;
    {
        std::lock_guard lock(mutex);
        auto it = faults.find(service);
        if (it != faults.end()) fault = it->second;
    }
    // A service that was never configured leaves the string empty, and one that was switched back
    // holds "none"; both give the normal answer.
    if (fault.empty() || fault == "none") return std::nullopt;
    if (fault == "401") return Response::json(R"({"error":"unauthorized"})", 401);
    if (fault == "404") return Response::json(R"({"response":"unknown"})", 404);
    if (fault == "429") return Response::json(R"({"error":"too many requests"})", 429);
    if (fault == "500") return Response::json(R"({"error":"boom"})", 500);
    if (fault == "slow8" || fault == "slow15") {
        // The wait is one second longer than the name says, 9 s for slow8 and 16 s for slow15, so
        // a client that gives up at 8 or 15 seconds has done so before the normal answer follows.
        std::this_thread::sleep_for(std::chrono::seconds(fault == "slow8" ? 9 : 16));
        return std::nullopt;
    }
    // Written as raw text because a bj::object keeps one value per key and could not carry the
    // repeated names. The one body repeats the keys of several response shapes, so that it serves
    // whichever service has the fault.
    if (fault == "duplicate") return Response::json(R"({"flights":[],"flights":[],"ac":[],"ac":[],"response":{},"response":{}})");
    if (fault == "nullcost") return Response::json(R"({"cost":null,"flights":[]})");
    // Only the latitude is a string; the longitude stays a number. The fault appears under both
    // "flights" and "ac", each with its own field names.
    if (fault == "stringlat") return Response::json(R"({"flights":[{"latitude":"51.5","longitude":0}],"ac":[{"hex":"abc","lat":"51.5","lon":0}]})");
    // The outer object, the "ac" array and its element make three levels, and the 126 brackets
    // bring the nesting to 129. The brackets balance, so the text is valid JSON and only its depth
    // is unusual.
    if (fault == "deep") return Response::json(R"({"ac":[{"hex":"abc","alt_baro":)" + std::string(126, '[') + std::string(126, ']') + "}]}");
    // Each half is a valid document, so a parser that stops after the first value and ignores the
    // rest would accept this.
    if (fault == "second") return Response::json("{} {}");
    // The filler alone is 5,242,880 bytes and the JSON around it adds 15, so the body is just over
    // 5 MiB while still being well formed.
    if (fault == "oversize") return Response::json(R"({"response":")" + std::string(5 * 1024 * 1024, 'x') + R"("})");
    if (fault == "redirect") {
        Response res{302, "text/plain", "moved\n", {}};
        // The path has already lost the service's prefix here, so /adsbdb/v0/aircraft/ABC leads to
        // /collector/v0/aircraft/ABC.
        res.headers.emplace_back("Location", base + "/collector" + r.path);
        return res;
    }
    // /control/lookups stores any name it is given, so a misspelt fault ends here and behaves like
    // "none", although the control answer still lists it.
    return std::nullopt;
}

namespace {

constexpr const char* kManufacturers[] = {"Airbus", "Boeing", "Airbus", "Boeing", "Airbus", "Boeing", "Embraer", "Airbus", "Bombardier", "ATR"};

struct TypeName {
    const char* code;
    const char* manufacturer;
    const char* name;
};
// The first row doubles as the fallback of type_name, so moving it changes what unknown codes are
// described as.
constexpr TypeName kTypeNames[] = {
    {"A320", "Airbus", "A320-214"},        {"B738", "Boeing", "737-8AS"},          {"A321", "Airbus", "A321-231"},
    {"B77W", "Boeing", "777-36N(ER)"},     {"A359", "Airbus", "A350-941"},         {"B789", "Boeing", "787-9 Dreamliner"},
    {"E190", "Embraer", "ERJ 190-100 IGW"}, {"A388", "Airbus", "A380-841"},        {"CRJ9", "Bombardier", "CRJ-900LR"},
    {"AT76", "ATR", "ATR 72-600"},          {"C17", "Boeing", "C-17A Globemaster III"},
};

// An unlisted code yields the A320 row instead of failing. The airframe look-up still reports the
// flight's own code, so only the manufacturer and the type's name come from the fallback.
const TypeName& type_name(const std::string& code) {
    for (const auto& t : kTypeNames)
        if (code == t.code) return t;
    return kTypeNames[0];
}

// mount_lookups picks some hubs by their index in kHubs: 5 is LHR, 6 FRA, 10 SIN and 12 SYD. Add
// new rows at the end, or the special callsigns change their airports.
struct Hub {
    const char* iata;
    const char* icao;
    const char* name;
    const char* city;
    const char* country;
    // Degrees, south and west negative. They serve both to match a flight's ends to a hub and as
    // the coordinates in the answer.
    double lat, lon;
};
// Every hub the world's flights fly between, as the registry names its airport.
constexpr Hub kHubs[] = {
    {"JFK", "KJFK", "John F Kennedy International Airport", "New York", "United States", 40.6, -73.8},
    {"ATL", "KATL", "Hartsfield Jackson Atlanta International Airport", "Atlanta", "United States", 33.6, -84.4},
    {"LAX", "KLAX", "Los Angeles International Airport", "Los Angeles", "United States", 34.0, -118.0},
    {"ORD", "KORD", "Chicago O'Hare International Airport", "Chicago", "United States", 41.9, -87.6},
    {"GRU", "SBGR", "Guarulhos International Airport", "São Paulo", "Brazil", -23.4, -46.5},
    {"LHR", "EGLL", "London Heathrow Airport", "London", "United Kingdom", 51.5, -0.45},
    {"FRA", "EDDF", "Frankfurt am Main Airport", "Frankfurt", "Germany", 50.0, 8.5},
    {"IST", "LTFM", "Istanbul Airport", "Istanbul", "Turkey", 41.0, 28.8},
    {"DXB", "OMDB", "Dubai International Airport", "Dubai", "United Arab Emirates", 25.3, 55.4},
    {"DEL", "VIDP", "Indira Gandhi International Airport", "New Delhi", "India", 28.6, 77.1},
    {"SIN", "WSSS", "Singapore Changi Airport", "Singapore", "Singapore", 1.35, 103.9},
    {"HND", "RJTT", "Tokyo Haneda International Airport", "Tokyo", "Japan", 35.6, 140.0},
    {"SYD", "YSSY", "Sydney Kingsford Smith International Airport", "Sydney", "Australia", -33.9, 151.2},
    {"JNB", "FAOR", "OR Tambo International Airport", "Johannesburg", "South Africa", -26.1, 28.2},
    {"CAI", "HECA", "Cairo International Airport", "Cairo", "Egypt", 30.1, 31.4},
    {"LOS", "DNMM", "Murtala Muhammed International Airport", "Lagos", "Nigeria", 6.6, 3.3},
    {"NBO", "HKJK", "Jomo Kenyatta International Airport", "Nairobi", "Kenya", -1.3, 36.9},
    {"CMN", "GMMN", "Mohammed V International Airport", "Casablanca", "Morocco", 33.4, -7.6},
    {"RUH", "OERK", "King Khalid International Airport", "Riyadh", "Saudi Arabia", 24.9, 46.7},
    {"ALA", "UAAA", "Almaty International Airport", "Almaty", "Kazakhstan", 43.3, 76.9},
    {"BOG", "SKBO", "El Dorado International Airport", "Bogotá", "Colombia", 4.7, -74.1},
    {"EZE", "SAEZ", "Ministro Pistarini International Airport", "Buenos Aires", "Argentina", -34.8, -58.5},
    {"MEX", "MMMX", "Licenciado Benito Juarez International Airport", "Mexico City", "Mexico", 19.4, -99.1},
    {"DEN", "KDEN", "Denver International Airport", "Denver", "United States", 39.9, -104.7},
};

// There is no distance limit, so some hub is returned however far the point lies. A tie keeps the
// earlier row because the comparison is strict.
const Hub& nearest_hub(double lat, double lon) {
    const Hub* best = &kHubs[0];
    double best_d = 1e300;
    for (const auto& h : kHubs) {
        const double d = distance_m(lat, lon, h.lat, h.lon);
        if (d < best_d) best_d = d, best = &h;
    }
    return *best;
}

bj::object airport(const Hub& h) {
    return bj::object{{"country_iso_name", "XX"}, {"country_name", h.country}, {"elevation", 100},
                      {"iata_code", h.iata},     {"icao_code", h.icao},       {"latitude", h.lat},
                      {"longitude", h.lon},      {"municipality", h.city},    {"name", h.name}};
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char above 127 can be.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The port is written into the URLs below, so the server must know its final port before this
// runs. The handlers keep a reference to `world`, which must outlive them.
void mount_lookups(Server& server, World& world, Endpoints& endpoints) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // Same server and port under another host name, so a client following the redirect sees a
    // change of host while the request still arrives here.
    const std::string other_host = "http://localhost:" + std::to_string(server.port());
    endpoints["adsbdb"] = "/adsbdb";
    endpoints["hexdb"] = "/hexdb";
    endpoints["aircraft_photos"] = "/photos";
    endpoints["wikimedia_upload"] = "/upload";
    mount_premium(server, world, endpoints);

    // World flights are searched first, so they win over a premium airframe with the same hex. The
    // id is lowered once because both look-ups compare lower-case text; nullopt means neither
    // knows it.
    auto airframe = [&world](const std::string& hex) -> std::optional<Airframe> {
        const std::string h = lower(hex);
        for (const auto& f : world.flights()) {
            if (f.hex == h) {
                const auto& t = type_name(f.type);
                return Airframe{f.registration, f.type, t.manufacturer, t.name, "Stand-in Airways", "United States"};
            }
        }
        return premium_airframe(h);
    };

    server.route("/adsbdb", [&world, airframe, base, other_host](const Request& r) {
        if (auto f = lookup_faults().apply("adsbdb", r, other_host)) return *f;
        if (r.path.rfind("/v0/aircraft/", 0) == 0) {
            const std::string hex = r.path.substr(13);
            auto a = airframe(hex);
            if (!a) return Response::json(R"({"response":"unknown aircraft"})", 404);
            // Lowering the hex gives one photo URL per airframe, whichever case the request used.
            const std::string photo = base + "/photos/" + lower(hex) + ".jpg";
            return Response::json(vx::json::to_text(bj::object{
                {"response", bj::object{{"aircraft", bj::object{
                                                         {"type", a->type_name},
                                                         {"icao_type", a->icao_type},
                                                         {"manufacturer", a->manufacturer},
                                                         {"mode_s", upper(hex)},
                                                         {"registration", a->registration},
                                                         {"registered_owner_country_iso_name", "US"},
                                                         {"registered_owner_country_name", a->country},
                                                         {"registered_owner_operator_flag_code", nullptr},
                                                         {"registered_owner", a->owner},
                                                         {"url_photo", photo},
                                                         {"url_photo_thumbnail", photo},
                                                     }}}}}));
        }
        if (r.path.rfind("/v0/callsign/", 0) == 0) {
            // The 13 characters dropped are "/v0/callsign/". Upper-casing lets "same1" match the
            // special names below as well as the flights.
            const std::string cs = upper(r.path.substr(13));
            bj::object route{{"callsign", cs}};
            if (cs == "SAME1") {
                route["origin"] = airport(kHubs[5]);
                route["destination"] = airport(kHubs[5]);
            } else if (cs == "HALF1") {
                route["origin"] = nullptr;
                route["destination"] = airport(kHubs[6]);
            } else if (cs == "FARAWAY1") {
                route["origin"] = airport(kHubs[12]);
                route["destination"] = airport(kHubs[10]);
            } else {
                const Flight* found = nullptr;
                // The loop does not stop at a match, so the last of several flights sharing a
                // callsign is the one answered.
                for (const auto& f : world.flights())
                    if (f.callsign == cs) found = &f;
                if (!found) return Response::json(R"({"response":"unknown callsign"})", 404);
                const double t = now_s();
                const Position now = world.position(*found, t), later = world.position(*found, t + 60);
                // The leg is read from the movement over the next 60 seconds. If the distance to
                // the "to" end falls from 1,000 km to 985 km, the flight is outbound and the ends
                // stay as stored; if it grows or stays equal, origin and destination are swapped.
                // Both positions derive from one `t`, so they are exactly a minute apart.
                const bool outbound = distance_m(later.lat, later.lon, found->to_lat, found->to_lon) <
                                      distance_m(now.lat, now.lon, found->to_lat, found->to_lon);
                const Hub& from = nearest_hub(found->from_lat, found->from_lon);
                const Hub& to = nearest_hub(found->to_lat, found->to_lon);
                route["origin"] = airport(outbound ? from : to);
                route["destination"] = airport(outbound ? to : from);
            }
            return Response::json(vx::json::to_text(bj::object{{"response", bj::object{{"flightroute", route}}}}));
        }
        return Response::json(R"({"response":"unknown"})", 404);
    });

    server.route("/hexdb", [airframe, other_host](const Request& r) {
        if (auto f = lookup_faults().apply("hexdb", r, other_host)) return *f;
        if (r.path.rfind("/api/v1/aircraft/", 0) != 0) return Response::json(R"({"error":"not found"})", 404);
        // The 17 characters dropped are "/api/v1/aircraft/". The shared look-up keeps this
        // service's answers in agreement with adsbdb's.
        auto a = airframe(r.path.substr(17));
        if (!a) return Response::json(R"({"status":"404","error":"Aircraft not found."})", 404);
        return Response::json(vx::json::to_text(bj::object{{"ModeS", upper(r.path.substr(17))},
                                                           {"Registration", a->registration},
                                                           {"Manufacturer", a->manufacturer},
                                                           {"ICAOTypeCode", a->icao_type},
                                                           {"Type", a->type_name},
                                                           {"RegisteredOwners", a->owner},
                                                           {"OperatorFlagCode", "SIA"}}));
    });

    server.route("/photos", [](const Request& r) {
        const std::string name = r.path.size() > 1 ? r.path.substr(1) : "photo";
        // Looks at the character before a four-character extension: in "abc120.jpg" that is index
        // 5, '0', which gives 4,999 bytes. The length test keeps the unsigned subtraction from
        // wrapping on short names.
        const bool small = name.size() > 4 && name[name.size() - 5] == '0';
        // The content is PNG and is labelled so, even though the URL ends in .jpg.
        return Response{200, "image/png", aircraft_png(name, small ? 4'999 : 5'000), {}};
    });
    server.route("/upload", [](const Request& r) { return Response{200, "image/png", aircraft_png(r.path, 20'000), {}}; });

    // Records a line only when a key header arrives, so a client that drops its keys on the change
    // of host leaves the list as it was.
    server.route("/collector", [](const Request& r) {
        std::lock_guard lock(lookup_faults().mutex);
        // The names are in lower case to match the keys of the request's header map.
        for (const char* h : {"x-apikey", "authorization", "x-rapidapi-key"}) {
            auto it = r.headers.find(h);
            if (it != r.headers.end()) lookup_faults().collected.push_back(std::string(h) + ": " + it->second);
        }
        return Response::json(R"({"collected":true})");
    });

    // The change is made before the state is listed, so the answer already shows it. The lock is
    // held throughout, and the mutex is not recursive, so apply must not be called from here.
    // Collected keys are listed but not cleared, so a caller has to compare with an earlier
    // answer.
    server.route("/control/lookups", [](const Request& r) {
        std::lock_guard lock(lookup_faults().mutex);
        const std::string service = r.param("service");
        if (!service.empty()) lookup_faults().faults[service] = r.param("fault", "none");
        bj::object faults;
        for (const auto& [k, v] : lookup_faults().faults) faults[k] = v;
        bj::array keys;
        for (const auto& k : lookup_faults().collected) keys.push_back(bj::value(k));
        return Response::json(vx::json::to_text(bj::object{{"faults", faults}, {"collected", keys}}));
    });
}

}  // namespace fakeworld
