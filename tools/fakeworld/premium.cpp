// The three paid ADS-B providers over a premium-only fleet: 2,000 aircraft on a fixed grid of
// routes that drift east and west with the clock, ids (hex f0xxxx) apart from the aggregators'.
// Each provider checks its key the way the real one does and answers the aircraft inside the box
// asked, in its own shape: AeroAPI with "P" (projected) updates and blank idents among them,
// RadarBox with a credits cost, registrations without Mode S and squawks as numbers and texts,
// RapidAPI with alt_baro "ground" for some. Keys: any non-empty key is accepted, except "bad".
#include <zlib.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "base/json.hpp"
#include "lookups_world.hpp"

namespace fakeworld {

namespace bj = boost::json;

namespace {

// The ids run from f00000 to f007cf (1999 in hex). The grid in jet() is 50 columns by 40 lanes,
// which is this same 2,000, so a larger fleet would need more lanes and reach further north.
constexpr std::size_t kFleet = 2000;
// The three tables are parallel: index i % 8 picks the ICAO type, its maker and its model name. A
// new type needs an entry at the same place in each table and a new modulus in both jet() and
// premium_airframe().
constexpr const char* kTypes[] = {"A20N", "B38M", "A21N", "B78X", "E75L", "CRJ7", "DH8D", "B744"};
constexpr const char* kMakers[] = {"Airbus", "Boeing", "Airbus", "Boeing", "Embraer", "Bombardier", "De Havilland Canada", "Boeing"};
constexpr const char* kNames[] = {"A320-251N", "737-8 MAX", "A321-271NX", "787-10 Dreamliner", "ERJ 170-200 LR", "CRJ-700", "DHC-8-402 Dash 8", "747-400F"};

// Units are degrees, feet, knots and feet per minute. An alt_ft of exactly 0 marks an aircraft on
// the ground, and the RapidAPI answer tests for that value.
struct Jet {
    std::string hex, callsign, registration;
    int type;
    double lat, lon, alt_ft, gs_kt, track, vrate;
};

// A jet depends on nothing but its index and the time, so no fleet state is kept or locked, and
// the three providers agree on where an aircraft is. Index 51 gives hex f00033, callsign PRM151
// and registration N151PR.
Jet jet(std::size_t i, double t) {
    Jet j;
    j.hex = fmt::format("f0{:04x}", i);
    j.type = static_cast<int>(i % 8);
    j.callsign = fmt::format("PRM{}", 100 + i);
    j.registration = fmt::format("N{}PR", 100 + i);
    // A grid of 50 by 40 lanes over the inhabited latitudes, each flying east or west.
    const double lane_lat = -55.0 + static_cast<double>(i / 50) * (125.0 / 40.0) + static_cast<double>(i % 7) * 0.21;
    const double dir = (i % 2) ? 1.0 : -1.0;
    const double speed_deg_s = 0.002 + static_cast<double>(i % 5) * 0.0003;
    // Columns start 7.2 degrees apart, so 50 of them go once round the globe. The drift starts
    // again every 180,000 s (50 hours). For index 51 the start is -172.8, heading east at 0.0023
    // degrees a second; 10,000 s into a period it has moved 23 degrees, to -149.8.
    double lon = -180.0 + static_cast<double>(i % 50) * 7.2 + dir * speed_deg_s * std::fmod(t, 180'000.0);
    lon = std::fmod(lon + 540.0, 360.0) - 180.0;
    j.lat = lane_lat;
    j.lon = lon;
    // One index in 41, starting with 0, is on the ground; the others cruise between 24,000 and
    // 40,000 ft. The next line tests the altitude set here, so the order of the two matters.
    j.alt_ft = i % 41 == 0 ? 0 : 24'000 + static_cast<double>(i % 9) * 2'000;
    j.gs_kt = j.alt_ft == 0 ? 12 : 380 + static_cast<double>(i % 11) * 10;
    j.track = dir > 0 ? 90 : 270;
    // The cast to int comes before the subtraction because i is unsigned: 0 - 2 would wrap to a
    // huge number instead of giving -1000.
    j.vrate = static_cast<double>(static_cast<int>(i % 5) - 2) * 500;
    return j;
}

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The edges count as inside. A west edge greater than the east edge means that the box crosses the
// 180th meridian: with w = 170 and e = -170, longitudes 175 and -175 match and 0 does not.
bool inside(const Jet& j, double w, double s, double e, double n) {
    if (j.lat < s || j.lat > n) return false;
    return w <= e ? (j.lon >= w && j.lon <= e) : (j.lon >= w || j.lon <= e);
}

// The clock is read once, so that the aircraft in one answer all belong to the same moment. The
// whole fleet is computed and tested on each call, and the result is in index order.
std::vector<Jet> in_box(double w, double s, double e, double n) {
    std::vector<Jet> out;
    const double t = now_s();
    for (std::size_t i = 0; i < kFleet; ++i) {
        Jet j = jet(i, t);
        if (inside(j, w, s, e, n)) out.push_back(std::move(j));
    }
    return out;
}

std::string other_host(const Server& server) { return "http://localhost:" + std::to_string(server.port()); }

}  // namespace

// Goes back from a hex id to the index and repeats the formulas of jet(), so the two must change
// together. For f00033 the index is 51, which gives N151PR and, as 51 % 8 is 3, a B78X. The prefix
// test is case-sensitive: an id in capitals finds nothing.
std::optional<Airframe> premium_airframe(const std::string& hex) {
    if (hex.size() != 6 || hex.rfind("f0", 0) != 0) return std::nullopt;
    const std::size_t i = std::stoul(hex.substr(2), nullptr, 16);
    if (i >= kFleet) return std::nullopt;
    const int t = static_cast<int>(i % 8);
    return Airframe{fmt::format("N{}PR", 100 + i), kTypes[t], kMakers[t], kNames[t], "Premium Leasing LLC", "United States"};
}

void mount_premium(Server& server, World&, Endpoints& endpoints) {
    endpoints["flightaware_aeroapi"] = "/premium-aeroapi";
    endpoints["radarbox_api"] = "/premium-radarbox";
    endpoints["adsbexchange_rapidapi"] = "/premium-adsbx";
    // Worked out once at mount time and copied into the handlers, so the server must know its port
    // before this function is called.
    const std::string redirect = other_host(server);

    server.route("/premium-aeroapi", [redirect](const Request& r) {
        // Faults come before the key check, so an injected answer wins whatever key the request
        // carries. The other two providers keep the same order.
        if (auto f = lookup_faults().apply("aeroapi", r, redirect)) return *f;
        auto key = r.headers.find("x-apikey");
        if (key == r.headers.end() || key->second.empty() || key->second == "bad")
            return Response::json(R"({"title":"Unauthorized","status":401})", 401);
        if (r.path != "/aeroapi/flights/search") return Response::json(R"({"title":"Not Found"})", 404);
        // -latlong "S W N E"
        std::string q = r.param("query");
        // The quotes become blanks because reading a number stops at a quote. The query -latlong
        // "40 -80 45 -70" then reads as s = 40, w = -80, n = 45, e = -70.
        for (char& c : q)
            if (c == '"') c = ' ';
        // The 8 is the length of "-latlong". Without that option the reading starts at the front
        // of the query, and whatever can't be read as a number leaves the rest of the box at 0.
        std::istringstream in(q.substr(q.find("-latlong") == std::string::npos ? 0 : q.find("-latlong") + 8));
        double s = 0, w = 0, n = 0, e = 0;
        in >> s >> w >> n >> e;
        bj::array flights;
        // The query gives south, west, north, east, while in_box() takes west, south, east, north.
        for (const auto& j : in_box(w, s, e, n)) {
            const std::size_t i = std::stoul(j.hex.substr(2), nullptr, 16);
            // AeroAPI counts altitude in hundreds of feet, so 38,000 ft goes out as 380. The
            // update type tests 13 before 17: index 221 is a multiple of both and gets "P".
            bj::object pos{{"latitude", j.lat},  {"longitude", j.lon}, {"altitude", std::round(j.alt_ft / 100)},
                           {"groundspeed", j.gs_kt}, {"heading", j.track},
                           {"update_type", i % 13 == 0 ? "P" : (i % 17 == 0 ? "TA" : "A")},
                           {"timestamp", "2026-01-01T00:00:00Z"}};
            // The blank ident is one space, not an empty text, so a client has to trim it. The
            // flight id still carries the callsign for these aircraft.
            flights.push_back(bj::object{{"ident", i % 19 == 0 ? " " : j.callsign},
                                         {"fa_flight_id", j.callsign + "-1"},
                                         {"aircraft_type", kTypes[j.type]},
                                         {"last_position", std::move(pos)}});
        }
        return Response::json(vx::json::to_text(bj::object{
            {"flights", std::move(flights)}, {"links", bj::object{{"next", "/flights/search?cursor=2"}}}, {"num_pages", 1}}));
    });

    server.route("/premium-radarbox", [redirect](const Request& r) {
        if (auto f = lookup_faults().apply("radarbox", r, redirect)) return *f;
        auto auth = r.headers.find("authorization");
        // "Bearer " is 7 characters long, so a header of that size or less has no token after it.
        if (auth == r.headers.end() || auth->second.rfind("Bearer ", 0) != 0 || auth->second.size() <= 7)
            return Response::json(R"({"success":false,"comment":"Missing API token"})", 401);
        // No status is passed here, just as for a good answer, so a client has to read the success
        // field to notice the refusal.
        if (auth->second == "Bearer bad") return Response::json(R"({"success":false,"comment":" Invalid API token "})");
        if (r.path != "/v2/flights/live") return Response::json(R"({"success":false,"comment":"no such API"})", 404);
        bj::error_code ec;
        bj::value body = bj::parse(r.body, ec);
        if (ec || !body.is_object()) return Response::json(R"({"success":false,"comment":"bad request body"})", 400);
        // A bound that is missing, null or not a number counts as 0 instead of failing the
        // request.
        auto n = [&](const char* k) { const bj::value* v = body.as_object().if_contains(k); return v && v->is_number() ? v->to_number<double>() : 0.0; };
        const auto jets = in_box(n("minLongitude"), n("minLatitude"), n("maxLongitude"), n("maxLatitude"));
        bj::array flights;
        for (const auto& j : jets) {
            const std::size_t i = std::stoul(j.hex.substr(2), nullptr, 16);
            bj::object f{{"aircraftRegistration", j.registration},
                         {"callsign", i % 23 == 0 ? " " : j.callsign},
                         {"flightNumberIcao", j.callsign},
                         {"aircraftType", kTypes[j.type]},
                         {"latitude", j.lat},
                         {"longitude", j.lon},
                         {"altitude", j.alt_ft},
                         {"groundSpeed", j.gs_kt},
                         {"heading", j.track},
                         {"verticalRate", j.vrate},
                         {"depAirportIcao", i % 3 == 0 ? "KJFK" : "  "}};
            // The id carries a trailing space that the client must trim before it compares ids.
            // For multiples of 29 the field is absent, not null.
            if (i % 29 != 0) f["aircraftModeS"] = fmt::format("{} ", j.hex);
            // Even indexes send a JSON number and odd ones a text: 10 gives 1010, while 11 gives
            // "2011".
            if (i % 2 == 0) f["squawkCode"] = 1000 + static_cast<int>(i % 6000);
            else f["squawkCode"] = fmt::format("{:04}", 2000 + i % 5000);
            flights.push_back(std::move(f));
        }
        // One credit plus one for each full hundred aircraft: 250 aircraft cost 3, and an empty
        // box still costs 1.
        const std::int64_t cost = 1 + static_cast<std::int64_t>(jets.size() / 100);
        return Response::json(vx::json::to_text(bj::object{{"success", true},
                                                           {"cost", cost},
                                                           {"totalRecords", jets.size()},
                                                           {"maxRecords", 10000},
                                                           {"flights", std::move(flights)}}));
    });

    server.route("/premium-adsbx", [redirect](const Request& r) {
        if (auto f = lookup_faults().apply("adsbx", r, redirect)) return *f;
        auto key = r.headers.find("x-rapidapi-key");
        auto host = r.headers.find("x-rapidapi-host");
        if (key == r.headers.end() || key->second.empty() || key->second == "bad")
            return Response::json(R"({"message":"You are not subscribed to this API."})", 403);
        if (host == r.headers.end() || host->second.empty()) return Response::json(R"({"msg":"missing host"})", 400);
        // /v2/lat/{lat}/lon/{lon}/dist/{radius}/
        double lat = 0, lon = 0, dist = 0;
        // The result counts the numbers read, so a path without the last slash passes too; the
        // text between the numbers has to match.
        if (std::sscanf(r.path.c_str(), "/v2/lat/%lf/lon/%lf/dist/%lf/", &lat, &lon, &dist) != 3)
            return Response::json(R"({"msg":"bad path"})", 404);
        // The radius is in nautical miles, 60 to a degree of latitude. Meridians close up away
        // from the equator, so 60 miles at latitude 60 is 1 degree north and south but 2 east and
        // west. The floor of 0.05 keeps the division finite at the poles. The result is a box, so
        // its corners lie beyond the radius.
        const double dlat = dist / 60.0, dlon = dist / 60.0 / std::max(std::cos(lat * 0.0174533), 0.05);
        // Brings an edge past 180 back into range, which makes west greater than east, the form
        // inside() takes for a crossing. Around 175 with 10 degrees each way, the edges become 165
        // and -175.
        auto wrap = [](double x) { return std::fmod(x + 540.0, 360.0) - 180.0; };
        bj::array ac;
        for (const auto& j : in_box(wrap(lon - dlon), lat - dlat, wrap(lon + dlon), lat + dlat)) {
            bj::object a{{"hex", j.hex},   {"flight", j.callsign + " "}, {"lat", j.lat},     {"lon", j.lon},
                         {"gs", j.gs_kt},  {"track", j.track},           {"baro_rate", j.vrate}, {"t", kTypes[j.type]},
                         {"squawk", "1200"}};
            if (j.alt_ft == 0) a["alt_baro"] = "ground";
            else a["alt_baro"] = static_cast<std::int64_t>(j.alt_ft);
            ac.push_back(std::move(a));
        }
        return Response::json(vx::json::to_text(bj::object{{"ac", std::move(ac)}, {"msg", "No error"}, {"total", 1}}));
    });
}

namespace {

// Writes the highest byte first, as PNG requires: 480 becomes 00 00 01 E0.
void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// The type must have four characters, as exactly four are read.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// The picture depends on the name alone, so the same name gives the same image. If the size asked
// is below what the picture needs, the picture goes out whole and the file is larger than asked.
std::string aircraft_png(const std::string& name, std::size_t bytes) {
    const int w = 480, h = 300;
    // This is the FNV-1a hash, which relies on 32-bit unsigned overflow. Three parts of it choose
    // the livery colour, with offsets that keep the channels from getting too dark.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    const unsigned char livery[3] = {static_cast<unsigned char>(40 + hash % 180), static_cast<unsigned char>(40 + (hash >> 8) % 160),
                                     static_cast<unsigned char>(60 + (hash >> 16) % 160)};
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // PNG wants a filter byte before each row; 0 means that the pixels follow unfiltered. A
        // row is thus 1 + 480 * 3 = 1,441 bytes.
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            unsigned char px[3] = {static_cast<unsigned char>(120 + y / 3), static_cast<unsigned char>(170 + y / 6), 235};
            const double dx = (x - 240) / 200.0, dy = (y - 150) / 18.0;
            const bool fuselage = dx * dx + dy * dy < 1.0;
            const bool wing = std::abs(x - 250) < 40 - std::abs(y - 150) / 3 && std::abs(y - 150) < 95 && x < 290 && x > 200 - std::abs(y - 150) / 2;
            const bool tail = x > 400 && x < 440 && y > 70 && y < 150 && (440 - x) * 2 > (150 - y) / 2;
            if (fuselage) px[0] = 235, px[1] = 238, px[2] = 242;
            // Painted after the fuselage, so the livery covers it where wing and body overlap.
            if (wing || tail) px[0] = livery[0], px[1] = livery[1], px[2] = livery[2];
            raw.append(reinterpret_cast<const char*>(px), 3);
        }
    }
    // compress() needs room for the worst case and then writes the real length into size, which is
    // why the buffer is cut down afterwards.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(size);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0. The
    // explicit length is needed because the text contains zero bytes, at which a plain literal
    // would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    // A text chunk (12 bytes of framing) brings the file to the size asked.
    const std::size_t tail = 12 + 12;  // the text chunk's framing and IEND
    if (bytes > png.size() + tail) {
        std::string text = "Comment";
        // PNG separates the keyword from its text with a zero byte.
        text.push_back('\0');
        text.append(bytes - png.size() - tail - text.size(), 'x');
        chunk(png, "tEXt", text);
    }
    chunk(png, "IEND", "");
    return png;
}

}  // namespace fakeworld
