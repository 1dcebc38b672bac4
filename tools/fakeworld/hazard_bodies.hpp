// The stand-in's answers of the three large hazard feeds, each a function of the seed and the
// clock: USGS's day of quakes (GeoJSON), SWPC's aurora grid (360 x 181 cells) and FIRMS's area CSV
// (VIIRS columns), and the small helpers the other feeds share. Header-only: the stand-in's routes
// (hazards.cpp) and the backend benchmark (bench/hazards_bench.cpp) build the same bodies.
#pragma once
#include <boost/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/json.hpp"

namespace fakeworld::hazard_bodies {

namespace bj = boost::json;

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
// A number in [0, 1) of (seed, i, salt).
inline double unit(std::uint64_t seed, std::uint64_t i, std::uint64_t salt) {
    return static_cast<double>(mix(seed * 1000003 + i * 7919 + salt) >> 11) / 9007199254740992.0;
}
inline double r3(double v) { return std::round(v * 1000) / 1000; }

inline std::string iso(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

inline const std::string kMarkup = "<img src=x onerror=\"window.__hazardXss=1\"><b>bold</b>";

// n quakes (the demo's M5.2 at 10 N 30 W first), then five rows a reader must drop or cope with;
// `hostile`: markup and javascript: links in every tenth, a 10 kB place in the second.
inline std::string quakes(std::uint64_t seed, std::size_t n, bool hostile) {
    const std::int64_t now = now_ms();
    bj::array features;
    auto quake = [&](double lon, double lat, bj::value depth, bj::value mag, std::string place, std::int64_t time,
                     std::string id, std::string url) {
        bj::array coords{lon, lat};
        if (!depth.is_null()) coords.push_back(depth);
        features.push_back(bj::object{
            {"type", "Feature"},
            {"properties", bj::object{{"mag", mag}, {"place", place}, {"time", time}, {"url", url},
                                      {"id", "not-this-one"}, {"type", "earthquake"}}},
            {"geometry", bj::object{{"type", "Point"}, {"coordinates", coords}}},
            {"id", id}});
    };
    // The quake the demo and the tests click: M5.2 on the Mid-Atlantic Ridge (in the map's first
    // view), an hour old.
    quake(-30.0, 10.0, 10.0, 5.2, "Central Mid-Atlantic Ridge (stand-in)", now - 3'600'000, "fw5p2",
          "https://earthquake.usgs.gov/earthquakes/eventpage/fw5p2");
    for (std::size_t i = 1; i < n; ++i) {
        const double lon = r3(-180 + 360 * unit(seed, i, 1));
        const double lat = r3(-70 + 140 * unit(seed, i, 2));
        const double mag = std::round((1 + 6.5 * std::pow(unit(seed, i, 3), 2.5)) * 10) / 10;
        const std::int64_t t = now - static_cast<std::int64_t>(unit(seed, i, 4) * 86'400'000);
        std::string place = fmt::format("{} km of stand-in place {}", 5 + i % 90, i);
        std::string url = fmt::format("https://earthquake.usgs.gov/earthquakes/eventpage/fw{}", i);
        if (hostile && i % 10 == 1) place = kMarkup, url = "javascript:alert(1)";
        if (hostile && i == 2) place = std::string(10'000, 'Q');
        quake(lon, lat, r3(1 + 600 * unit(seed, i, 5)), mag, std::move(place), t, fmt::format("fw{}", i), url);
    }
    // Rows a reader must cope with.
    features.push_back(bj::object{{"type", "Feature"}, {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{10, 20}}}}, {"id", "no-depth"}});
    features.push_back(bj::object{{"type", "Feature"}, {"properties", bj::object{{"mag", 2.0}}}, {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{11.5, 21.5, "deep"}}}}});
    features.push_back(bj::object{{"type", "Feature"}, {"properties", bj::object{{"mag", 3.0}}}, {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{200.0, 10.0, 5}}}}, {"id", "off-globe"}});
    features.push_back(bj::object{{"type", "Feature"}, {"properties", bj::object{{"mag", 3.0}}}, {"geometry", bj::object{{"type", "Point"}, {"coordinates", bj::array{"10", 20}}}}, {"id", "string-lon"}});
    features.push_back(bj::object{{"type", "Feature"}, {"id", "no-geometry"}});
    return vx::json::to_text(bj::object{{"type", "FeatureCollection"}, {"metadata", bj::object{{"count", features.size()}}}, {"features", features}});
}

