/*
 * Answers a request for the weather at one point with a JSON text in a fixed layout of current,
 * hourly and daily blocks. get_point_weather normalises the longitude, looks the point up in a
 * PointCache and, on a miss, runs the two fetch functions in turn until one succeeds, then stores
 * that text. A MET Norway answer is rebuilt block by block in met_norway_point_weather, while an
 * Open-Meteo answer passes through with just a provider field added. The cache outlives the calls
 * and has its own mutex, which is not held while a request is under way.
 */
#include "weather/point_forecast.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "weather/feed_json.hpp"

namespace vx::weather {

namespace asio = boost::asio;

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A compact answer for ten days is ~40 KB, Open-Meteo's seven-day point answer ~20 KB.
constexpr std::size_t kPointBodyLimit = 4u << 20;

// The hourly steps kept of MET Norway's series. The card shows 24 from the first hour not before
// now, while the series starts at or before the current hour and an answer is kept ten minutes:
// twice the card's hours leave it 24 ahead. MET Norway's steps stay hourly for some 60 hours.
constexpr std::size_t kMetHourlySteps = 48;

// The static is built on the first call, which the language makes thread-safe, and lives until the
// program ends. Calls that leave PointEnv::cache null share it.
PointCache& process_cache() {
    static PointCache cache;
    return cache;
}

struct SymbolRow {
    std::string_view symbol;
    unsigned code;
};
// The rows hold a symbol's part before the first underscore, so day and night variants need no
// rows of their own. Several symbols may share a code, but a symbol listed twice would take the
// code of its first row.
constexpr SymbolRow kSymbols[] = {
    {"fair", 1},
    {"partlycloudy", 2},
    {"cloudy", 3},
    {"fog", 45},
    {"lightrain", 61},
    {"rain", 63},
    {"heavyrain", 65},
    {"sleet", 66},
    {"lightsleet", 66},
    {"sleetshowers", 66},
    {"lightsleetshowers", 66},
    {"heavysleet", 67},
    {"heavysleetshowers", 67},
    {"lightsnow", 71},
    {"snowshowers", 71},
    {"lightsnowshowers", 71},
    {"snow", 73},
    {"heavysnow", 75},
    {"heavysnowshowers", 75},
    {"rainshowers", 80},
    {"lightrainshowers", 80},
    {"heavyrainshowers", 82},
    {"rainshowersandthunder", 95},
    {"lightrainshowersandthunder", 95},
    {"heavyrainshowersandthunder", 96},
    {"thunder", 96},
    {"heavythunder", 96},
};

// Turns an absent member into a JSON null, so a key stays present and the hourly arrays keep their
// length when the provider leaves a value out.
bj::value copy_of(const bj::value* v) { return v ? *v : bj::value(nullptr); }

// Follows the keys one level at a time and does not stop early: the result of one member call is
// the input of the next, null included.
const bj::value* path(const bj::value* v, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) v = member(v, k);
    return v;
}

// A step without a symbol gives 0, the same as a symbol not in kSymbols, so the output does not
// tell the two apart.
std::int64_t symbol_code(const bj::value& entry) {
    const bj::value* s = path(&entry, {"data", "next_1_hours", "summary", "symbol_code"});
    return s && s->is_string() ? met_symbol_to_wmo_code(s->get_string()) : 0;
}

// Gathers the steps of one calendar date. precip, probs and winds get a value from every step of
// the date, while temps takes just the real readings and can stay empty; symbol keeps the first
// non-empty one.
struct Day {
    std::vector<double> temps, precip, probs, winds;
    std::string symbol;
};

double number_or_zero(const bj::value* v) { return as_number(v).value_or(0.0); }

// JSON has no infinity. A day without a temperature still holds the infinite start values of its
// high and low, and this turns them into null.
bj::value finite_or_null(double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); }

// Timeout and body limit are set here so both providers work under the same bounds. The transport
// is set only when the environment brings one.
net::HttpClientBuilder builder(const PointEnv& env, std::string ua) {
    auto b = net::HttpClient::builder();
    b.user_agent(std::move(ua)).timeout(env.timeout).body_limit(kPointBodyLimit);
    if (env.transport) b.transport(env.transport);
    return b;
}

// Both providers' results leave through this function, so their keys come out in the same order.
std::string provider_text(const bj::object& o) {
    std::string out;
    json::Writer w(out);
    write_sorted(w, o);
    return out;
}

}  // namespace

