// The weather grid's services: MET Norway's compact location forecast (one point per request) and
// Open-Meteo's forecast for a list of locations (and its point form for one location with
// `current`, for the point weather card), both from the formulas of weather_formulas.hpp for the
// current hour on. Open-Meteo gives wind in km/h unless wind_speed_unit=ms is asked, as
// the real service does.
//
// Control at /control/weather?... (answers its state and request counters as JSON):
//   met_status=<n>     every MET Norway request answers that status
//   met_fail=<n>       the next n MET Norway requests answer 503 (the rest answer)
//   om_status=<n>      every Open-Meteo request answers that status, with om_reason=<text> as its
//                      JSON {"error":true,"reason":...}, or an HTML page without om_reason
//   om_short=1         Open-Meteo answers one location fewer than asked
//   om_no_time=1       Open-Meteo's answers lack hourly.time
//   slow_ms=<n>        every answer waits that long first
//   reset=1            all of the above back to normal, counters to zero
#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "service.hpp"
#include "weather_formulas.hpp"

namespace fakeworld {
namespace {

// Fault settings and request counters shared by the two weather services and the control route.
// The mutex guards the plain fields; met and om are atomic so that requests can be counted without
// taking it. A status of 0 means no fault.
struct WeatherControl {
    std::mutex mutex;
    int met_status = 0;
    long met_fail = 0;
    int om_status = 0;
    std::string om_reason;
    bool om_short = false;
    bool om_no_time = false;
    long slow_ms = 0;
    std::atomic<long> met{0}, om{0};
};

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats in UTC. For a local time the caller adds the offset to unix_s beforehand, and uses the
// short form, which makes no claim about the zone. Zero gives "1970-01-01T00:00:00Z" or
// "1970-01-01T00:00".
std::string iso(std::int64_t unix_s, bool seconds_and_zone) {
    std::time_t t = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return seconds_and_zone ? fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
                            : fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                          tm.tm_hour, tm.tm_min);
}

// Keeps positions: an item that is no number becomes NaN instead of being dropped, so latitudes
// and longitudes still pair up by index. "59.9,x,60" gives 59.9, NaN, 60. Empty text gives an
// empty list, and a trailing comma adds no item.
std::vector<double> number_list(const std::string& text) {
    std::vector<double> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        try {
            out.push_back(std::stod(item));
        } catch (...) {
            out.push_back(std::nan(""));
        }
    }
    return out;
}

std::vector<std::string> text_list(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(item);
    return out;
}

// Rounds to one decimal, halves away from zero: 2.25 becomes 2.3. NaN passes through unchanged.
double r1(double v) { return std::round(v * 10) / 10; }

// MET Norway's compact answer: one step an hour from the hour before now for 80 hours; the
// precipitation of the next hour only for the first 60 (as the real service thins out later).
std::string met_answer(double lat, double lon) {
    // Hours are counted from the epoch, the unit wx::at is given throughout. At 7300 seconds the
    // division gives hour 2, so the series starts at hour 1 and its second step is the current
    // hour.
    const std::int64_t hour0 = now_s() / 3600 - 1;
    // Doubled braces are fmt's escape for a single one. GeoJSON puts longitude before latitude,
    // the reverse of this function's parameters.
    std::string out = fmt::format(
        R"({{"type":"Feature","geometry":{{"type":"Point","coordinates":[{},{},0]}},"properties":{{"meta":{{"updated_at":"{}"}},"timeseries":[)",
        lon, lat, iso(hour0 * 3600, true));
    for (int k = 0; k < 80; ++k) {
        const std::int64_t hour = hour0 + k;
        const wx::Values w = wx::at(lat, lon, hour);
        if (k) out += ',';
        out += fmt::format(
            R"({{"time":"{}","data":{{"instant":{{"details":{{"air_pressure_at_sea_level":{},"air_temperature":{},"cloud_area_fraction":{},"relative_humidity":{},"wind_from_direction":{},"wind_speed":{},"wind_speed_of_gust":{},"ultraviolet_index_clear_sky":{}}}}})",
            iso(hour * 3600, true), r1(w.pressure), r1(w.temperature), r1(w.cloud), r1(w.humidity), r1(w.direction),
            r1(w.speed), r1(w.gust), r1(w.uv));
        // The step above is left open inside "data", so next_1_hours becomes a sibling of
        // "instant". The plain "}}" that follows is not a format string: it closes data and the
        // step itself.
        if (k < 60) out += fmt::format(R"(,"next_1_hours":{{"summary":{{"symbol_code":"cloudy"}},"details":{{"precipitation_amount":{}}}}})", r1(w.precipitation));
        out += "}}";
    }
    out += "]}}";
    return out;
}