// The 65,160-cell grid (four times over with `oversize`).
inline std::string aurora(bool oversize) {
    // Two ovals round the magnetic poles, brightest at 67° from the equator, swinging with the hour.
    const double swing = std::sin(static_cast<double>(now_ms() / 300'000) * 0.3) * 2;
    std::string out;
    out.reserve(1'200'000);
    out += fmt::format(R"({{"Observation Time":"{}","Forecast Time":"{}","Data Format":"[Longitude, Latitude, Aurora]","coordinates":[)",
                       iso(now_ms()), iso(now_ms() + 1'800'000));
    bool first = true;
    const int repeat = oversize ? 4 : 1;
    for (int r = 0; r < repeat; ++r) {
        for (int lon = 0; lon < 360; ++lon) {
            for (int lat = -90; lat <= 90; ++lat) {
                const double band = std::fabs(std::fabs(lat) - (67 + swing + 3 * std::cos(lon * 3.14159 / 180)));
                const int p = band < 6 ? static_cast<int>(std::round(90 * std::exp(-band * band / 8))) : 0;
                if (!first) out += ',';
                first = false;
                out += fmt::format("[{},{},{}]", lon, lat, p);
            }
        }
    }
    out += "]}";
    return out;
}

// The header line, n rows, then five rows a reader must skip; `crlf`: CR LF line ends.
inline std::string firms(std::uint64_t seed, std::size_t n, bool crlf) {
    const char* eol = crlf ? "\r\n" : "\n";
    std::string out = "latitude,longitude,bright_ti4,scan,track,acq_date,acq_time,satellite,instrument,confidence,version,bright_ti5,frp,daynight";
    out += eol;
    out.reserve(n * 100);
    const std::string date = iso(now_ms()).substr(0, 10);
    // Fires gather where land burns: a few belts, scattered.
    const double belts[][2] = {{-10, 25}, {5, 20}, {-15, -55}, {60, 100}, {-25, 135}, {35, -120}, {15, 100}};
    for (std::size_t i = 0; i < n; ++i) {
        const auto& b = belts[i % 7];
        const double lat = r3(b[0] + 20 * (unit(seed, i, 31) - 0.5)), lon = r3(b[1] + 40 * (unit(seed, i, 32) - 0.5));
        const double frp = std::round(std::pow(unit(seed, i, 33), 3) * 600 * 10) / 10;
        out += fmt::format("{},{},{:.2f},0.39,0.36,{},{:04},N,VIIRS,{},2.0NRT,290.1,{},{}{}", lat, lon,
                           300 + 60 * unit(seed, i, 34), date, (i * 7) % 2400, "nlh"[i % 3], frp, i % 2 ? "D" : "N", eol);
    }
    // Rows a reader must skip.
    out += std::string("0,0,300,0.4,0.4,") + date + ",0100,N,VIIRS,n,2.0NRT,290,1.0,D" + eol;
    out += std::string("word,12.5,300,0.4,0.4,") + date + ",0100,N,VIIRS,n,2.0NRT,290,1.0,D" + eol;
    out += std::string(",,300") + eol;
    out += eol;
    out += std::string("95.0,10.0,300,0.4,0.4,") + date + ",0100,N,VIIRS,n,2.0NRT,290,1.0,D" + eol;
    return out;
}

}  // namespace fakeworld::hazard_bodies