unsigned met_symbol_to_wmo_code(std::string_view symbol) {
    // find gives npos when there is no underscore, and substr then keeps the whole text:
    // "partlycloudy_day" is cut to "partlycloudy" and gives 2, "rain" stays as it is and gives 63.
    const std::string_view head = symbol.substr(0, symbol.find('_'));
    for (const auto& row : kSymbols) {
        if (row.symbol == head) return row.code;
    }
    return 0;
}

// Works in two passes: the first walks the whole series, filling the hourly arrays and grouping
// the steps by date, and the second reduces each date to one daily entry.
Result<std::string> met_norway_point_weather(const bj::value& answer) {
    const bj::value* series_value = path(&answer, {"properties", "timeseries"});
    const bj::array* series = series_value ? series_value->if_array() : nullptr;
    if (!series || series->empty()) return err("met-norway: the answer holds no time series");

    // The series' first step stands for the current conditions. Its instant block holds the
    // readings, its next-hour block the precipitation.
    const bj::value& first = series->front();
    const bj::value* instant = path(&first, {"data", "instant", "details"});
    const bj::value* next1 = path(&first, {"data", "next_1_hours", "details"});
    bj::object current;
    current["temperature_2m"] = copy_of(member(instant, "air_temperature"));
    // The air temperature is used a second time here, so this field equals temperature_2m for this
    // provider.
    current["apparent_temperature"] = copy_of(member(instant, "air_temperature"));
    current["wind_speed_10m"] = copy_of(member(instant, "wind_speed"));
    current["wind_direction_10m"] = copy_of(member(instant, "wind_from_direction"));
    current["weather_code"] = symbol_code(first);
    current["relative_humidity_2m"] = copy_of(member(instant, "relative_humidity"));
    current["pressure_msl"] = copy_of(member(instant, "air_pressure_at_sea_level"));
    current["precipitation"] = copy_of(member(next1, "precipitation_amount"));
    current["cloud_cover"] = copy_of(member(instant, "cloud_area_fraction"));
    current["uv_index"] = copy_of(member(instant, "ultraviolet_index_clear_sky"));

    bj::array h_time, h_temp, h_pop, h_precip, h_code, h_wind;
    // Keyed by the "YYYY-MM-DD" text, whose byte order is also date order, so walking the map
    // gives the days from the earliest on.
    std::map<std::string, Day> days;
    std::size_t index = 0;
    for (const bj::value& entry : *series) {
        const bj::value* inst = path(&entry, {"data", "instant", "details"});
        const bj::value* n1 = path(&entry, {"data", "next_1_hours", "details"});
        const bj::value* time = member(&entry, "time");
        // Each step adds exactly one element to all six arrays, even when its time or a value is
        // missing. The arrays are read by a common index, so skipping one push would shift the
        // later hours against their times.
        if (index++ < kMetHourlySteps) {
            h_time.emplace_back(time && time->is_string() ? bj::value(time->get_string()) : bj::value(""));
            h_temp.push_back(copy_of(member(inst, "air_temperature")));
            h_pop.push_back(copy_of(member(n1, "probability_of_precipitation")));
            h_precip.push_back(copy_of(member(n1, "precipitation_amount")));
            h_code.emplace_back(symbol_code(entry));
            h_wind.push_back(copy_of(member(inst, "wind_speed")));
        }
        // The first ten characters are the date, so a shorter or missing time cannot be given to a
        // day. Such a step is still in the hourly arrays above.
        if (!time || !time->is_string() || time->get_string().size() < 10) continue;
        Day& day = days[std::string(time->get_string().subview(0, 10))];
        // A missing temperature is left out, since a 0 would count as a real reading and could
        // become the day's low. The three values below can take 0 because they feed a sum and two
        // maxima that start at 0.
        if (auto t = as_number(member(inst, "air_temperature"))) day.temps.push_back(*t);
        day.precip.push_back(number_or_zero(member(n1, "precipitation_amount")));
        day.winds.push_back(number_or_zero(member(inst, "wind_speed")));
        day.probs.push_back(number_or_zero(member(n1, "probability_of_precipitation")));
        const bj::value* sym = path(&entry, {"data", "next_1_hours", "summary", "symbol_code"});
        // The day's weather code comes from its earliest step that has a symbol, not from the most
        // frequent or the most severe one.
        if (day.symbol.empty() && sym && sym->is_string() && !sym->get_string().empty()) {
            day.symbol = std::string(sym->get_string());
        }
    }

    bj::array d_time, d_code, d_max, d_min, d_sum, d_pop, d_wind;
    std::size_t taken = 0;
    for (const auto& [date, day] : days) {
        // The counter is tested before it is raised, so dates 0 to 6 are written and the eighth
        // ends the loop. Later dates were grouped but are dropped.
        if (taken++ == 7) break;
        // Starting from opposite infinities lets the first reading set both: temperatures 3, -1
        // and 5 give a high of 5 and a low of -1.
        double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
        for (double t : day.temps) hi = std::max(hi, t), lo = std::min(lo, t);
        double sum = 0, pop = 0, wind = 0;
        for (double p : day.precip) sum += p;
        for (double p : day.probs) pop = std::max(pop, p);
        for (double w : day.winds) wind = std::max(wind, w);
        d_time.emplace_back(date);
        d_code.emplace_back(static_cast<std::int64_t>(met_symbol_to_wmo_code(day.symbol)));
        d_max.push_back(finite_or_null(hi));
        d_min.push_back(finite_or_null(lo));
        d_sum.emplace_back(sum);
        d_pop.emplace_back(pop);
        d_wind.emplace_back(wind);
    }

    bj::object hourly{{"time", std::move(h_time)},           {"temperature_2m", std::move(h_temp)},
                      {"precipitation_probability", std::move(h_pop)}, {"precipitation", std::move(h_precip)},
                      {"weather_code", std::move(h_code)},   {"wind_speed_10m", std::move(h_wind)}};
    // The last three keys hold empty arrays, so a reader of this layout finds each key but no
    // value.
    bj::object daily{{"time", std::move(d_time)},
                     {"weather_code", std::move(d_code)},
                     {"temperature_2m_max", std::move(d_max)},
                     {"temperature_2m_min", std::move(d_min)},
                     {"precipitation_sum", std::move(d_sum)},
                     {"precipitation_probability_max", std::move(d_pop)},
                     {"wind_speed_10m_max", std::move(d_wind)},
                     {"sunrise", bj::array()},
                     {"sunset", bj::array()},
                     {"uv_index_max", bj::array()}};
    bj::object out{{"provider", "met-norway"},
                   {"current", std::move(current)},
                   {"hourly", std::move(hourly)},
                   {"daily", std::move(daily)}};
    return provider_text(out);
}