std::string open_meteo_location(double lat, double lon, const std::vector<std::string>& hourly, int days, bool ms,
                                 bool with_time) {
    // Integer division drops the time of day, so the series starts at midnight UTC today and
    // includes hours already past. 90000 seconds gives 86400.
    const std::int64_t day0 = now_s() / 86400 * 86400;
    const int n = days * 24;
    std::string out = fmt::format(R"({{"latitude":{},"longitude":{},"utc_offset_seconds":0,"timezone":"GMT","hourly":{{)", lat, lon);
    bool first = true;
    if (with_time) {
        out += R"("time":[)";
        for (int k = 0; k < n; ++k) out += fmt::format("{}\"{}\"", k ? "," : "", iso(day0 + k * 3600, false));
        out += ']';
        // The comma before the first variable depends on whether a time array precedes it. Without
        // this flag, leaving out the times would produce a leading comma and broken JSON.
        first = false;
    }
    for (const std::string& name : hourly) {
        out += fmt::format(R"({}"{}":[)", first ? "" : ",", name);
        first = false;
        const bool wind = name == "wind_speed_10m" || name == "wind_gusts_10m";
        for (int k = 0; k < n; ++k) {
            double v = wx::by_name(wx::at(lat, lon, day0 / 3600 + k), name);
            // The formulas' speeds are treated as m/s: 10 becomes 36 km/h. Only the two names
            // tested above are converted, so another wind speed variable needs adding there.
            if (wind && !ms) v *= 3.6;
            if (k) out += ',';
            // JSON has no NaN or infinity, so such values are written as null and the array keeps
            // its n entries.
            out += std::isfinite(v) ? fmt::format("{}", r1(v)) : "null";
        }
        out += ']';
    }
    out += "}}";
    return out;
}

