// The Finnish AIS API (Digitraffic): /api/ais/v1/locations (GeoJSON) and /api/ais/v1/vessels for
// 600 vessels on two Baltic routes, moving with the clock, gzip-encoded as the service answers a
// client that asks for it. /digitraffic/control?mode=normal|plain|bomb|error switches the answers:
// plain sends them uncompressed, bomb a small gzip body that inflates to 40 MiB, error a 503.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "gzip.hpp"
#include "service.hpp"

namespace fakeworld {

namespace {

// Serves a simulated AIS feed whose only state between requests is one process-wide mode. The
// control route sets the mode, and the data route reads it to choose between an error and a
// document built afresh. Positions are computed from the vessel index and the clock, so nothing is
// stored or advanced between calls. Both documents derive the MMSI from the index in the same way,
// which lets a client join positions to vessel details.
enum class Mode { Normal, Plain, Bomb, Error };
std::atomic<Mode> g_mode{Mode::Normal};

// Both documents loop to this count, so every position has a matching vessel record.
constexpr int kVessels = 600;

// Vessel i sails the Gulf of Finland (even) or the Gulf of Bothnia (odd), back and forth.
void vessel_at(int i, double t_s, double& lat, double& lon, double& course, double& speed) {
    const double a0[2][2] = {{59.85, 22.5}, {60.6, 19.8}};
    const double a1[2][2] = {{60.05, 27.3}, {64.9, 24.6}};
    const int route = i % 2;
    // Gives 6.0 to 18.9 knots, fixed per vessel: i = 1 yields 6.0 + 37 / 10.0 = 9.7.
    speed = 6.0 + (i * 37 % 130) / 10.0;
    const double dlat = a1[route][0] - a0[route][0], dlon = a1[route][1] - a0[route][1];
    // A degree of latitude is 60 nautical miles; longitude shrinks by the cosine of the starting
    // latitude. The even route comes to about 145 nm.
    const double length_nm = std::hypot(dlat * 60, dlon * 60 * std::cos(a0[route][0] * 3.14159265 / 180));
    // s counts route lengths, with 0 to 1 outbound and 1 to 2 returning; the golden-ratio step
    // spreads the starting points. t_s must not be negative, as fmod keeps the sign and s would
    // leave the route.
    double s = std::fmod((i * 0.618034) + speed * t_s / 3600.0 / length_nm, 2.0);
    const bool back = s > 1.0;
    // Folds the return leg back onto the line: 1.3 becomes 0.7, heading for the start.
    if (back) s = 2.0 - s;
    // Five parallel lanes from -0.1 to 0.1 degrees; i / 2 gives both routes all five.
    const double side = ((i / 2) % 5 - 2) * 0.05;
    lat = a0[route][0] + s * dlat + side * (route == 0 ? 1 : 0);
    lon = a0[route][1] + s * dlon + side * (route == 1 ? 2 : 0);
    // atan2 takes east before north to give a clockwise angle from north; adding 360 before fmod
    // removes negative angles.
    course = std::fmod(std::atan2(dlon * (back ? -1 : 1), dlat * (back ? -1 : 1)) * 180 / 3.14159265 + 360, 360);
}

std::string locations_doc() {
    const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string out = R"({"type":"FeatureCollection","dataUpdatedTime":"2026-01-01T00:00:00Z","features":[)";
    for (int i = 0; i < kVessels; ++i) {
        double lat, lon, course, speed;
        vessel_at(i, t - 1'700'000'000.0, lat, lon, course, speed);
        // Must stay the same formula as in vessels_doc; i = 1 gives 230000014.
        const int mmsi = 230000000 + i * 11 + 3;
        if (i) out += ',';
        // GeoJSON puts longitude before latitude. Some vessels report the AIS "not available"
        // values, -128 for rate of turn and 511 for heading, so clients meet them too.
        out += fmt::format(
            R"({{"mmsi":{},"type":"Feature","geometry":{{"type":"Point","coordinates":[{:.6f},{:.6f}]}},)"
            R"("properties":{{"mmsi":{},"sog":{:.1f},"cog":{:.1f},"navStat":0,"rot":{},"posAcc":true,"raim":false,)"
            R"("heading":{},"timestamp":30,"timestampExternal":{}}}}})",
            mmsi, lon, lat, mmsi, speed, course, i % 7 == 0 ? -128 : (i % 9) - 4, i % 10 == 0 ? 511 : static_cast<int>(course),
            static_cast<long long>(t * 1000));
    }
    return out + "]}";
}

std::string vessels_doc() {
    static const char* kNames[] = {"AURORA BOTNIA", "VIKING GRACE", "FINNMAID", "BORE SEA", "ECKERO LINE", "MEGASTAR",
                                   "SILJA SERENADE", "POLARIS VG", "TURVA", "BALTIC QUEEN"};
    std::string out = "[";
    for (int i = 0; i < kVessels; ++i) {
        if (i) out += ',';
        // The index after the name keeps the ten repeating names distinct, as in "FINNMAID 12".
        out += fmt::format(
            R"({{"mmsi":{},"name":"{} {}","shipType":{},"referencePointA":100,"referencePointB":30,)"
            R"("referencePointC":12,"referencePointD":12,"posType":1,"draught":{},"imo":{},"callSign":"OJ{}",)"
            R"("eta":0,"timestamp":1700000000000,"destination":"{}"}})",
            230000000 + i * 11 + 3, kNames[i % 10], i, i % 3 == 0 ? 60 : 70, 40 + i % 60, 9300000 + i, 1000 + i,
            i % 2 ? "FIHEL" : "SESTO");
    }
    return out + "]";
}

Response answer(std::string body) {
    if (g_mode.load() == Mode::Plain) return Response::json(std::move(body));
    Response res{200, "application/json", gzip(body), {}};
    res.headers.emplace_back("Content-Encoding", "gzip");
    return res;
}

}  // namespace

void mount_digitraffic(Server& server, World&, Endpoints& endpoints) {
    endpoints["digitraffic_marine"] = "/digitraffic";
    server.route("/digitraffic/control", [](const Request& r) {
        const std::string mode = r.param("mode", "normal");
        // A missing parameter resets to normal, while an unknown word returns 400 and leaves the
        // mode unchanged.
        if (mode == "normal") g_mode = Mode::Normal;
        else if (mode == "plain") g_mode = Mode::Plain;
        else if (mode == "bomb") g_mode = Mode::Bomb;
        else if (mode == "error") g_mode = Mode::Error;
        else return Response::text(400, "mode must be normal, plain, bomb or error\n");
        return Response::json("{\"mode\":\"" + mode + "\"}");
    });
    server.route("/digitraffic", [](const Request& r) {
        const Mode mode = g_mode.load();
        if (mode == Mode::Error) return Response::json(R"({"message":"busy"})", 503);
        if (r.path == "/api/ais/v1/locations") {
            // 40u << 20 is 41,943,040 identical bytes, which gzip shrinks greatly. Only locations
            // change in this mode; vessels are answered as usual.
            if (mode == Mode::Bomb) return answer(std::string(40u << 20, ' '));
            return answer(locations_doc());
        }
        if (r.path == "/api/ais/v1/vessels") return answer(vessels_doc());
        return Response::json(R"({"message":"not found"})", 404);
    });
}

}  // namespace fakeworld