// Nearby points share an entry: 59.9139,10.7522 and 59.9149,10.7522 both give "59.91,10.75". The
// request itself carries four decimals, so the stored answer belongs to whichever point was asked
// first.
std::string point_cache_key(double lat, double lon) { return fmt::format("{:.2f},{:.2f}", lat, lon); }

// Shifts by 180, takes the remainder of 360 and shifts back: 190 becomes 370, then 10, then -170.
// Values already in range return untouched, which spares them rounding, and so do NaN and
// infinity, which the caller has to refuse.
double wrap_longitude(double lon) {
    if (!std::isfinite(lon) || (lon >= -180.0 && lon < 180.0)) return lon;
    double w = std::fmod(lon + 180.0, 360.0);
    // fmod keeps the sign of its first argument, so -190 gives -10 here; adding 360 makes it 350,
    // which ends as 170.
    if (w < 0) w += 360.0;
    return w - 180.0;
}

// Returns a copy made under the lock, so a later store cannot change what the caller holds. An
// expired entry counts as a miss but stays in the map until the next store.
std::optional<std::string> PointCache::find(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
    if (age.count() >= kPointCacheLifetime.count()) return std::nullopt;
    return it->second.text;
}

void PointCache::store(const std::string& key, std::string text, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Expired entries are cleared on each store, which keeps the map from growing with every point
    // ever asked. erase returns the next iterator, so the loop must not advance again after it.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
        it = age.count() >= kPointCacheLifetime.count() ? entries_.erase(it) : std::next(it);
    }
    // Replaces both text and time when the key is already there, as when two callers missed on the
    // same point and both fetched it.
    entries_.insert_or_assign(key, Entry{std::move(text), now});
}

// Counts expired entries too, until a store removes them.
std::size_t PointCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