// Open-Meteo's point form (one location with `current`): current values, the hourly series and
// seven days. With timezone=auto the times are the place's local times without an offset (the
// stand-in's zone is the longitude's whole hours) and utc_offset_seconds tells the offset.
std::string open_meteo_point(double lat, double lon, bool ms, bool auto_zone) {
    // Fifteen degrees make one hour: longitude 10.75 rounds to 1 and gives 3600, longitude -70
    // rounds to -5 and gives -18000.
    const int offset = auto_zone ? static_cast<int>(std::lround(lon / 15)) * 3600 : 0;
    const std::int64_t now = now_s();
    // Midnight of the place's own day, on a clock already shifted by offset. At 84600 (23:30 UTC)
    // with offset 3600, the local day has begun and this is 86400. Such values can be printed
    // directly, but offset must be subtracted before wx::at is asked: 82800, or 23:00 UTC.
    const std::int64_t local_day0 = (now + offset) / 86400 * 86400;
    const double wind_unit = ms ? 1.0 : 3.6;
    // Rain is tested before cloud, and the limits are strict: precipitation 0.6 gives 61 under any
    // sky, while dry hours give 3 at cloud 71, 2 at cloud 70 and 0 at cloud 30.
    auto code = [](const wx::Values& w) { return w.precipitation > 0.5 ? 61 : w.cloud > 70 ? 3 : w.cloud > 30 ? 2 : 0; };
    // The current values come from the true UTC hour, without offset; only the printed time is
    // shifted. They therefore match the hourly entry for the same moment.
    const wx::Values c = wx::at(lat, lon, now / 3600);
    std::string out = fmt::format(
        R"({{"latitude":{},"longitude":{},"utc_offset_seconds":{},"timezone":"{}","current":{{"time":"{}","temperature_2m":{},"apparent_temperature":{},"wind_speed_10m":{},"wind_direction_10m":{},"weather_code":{},"relative_humidity_2m":{},"pressure_msl":{},"precipitation":{},"cloud_cover":{},"uv_index":{}}},"hourly":{{"time":[)",
        lat, lon, offset, auto_zone ? "Etc/Stand-in" : "GMT", iso(now + offset, false), r1(c.temperature), r1(c.temperature - 1.5),
        r1(c.speed * wind_unit), r1(c.direction), code(c), r1(c.humidity), r1(c.pressure), r1(c.precipitation), r1(c.cloud), r1(c.uv));
    const int hours = 7 * 24;
    for (int k = 0; k < hours; ++k) out += fmt::format("{}\"{}\"", k ? "," : "", iso(local_day0 + k * 3600, false));
    // The five series are collected in one pass and must stay index for index in line with the 168
    // times written above.
    std::string temp, pop, precip, codes, wind;
    for (int k = 0; k < hours; ++k) {
        const wx::Values w = wx::at(lat, lon, (local_day0 + k * 3600 - offset) / 3600);
        const char* sep = k ? "," : "";
        temp += fmt::format("{}{}", sep, r1(w.temperature));
        // Cloud cover, capped at 100, doubles as the chance of rain.
        pop += fmt::format("{}{}", sep, std::lround(std::min(100.0, w.cloud)));
        precip += fmt::format("{}{}", sep, r1(w.precipitation));
        codes += fmt::format("{}{}", sep, code(w));
        wind += fmt::format("{}{}", sep, r1(w.speed * wind_unit));
    }
    out += fmt::format(R"(],"temperature_2m":[{}],"precipitation_probability":[{}],"precipitation":[{}],"weather_code":[{}],"wind_speed_10m":[{}]}},"daily":{{)",
                       temp, pop, precip, codes, wind);
    std::string d_time, d_code, d_max, d_min, d_sum, d_pop, d_wind, d_rise, d_set, d_uv;
    for (int d = 0; d < 7; ++d) {
        // The extreme starting values give way to the first hour's temperature. The other totals
        // start at 0, so they cannot go below it.
        double hi = -1e9, lo = 1e9, sum = 0, wmax = 0, pmax = 0, uv = 0;
        int dcode = 0;
        for (int h = 0; h < 24; ++h) {
            const wx::Values w = wx::at(lat, lon, (local_day0 + (d * 24 + h) * 3600 - offset) / 3600);
            hi = std::max(hi, w.temperature), lo = std::min(lo, w.temperature), sum += w.precipitation;
            wmax = std::max(wmax, w.speed), pmax = std::max(pmax, std::min(100.0, w.cloud)), uv = std::max(uv, w.uv);
            // The highest code of the day wins, which works because code() gives larger numbers
            // for worse weather: hours of 0, 3 and 61 make the day 61.
            dcode = std::max(dcode, code(w));
        }
        const char* sep = d ? "," : "";
        // The first ten characters of the timestamp are the date.
        const std::string date = iso(local_day0 + d * 86400, false).substr(0, 10);
        d_time += fmt::format("{}\"{}\"", sep, date);
        d_code += fmt::format("{}{}", sep, dcode);
        d_max += fmt::format("{}{}", sep, r1(hi));
        d_min += fmt::format("{}{}", sep, r1(lo));
        // The sum is rounded once, at the end, so it can differ from adding up the hourly figures:
        // 24 hours of 0.04 print as 0 each but make 1 for the day.
        d_sum += fmt::format("{}{}", sep, r1(sum));
        d_pop += fmt::format("{}{}", sep, std::lround(pmax));
        d_wind += fmt::format("{}{}", sep, r1(wmax * wind_unit));
        d_rise += fmt::format("{}\"{}T06:42\"", sep, date);
        d_set += fmt::format("{}\"{}T17:58\"", sep, date);
        d_uv += fmt::format("{}{}", sep, r1(uv));
    }
    out += fmt::format(R"("time":[{}],"weather_code":[{}],"temperature_2m_max":[{}],"temperature_2m_min":[{}],"precipitation_sum":[{}],"precipitation_probability_max":[{}],"wind_speed_10m_max":[{}],"sunrise":[{}],"sunset":[{}],"uv_index_max":[{}]}}}})",
                       d_time, d_code, d_max, d_min, d_sum, d_pop, d_wind, d_rise, d_set, d_uv);
    return out;
}

}  // namespace

