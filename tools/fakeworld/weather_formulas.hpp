// The stand-in's weather: every value a smooth function of position and hour, so MET Norway's
// points, Open-Meteo's lattice and the GRIB2 files all tell the same forecast. Units as the GRIB
// fields carry them where a caller needs SI (weather_si); as the page shows them otherwise.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// Each quantity alone (the GRIB files write one field over a million points at a time).
inline double hour_of(std::int64_t hour) { return static_cast<double>(hour % 8760); }
inline double temperature(double lat, double lon, std::int64_t hour) {
    return 30 - 0.4 * std::abs(lat) + 5 * std::sin(rad(lon)) * std::cos(rad(lat)) +
           3 * std::sin(2 * kPi * (hour_of(hour) + lon / 15) / 24);
}
inline double humidity(double lat, double lon, std::int64_t hour) {
    return std::clamp(60 + 30 * std::sin(rad(lat * 3 + lon * 2) + hour_of(hour) * 0.1), 1.0, 100.0);
}
inline double dew_point(double t, double rh) {
    const double g = std::log(rh / 100) + 17.625 * t / (243.04 + t);
    return 243.04 * g / (17.625 - g);
}
inline double pressure(double lat, double lon, std::int64_t hour) {
    return 1013 + 15 * std::sin(rad(lat * 4)) * std::cos(rad(lon * 2 + hour_of(hour) * 5));
}
inline double cloud(double lat, double lon, std::int64_t hour) {
    return std::clamp(50 + 50 * std::sin(rad(lat * 5 + lon * 3 + hour_of(hour) * 10)), 0.0, 100.0);
}
inline double wind_u(double lat, double lon, std::int64_t hour) {
    return 10 * std::cos(rad(lat * 3)) + 3 * std::sin(rad(lon * 2 + hour_of(hour) * 7));
}
inline double wind_v(double, double lon, std::int64_t hour) { return 5 * std::sin(rad(lon * 3 + hour_of(hour) * 5)); }
inline double precipitation(double lat, double lon, std::int64_t hour) {
    return std::max(0.0, 4 * std::sin(rad(lat * 6 + lon * 4 + hour_of(hour) * 15)) - 1);
}
inline double uv(double lat, double lon, std::int64_t hour) {
    return std::max(0.0, 11 * std::cos(rad(lat)) * std::cos(2 * kPi * (hour_of(hour) + lon / 15 - 12) / 24));
}
inline double cape(double lat, double lon, std::int64_t hour) {
    return std::max(0.0, 3000 * std::cos(rad(lat * 2)) * std::sin(rad(lon * 2 + hour_of(hour) * 10)));
}

// hour: Unix hours (Unix seconds / 3600).
inline Values at(double lat, double lon, std::int64_t hour) {
    Values w{};
    w.temperature = temperature(lat, lon, hour);
    w.humidity = humidity(lat, lon, hour);
    w.dew_point = dew_point(w.temperature, w.humidity);
    w.pressure = pressure(lat, lon, hour);
    w.cloud = cloud(lat, lon, hour);
    w.u = wind_u(lat, lon, hour);
    w.v = wind_v(lat, lon, hour);
    w.speed = std::sqrt(w.u * w.u + w.v * w.v);
    double dir = std::fmod(std::atan2(w.v, w.u) * (-180 / kPi) + 270, 360);
    w.direction = dir < 0 ? dir + 360 : dir;
    w.gust = w.speed * 1.5;
    w.precipitation = precipitation(lat, lon, hour);
    w.uv = uv(lat, lon, hour);
    w.cape = cape(lat, lon, hour);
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
    // Upper air at a pressure level ("wind_speed_250hPa", in knots when asked so): winds grow and
    // the air cools with height.
    if (name.size() > 3 && name.substr(name.size() - 3) == "hPa") {
        const auto cut = name.find_last_of('_');
        const double hpa = std::atof(std::string(name.substr(cut + 1, name.size() - cut - 4)).c_str());
        const double up = std::clamp((1000.0 - hpa) / 800.0, 0.0, 1.0);
        if (name.rfind("wind_speed_", 0) == 0) return std::round((w.speed * 1.94384 * (1 + 4 * up) + 10 * up) * 10) / 10;
        if (name.rfind("wind_direction_", 0) == 0) return std::fmod(w.direction + 25 * up + 360, 360);
        if (name.rfind("temperature_", 0) == 0) return std::round((w.temperature - 70 * up) * 10) / 10;
    }
    return std::nan("");
}

}  // namespace fakeworld::wx