asio::awaitable<Result<std::string>> fetch_met_norway_point(double lat, double lon, PointEnv env) {
    auto client = builder(env, "Vantorix/0.1").build();
    if (!client) co_return err(client.error());
    const std::string url =
        fmt::format("{}/weatherapi/locationforecast/2.0/compact?lat={:.4f}&lon={:.4f}",
                    env.met_norway_url.empty() ? net::endpoint("met_norway") : env.met_norway_url, lat, lon);
    net::HttpResult res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) co_return err(res.error().message);
    const net::HttpResponse& r = res.response();
    // The status is checked before parsing, so an error page is reported by its status and not as
    // broken JSON.
    if (!r.success()) co_return err("met-norway " + net::status_text(r.status));
    auto doc = json::parse(r.body);
    if (!doc) co_return err("met-norway: the answer is not JSON: " + doc.error());
    co_return met_norway_point_weather(*doc);
}

asio::awaitable<Result<std::string>> fetch_open_meteo_point(double lat, double lon, PointEnv env) {
    auto client = builder(env, "Vantorix/1.0").build();
    if (!client) co_return err(client.error());
    // Wind in metres per second, as the card formats it (and as MET Norway gives it).
    const std::string url = fmt::format(
        "{}/v1/forecast?latitude={:.4f}&longitude={:.4f}"
        "&current=temperature_2m,apparent_temperature,wind_speed_10m,wind_direction_10m,weather_code,"
        "relative_humidity_2m,pressure_msl,precipitation,cloud_cover,uv_index"
        "&hourly=temperature_2m,precipitation_probability,precipitation,weather_code,wind_speed_10m"
        "&daily=weather_code,temperature_2m_max,temperature_2m_min,precipitation_sum,precipitation_probability_max,"
        "wind_speed_10m_max,sunrise,sunset,uv_index_max"
        "&forecast_days=7&timezone=auto&wind_speed_unit=ms",
        env.open_meteo_url.empty() ? net::endpoint("open_meteo") : env.open_meteo_url, lat, lon);
    net::HttpResult res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) co_return err(res.error().message);
    const net::HttpResponse& r = res.response();
    if (!r.success()) {
        // A refusal may carry its cause in a "reason" string, which tells more than the status. A
        // body that is not JSON, or has no such string, falls through to the status line.
        if (auto doc = json::parse(r.body); doc && doc->is_object()) {
            if (const bj::value* reason = doc->as_object().if_contains("reason"); reason && reason->is_string()) {
                co_return err(std::string(utf8_prefix(reason->get_string(), 300)));
            }
        }
        co_return err("open-meteo " + net::status_text(r.status));
    }
    auto doc = json::parse(r.body);
    if (!doc) co_return err("open-meteo: the answer is not JSON: " + doc.error());
    // Anything but an object would reach the card as a forecast of nothing, and be cached.
    if (!doc->is_object()) co_return err("open-meteo: the answer is not a forecast object");
    doc->as_object()["provider"] = "open-meteo";
    co_return provider_text(doc->as_object());
}

// The environment is taken by value and lives in the coroutine's frame, but the clock and cache it
// points to must outlive the call.
asio::awaitable<Result<std::string>> get_point_weather(double lat, double lon, PointEnv env) {
    Clock& clock = env.clock ? *env.clock : system_clock();
    PointCache& cache = env.cache ? *env.cache : process_cache();
    // Done before the key is built, so 370 and 10 share one cache entry and the providers get a
    // longitude they know.
    lon = wrap_longitude(lon);
    if (!std::isfinite(lat) || !std::isfinite(lon)) co_return err("the point is not a number");
    const std::string key = point_cache_key(lat, lon);
    if (auto hit = cache.find(key, clock.steady())) co_return std::move(*hit);
    // Each failure overwrites this, so when both providers fail the caller sees Open-Meteo's error
    // and MET Norway's is found only in the log.
    std::string last_error = "no providers responded";
    for (std::string_view provider : {"met-norway", "open-meteo"}) {
        Result<std::string> got = err("");
        if (provider == "met-norway") {
            auto fetch = fetch_met_norway_point(lat, lon, env);
            got = co_await std::move(fetch);
        } else {
            auto fetch = fetch_open_meteo_point(lat, lon, env);
            got = co_await std::move(fetch);
        }
        if (got) {
            // The text is copied into the cache before it is moved to the caller. The clock is
            // read again, so the lifetime runs from the answer's arrival and not from the request.
            cache.store(key, *got, clock.steady());
            co_return std::move(*got);
        }
        log::info("weather/point", "{} failed: {}", provider, log::excerpt(got.error(), 300));
        last_error = got.error();
    }
    co_return err(last_error);
}

}  // namespace vx::weather