void mount_weather(Server& server, Endpoints& endpoints) {
    // Shared ownership keeps the state alive in the handlers after this function returns, and lets
    // a change made by the control route show in both services.
    auto control = std::make_shared<WeatherControl>();
    // The delay is copied and the lock released before sleeping. Sleeping under the lock would
    // stall the other requests and the control route too.
    auto wait = [control] {
        long ms;
        {
            std::lock_guard lock(control->mutex);
            ms = control->slow_ms;
        }
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };

    server.route("/met-norway", [control, wait](const Request& req) {
        // Counted before any delay or fault, so refused requests and unknown paths show in the
        // counter as well.
        ++control->met;
        wait();
        {
            std::lock_guard lock(control->mutex);
            if (control->met_status) return Response::text(control->met_status, "unavailable\n");
            // Testing and decrementing under one lock makes exactly n requests fail even when they
            // arrive together. While met_status is set it answers first and met_fail is not used
            // up.
            if (control->met_fail > 0) {
                --control->met_fail;
                return Response::text(503, "unavailable\n");
            }
        }
        if (req.path != "/weatherapi/locationforecast/2.0/compact") return Response::text(404, "not found\n");
        const double lat = std::atof(req.param("lat", "0").c_str());
        const double lon = std::atof(req.param("lon", "0").c_str());
        return Response::json(met_answer(lat, lon));
    });
    endpoints["met_norway"] = "/met-norway";

    // The page asks it too (the winds aloft along an aircraft's route): answers carry CORS.
    auto open_meteo = [control, wait](const Request& req) {
        ++control->om;
        wait();
        // The switches are copied under the lock, so the answer itself can be built without
        // holding it.
        bool short_answer, no_time;
        {
            std::lock_guard lock(control->mutex);
            if (control->om_status) {
                if (control->om_reason.empty()) {
                    return Response{control->om_status, "text/html", "<html><body>Bad Gateway</body></html>", {}};
                }
                return Response::json(vx::json::to_text(boost::json::object{{"error", true}, {"reason", control->om_reason}}),
                                      control->om_status);
            }
            short_answer = control->om_short;
            no_time = control->om_no_time;
        }
        if (req.path != "/v1/forecast") return Response::text(404, "not found\n");
        const auto lats = number_list(req.param("latitude"));
        const auto lons = number_list(req.param("longitude"));
        // Unreadable numbers still count as elements here, since number_list keeps them as NaN.
        // Two latitudes with one longitude are refused, as is a request without either.
        if (lats.empty() || lats.size() != lons.size()) {
            return Response::json(R"({"error":true,"reason":"Parameter 'latitude' and 'longitude' must have the same number of elements"})", 400);
        }
        const auto hourly = text_list(req.param("hourly"));
        // A missing value means 7 days. Text that is no number reads as 0 and becomes 1; 99
        // becomes 16.
        const int days = std::clamp(std::atoi(req.param("forecast_days", "7").c_str()), 1, 16);
        const bool ms = req.param("wind_speed_unit") == "ms";
        // Three locations give two answers, the last one being dropped. A single location is
        // exempt.
        std::size_t n = lats.size() - (short_answer && lats.size() > 1 ? 1 : 0);
        // The point form applies to exactly one location. It ignores hourly, forecast_days and
        // om_no_time, as its layout is fixed.
        if (lats.size() == 1 && !req.param("current").empty()) {
            return Response::json(open_meteo_point(lats[0], lons[0], ms, req.param("timezone") == "auto"));
        }
        // One location is answered as a bare object, several as an array, so a client has to
        // handle both shapes.
        if (lats.size() == 1) return Response::json(open_meteo_location(lats[0], lons[0], hourly, days, ms, !no_time));
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += open_meteo_location(lats[i], lons[i], hourly, days, ms, !no_time);
        }
        out += ']';
        return Response::json(std::move(out));
    };
    // The header is added around the handler so that its error answers carry it too; without it a
    // browser page could not read them.
    server.route("/open-meteo", [open_meteo](const Request& req) {
        Response r = open_meteo(req);
        r.headers.emplace_back("Access-Control-Allow-Origin", "*");
        return r;
    });
    endpoints["open_meteo"] = "/open-meteo";

    server.route("/control/weather", [control](const Request& req) {
        std::lock_guard lock(control->mutex);
        // The reset comes before the other parameters, so "reset=1&met_fail=2" in one request
        // starts from normal and then sets up two failures. The lock spans the whole request, so
        // no other handler reads half-changed settings.
        if (req.param("reset") == "1") {
            control->met_status = 0, control->met_fail = 0, control->om_status = 0, control->om_reason.clear();
            control->om_short = false, control->om_no_time = false, control->slow_ms = 0;
            control->met = 0, control->om = 0;
        }
        // A parameter that is absent leaves its setting alone. Text without a number reads as 0
        // and so switches a status off.
        if (auto it = req.query.find("met_status"); it != req.query.end()) control->met_status = std::atoi(it->second.c_str());
        if (auto it = req.query.find("met_fail"); it != req.query.end()) control->met_fail = std::atol(it->second.c_str());
        if (auto it = req.query.find("om_status"); it != req.query.end()) control->om_status = std::atoi(it->second.c_str());
        if (auto it = req.query.find("om_reason"); it != req.query.end()) control->om_reason = it->second;
        // Only "1" turns the switch on; another value turns it off.
        if (auto it = req.query.find("om_short"); it != req.query.end()) control->om_short = it->second == "1";
        if (auto it = req.query.find("om_no_time"); it != req.query.end()) control->om_no_time = it->second == "1";
        if (auto it = req.query.find("slow_ms"); it != req.query.end()) control->slow_ms = std::atol(it->second.c_str());
        boost::json::object o{{"met", control->met.load()}, {"openMeteo", control->om.load()},
                              {"metStatus", control->met_status}, {"omStatus", control->om_status}};
        return Response::json(vx::json::to_text(o));
    });
}

}  // namespace fakeworld
