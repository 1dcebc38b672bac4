// The stand-in's weather: every value a smooth function of position and hour, so MET Norway's
// points, Open-Meteo's lattice and the GRIB2 files all tell the same forecast. Units as the GRIB
// fields carry them where a caller needs SI (weather_si); as the page shows them otherwise.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace fakeworld::wx {

constexpr double kPi = 3.14159265358979323846;
inline double rad(double d) { return d * kPi / 180.0; }

struct Values {
    double temperature;  // °C
    double humidity;     // %
    double dew_point;    // °C
    double pressure;     // hPa
    double cloud;        // %
    double u, v;         // m/s, towards east and north
    double speed;        // m/s
    double direction;    // degrees the wind comes from
    double gust;         // m/s
    double precipitation;  // mm in the hour
    double uv;           // UV index
    double cape;         // J/kg
};

// hour: Unix hours (Unix seconds / 3600).
inline Values at(double lat, double lon, std::int64_t hour) {
    const double h = static_cast<double>(hour % 8760);
    Values w{};
    w.temperature = 30 - 0.4 * std::abs(lat) + 5 * std::sin(rad(lon)) * std::cos(rad(lat)) +
                    3 * std::sin(2 * kPi * (h + lon / 15) / 24);
    w.humidity = std::clamp(60 + 30 * std::sin(rad(lat * 3 + lon * 2) + h * 0.1), 1.0, 100.0);
    const double g = std::log(w.humidity / 100) + 17.625 * w.temperature / (243.04 + w.temperature);
    w.dew_point = 243.04 * g / (17.625 - g);
    w.pressure = 1013 + 15 * std::sin(rad(lat * 4)) * std::cos(rad(lon * 2 + h * 5));
    w.cloud = std::clamp(50 + 50 * std::sin(rad(lat * 5 + lon * 3 + h * 10)), 0.0, 100.0);
    w.u = 10 * std::cos(rad(lat * 3)) + 3 * std::sin(rad(lon * 2 + h * 7));
    w.v = 5 * std::sin(rad(lon * 3 + h * 5));
    w.speed = std::sqrt(w.u * w.u + w.v * w.v);
    double dir = std::fmod(std::atan2(w.v, w.u) * (-180 / kPi) + 270, 360);
    w.direction = dir < 0 ? dir + 360 : dir;
    w.gust = w.speed * 1.5;
    w.precipitation = std::max(0.0, 4 * std::sin(rad(lat * 6 + lon * 4 + h * 15)) - 1);
    w.uv = std::max(0.0, 11 * std::cos(rad(lat)) * std::cos(2 * kPi * (h + lon / 15 - 12) / 24));
    w.cape = std::max(0.0, 3000 * std::cos(rad(lat * 2)) * std::sin(rad(lon * 2 + h * 10)));
    return w;
}

// An Open-Meteo hourly variable's value (wind in m/s), or NaN for a name the stand-in lacks.
inline double by_name(const Values& w, std::string_view name) {
    if (name == "temperature_2m" || name == "apparent_temperature") return w.temperature;
    if (name == "dew_point_2m") return w.dew_point;
    if (name == "relative_humidity_2m") return w.humidity;
    if (name == "pressure_msl") return w.pressure;
    if (name == "cloud_cover") return w.cloud;
    if (name == "wind_speed_10m") return w.speed;
    if (name == "wind_direction_10m") return w.direction;
    if (name == "wind_gusts_10m") return w.gust;
    if (name == "precipitation") return w.precipitation;
    if (name == "uv_index") return w.uv;
    if (name == "cape") return w.cape;
    return std::nan("");
}

}  // namespace fakeworld::wx
