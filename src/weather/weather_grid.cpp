/*
 * Builds a worldwide lattice of hourly weather values from one of several providers and writes it
 * as JSON. build_weather_grid walks the order given by grid_provider_order, checking the cache and
 * then running the builder for each provider, and stores and returns the first success. In the
 * grids built here, every matrix is one flat array indexed by hour times point count plus point,
 * where points run along a row from west to east and rows from north to south. hour0_ms is the
 * time of hour 0, and NaN marks a value nobody supplied, written as null.
 */
#include "weather/weather_grid.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "weather/bounded.hpp"
#include "weather/gfs_grid.hpp"

namespace vx::weather {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Matrices start filled with this, so whatever no answer overwrites reads as missing and not as a
// zero measurement.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The bound handed to run_bounded for the MET Norway requests, of which one grid needs 1400.
constexpr std::size_t kMetInFlight = 16;
// Sets the length of each MET Norway matrix: 72 hours times 1400 points is 100,800 floats per
// variable.
constexpr std::size_t kMetHours = 72;
// A compact answer for 10 days is ~40 KB; a body past this is refused, not kept.
constexpr std::size_t kMetBodyLimit = 2u << 20;
// Larger than the MET Norway limit because a single body carries all 380 points; the longer
// timeout below has the same reason.
constexpr std::size_t kOpenMeteoBodyLimit = 32u << 20;
constexpr auto kOpenMeteoTimeout = 60s;

GridCache& process_cache() {
    static GridCache cache;
    return cache;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// to_chars writes the shortest digits that read back as the same float, so 0.1f gives "0.1";
// widened to double first it would give a long tail of digits. JSON has no NaN or infinity, hence
// null.
void append_float(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    out.append(buf, r.ptr);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the previous year, which puts the leap day at the
    // end of the shifted year. 1970-01-01 is thus handled as year 1969.
    y -= m <= 2;
    // Splits the years into eras of 400, each 146097 days long. Taking 399 off a negative year
    // makes the division round down, so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March as 0. For m above 2 the -3 becomes a large unsigned number
    // and the sum wraps back to the right value: m = 3 gives 0. January 1 gives month 10 and day
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the era is 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The variables' names in MET Norway's table order (MetStep::v slots).
constexpr std::string_view kMetNames[kMetVariables] = {
    "temperature_2m", "apparent_temperature", "dew_point_2m", "relative_humidity_2m", "pressure_msl", "cloud_cover",
    "wind_speed_10m", "wind_direction_10m",   "wind_gusts_10m", "precipitation",       "uv_index",
};

// The parser stores 5 as an integer and 5.0 as a double, so all three number kinds must be
// accepted or whole-number readings would be lost. Text, null and missing keys give nullopt.
std::optional<double> number_at(const bj::object* o, std::string_view key) {
    if (!o) return std::nullopt;
    const bj::value* v = o->if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// A level that is missing or not an object turns v into null, and the remaining keys then keep it
// null. The final value must be an object too.
const bj::object* object_at(const bj::value* v, std::initializer_list<std::string_view> path) {
    for (auto key : path) {
        const bj::object* o = v ? v->if_object() : nullptr;
        v = o ? o->if_contains(key) : nullptr;
    }
    return v ? v->if_object() : nullptr;
}

// Leaves timeout and body limit to the callers, because the two providers need different ones.
net::HttpClientBuilder client_builder(const GridEnv& env, std::string ua) {
    auto b = net::HttpClient::builder();
    b.user_agent(std::move(ua));
    if (env.transport) b.transport(env.transport);
    return b;
}

// One lattice point's result. The index travels with the steps so that they can be put in the
// right column without relying on the order of the results.
struct MetPoint {
    std::size_t index = 0;
    Result<std::vector<MetStep>> steps = err("not asked");
};

}  // namespace

// lats and lons get one entry per point, not one per row or column, so both have rows times cols
// entries. Steps of 5 and 9 give 35 rows of 40, or 1400 points. Both steps must be positive, and
// lon_step should divide 360 so that cols equals the number of points in a row.
GridLattice build_grid_lattice(double lat_step, double lon_step) {
    GridLattice g;
    // The small margin keeps the -85 row when repeated subtraction lands just below it. The
    // longitude loop stops short of 180 instead, since that meridian is already there as -180.
    for (double lat = 85; lat >= -85.000001; lat -= lat_step) {
        for (double lon = -180; lon <= 179.999999; lon += lon_step) {
            // Rounding removes the error that builds up in the loop variables, so the stored
            // coordinates match the two decimals sent in the request.
            g.lats.push_back(round2(lat));
            g.lons.push_back(round2(lon));
        }
        ++g.rows;
    }
    const double cols = std::round(360.0 / lon_step);
    g.cols = cols > 0 ? static_cast<std::uint64_t>(cols) : 0;
    return g;
}

// The variables are sorted in the function's own copy, so the same set asked in another order
// finds the same entry. A name given twice stays twice and makes a different key.
std::string grid_cache_key(std::string_view provider, std::string_view model, std::vector<std::string> variables) {
    std::stable_sort(variables.begin(), variables.end());
    return fmt::format("{}|{}|{}", provider, model, fmt::join(variables, ","));
}

std::vector<std::string> format_coordinate_list(const std::vector<double>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(fmt::format("{:.2f}", v));
    return out;
}

// Reads the fixed positions first, then the optional fraction and the required zone, and returns
// UTC milliseconds. Text left over, or a time without a zone, gives nullopt.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         se = digits(17, 2);
    // The digit tests come first for a reason: a value in se proves at least 19 characters, so the
    // separators at 4 to 16 can be indexed. The || chain stops before them otherwise.
    if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    // Second 60 is accepted for leap seconds, and the arithmetic below carries it into the next
    // minute.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    std::size_t i = 19;
    std::int64_t frac_ms = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Only the first three digits count, the rest are read and dropped: ".1239" gives 123.
            // n counts them all, so the padding below works for short fractions only: ".5" gives
            // 5, then 500.
            if (n < 3) frac_ms = frac_ms * 10 + (s[i] - '0');
            ++n, ++i;
        }
        if (n == 0) return std::nullopt;
        for (; n < 3; ++n) frac_ms *= 10;
    }
    std::int64_t offset_min = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
        offset_min = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const std::int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
    // A local time ahead of UTC has a positive offset, so it is subtracted: 12:00:00+02:00 has an
    // offset of 120 minutes and becomes 10:00 UTC.
    const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset_min * 60;
    return secs * 1000 + frac_ms;
}

// The sizes are estimated up front so that a large grid does not make the string reallocate again
// and again. A low estimate costs time, not correctness.
std::string weather_grid_json(const WeatherGrid& g) {
    std::size_t values = 0;
    for (const auto& [_, m] : g.matrices) values += m.size();
    std::string out;
    out.reserve(256 + values * 6 + (g.lats.size() + g.lons.size()) * 8);
    json::Writer w(out);
    w.begin_object();
    w.key("provider"), w.string(g.provider);
    w.key("model"), w.string(g.model);
    w.key("rows"), w.integer(static_cast<std::int64_t>(g.rows));
    w.key("cols"), w.integer(static_cast<std::int64_t>(g.cols));
    w.key("hourCount"), w.integer(static_cast<std::int64_t>(g.hour_count));
    w.key("matrices");
    w.begin_object();
    for (const auto& [name, m] : g.matrices) {
        w.key(name);
        // Each matrix is built as text and inserted raw, because append_float keeps float
        // precision and writes null for gaps.
        std::string text = "[";
        text.reserve(m.size() * 6 + 2);
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (i) text += ',';
            append_float(text, m[i]);
        }
        text += ']';
        w.raw(text);
    }
    w.end_object();
    w.key("lats");
    w.begin_array();
    for (double v : g.lats) w.number(v);
    w.end_array();
    w.key("lons");
    w.begin_array();
    for (double v : g.lons) w.number(v);
    w.end_array();
    w.key("fetchedAtMs"), w.integer(g.fetched_at_ms);
    w.key("hour0Ms"), w.integer(g.hour0_ms);
    w.end_object();
    return out;
}

// The age is cut to whole seconds before the comparison. A stale entry is reported as a miss but
// not removed here, and a hit is copied while the lock is held.
std::optional<WeatherGrid> GridCache::find(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored) >= kGridCacheLifetime) {
        return std::nullopt;
    }
    return it->second.grid;
}

void GridCache::store(const std::string& key, const WeatherGrid& grid, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Purging before the insert is what limits the memory held, as each entry carries a whole
    // grid.
    std::erase_if(entries_, [&](const auto& kv) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.stored) >= kGridCacheLifetime;
    });
    entries_[key] = Entry{grid, now};
}

std::size_t GridCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// A provider asked for by name stands alone, with no fallback. Any other text is treated like
// "auto". Asking for uv_index or cape moves GFS to the front for the whole request, other
// variables included.
std::vector<std::string> grid_provider_order(const GridRequest& req) {
    const std::string provider = req.provider.value_or("auto");
    if (provider == "grib-gfs" || provider == "open-meteo" || provider == "met-norway") return {provider};
    const bool gfs_first = std::any_of(req.variables.begin(), req.variables.end(),
                                       [](const std::string& v) { return v == "uv_index" || v == "cape"; });
    if (gfs_first) return {"grib-gfs", "open-meteo", "met-norway"};
    return {"met-norway", "open-meteo", "grib-gfs"};
}

asio::awaitable<Result<WeatherGrid>> build_weather_grid(GridRequest req, GridEnv env) {
    Clock& clock = env.clock ? *env.clock : system_clock();
    GridCache& cache = env.cache ? *env.cache : process_cache();
    const std::string model = req.model.value_or("best_match");
    std::optional<std::string> last_error;
    for (const std::string& id : grid_provider_order(req)) {
        // Every provider has its own entry, and it is looked up only when its turn comes. An
        // Open-Meteo grid cached after a MET Norway failure is therefore found only once MET
        // Norway has been tried again.
        const std::string key = grid_cache_key(id, model, req.variables);
        // A forced refresh skips the lookup but still stores its result, so later calls get the
        // new grid.
        if (!req.force_refresh) {
            if (auto hit = cache.find(key, clock.steady())) co_return std::move(*hit);
        }
        Result<WeatherGrid> built = err("unknown provider");
        if (id == "met-norway") {
            built = co_await build_met_norway_grid(req.variables, env);
        } else if (id == "open-meteo") {
            // The model reaches only this builder, though it is part of the key for the other
            // providers as well.
            built = co_await build_open_meteo_grid(req.variables, model, env);
        } else {
            built = co_await build_gfs_grid(req.variables, env);
        }
        if (built) {
            cache.store(key, *built, clock.steady());
            co_return std::move(*built);
        }
        log::info("weather", "provider {} failed: {}", id, built.error());
        // Holds the latest failure only, with the provider's name in front; earlier ones are in
        // the log.
        last_error = fmt::format("{}: {}", id, built.error());
    }
    co_return err(last_error.value_or("no providers responded"));
}

// The index returned is also the slot in MetStep::v, so the order of kMetNames and the put calls
// in met_steps_from_answer must stay in step. A name such as cape gives -1.
int met_variable_slot(std::string_view name) {
    for (std::size_t i = 0; i < kMetVariables; ++i) {
        if (kMetNames[i] == name) return static_cast<int>(i);
    }
    return -1;
}

// Separates two outcomes: nullopt for a body that is not JSON, and an empty list for JSON without
// a usable series. The caller counts the second as an answer, though not as a usable one.
std::optional<std::vector<MetStep>> met_steps_from_answer(std::string_view body) {
    std::vector<MetStep> out;
    auto doc = json::parse(body);
    if (!doc) return std::nullopt;
    const bj::object* props = object_at(&*doc, {"properties"});
    const bj::value* series = props ? props->if_contains("timeseries") : nullptr;
    if (!series || !series->is_array()) return out;
    for (const bj::value& e : series->get_array()) {
        const bj::object* eo = e.if_object();
        const bj::value* time = eo ? eo->if_contains("time") : nullptr;
        if (!time || !time->is_string()) continue;
        auto t = parse_rfc3339_ms(time->get_string());
        // Without a readable time the step cannot be assigned to an hour, so it is left out and
        // the others are kept.
        if (!t) continue;
        const bj::object* instant = object_at(&e, {"data", "instant", "details"});
        const bj::object* next1 = object_at(&e, {"data", "next_1_hours", "details"});
        MetStep s;
        s.t_ms = *t;
        // Each slot starts as missing and put writes only values that exist, so a gap in the
        // answer stays a gap.
        std::fill(std::begin(s.v), std::end(s.v), kNaN);
        auto put = [&](int slot, std::optional<double> v) {
            if (v) s.v[slot] = static_cast<float>(*v);
        };
        const auto temp = number_at(instant, "air_temperature");
        const auto rh = number_at(instant, "relative_humidity");
        const auto wind = number_at(instant, "wind_speed");
        put(0, temp);
        // The air temperature also fills the apparent temperature's slot.
        put(1, temp);
        // The dew point is derived with the Magnus formula. 20 degrees at 50 % gives g of about
        // 0.647 and a dew point near 9.3; at 100 % the result equals the temperature. Humidity
        // must be above 0 because the logarithm of 0 is infinite.
        if (temp && rh && *rh > 0) {
            const double g = std::log(*rh / 100.0) + 17.625 * *temp / (243.04 + *temp);
            put(2, 243.04 * g / (17.625 - g));
        }
        put(3, rh);
        put(4, number_at(instant, "air_pressure_at_sea_level"));
        put(5, number_at(instant, "cloud_area_fraction"));
        put(6, wind);
        put(7, number_at(instant, "wind_from_direction"));
        if (auto gust = number_at(instant, "wind_speed_of_gust")) {
            put(8, gust);
        } else if (wind) {
            // Without a reported gust one is estimated from the mean wind: 10 m/s gives 14. With
            // neither, the slot stays missing.
            put(8, *wind * 1.4);
        }
        put(9, number_at(next1, "precipitation_amount"));
        put(10, number_at(instant, "ultraviolet_index_clear_sky"));
        out.push_back(s);
    }
    return out;
}

// Sends one request per lattice point, then sorts the steps of all answers into the matrices by
// hour. Failed points stay NaN, and one usable point is enough for the grid to succeed.
asio::awaitable<Result<WeatherGrid>> build_met_norway_grid(std::vector<std::string> variables, GridEnv env) {
    Clock& clock = env.clock ? *env.clock : system_clock();
    const GridLattice lattice = build_grid_lattice(5, 9);
    const std::size_t points = lattice.lats.size();
    auto client = client_builder(env, "Vantorix/0.1").timeout(15s).body_limit(kMetBodyLimit).build();
    if (!client) co_return err(client.error());
    std::sort(variables.begin(), variables.end());
    WeatherGrid g;
    // The matrix exists even for a variable this provider does not know, so the caller gets each
    // requested name, with nulls if need be.
    for (const auto& name : variables) g.matrices[name] = std::vector<float>(points * kMetHours, kNaN);

    const std::string base = (env.met_norway_url.empty() ? net::endpoint("met_norway") : env.met_norway_url) +
                             "/weatherapi/locationforecast/2.0/compact";
    // Shared ownership lets every fetch coroutine use the same client. The lattice is captured by
    // reference instead, which holds because this coroutine awaits the whole fan-out before its
    // frame goes away.
    auto http = std::make_shared<net::HttpClient>(std::move(*client));
    const std::size_t jobs = std::min(lattice.lats.size(), lattice.lons.size());
    // Each answer is reduced to its time steps as it arrives; only those wait for the last answer.
    // Named, and the fan-out awaited by name: g++ 12 frees the captures of a lambda temporary
    // inside a co_await expression twice.
    auto fetch = [http, base, &lattice](std::size_t i) -> asio::awaitable<MetPoint> {
            const std::string url = fmt::format("{}?lat={:.4f}&lon={:.4f}", base, lattice.lats[i], lattice.lons[i]);
            net::HttpResult res = co_await http->send(net::HttpRequest::get(url));
            if (!res.ok()) co_return MetPoint{i, err(res.error().message)};
            if (!res.response().success()) co_return MetPoint{i, err("HTTP " + net::status_text(res.response().status))};
            auto steps = met_steps_from_answer(res.response().body);
            if (!steps) co_return MetPoint{i, err("not JSON")};
            co_return MetPoint{i, std::move(*steps)};
        };
    auto fan_out = run_bounded<MetPoint>(jobs, kMetInFlight, std::move(fetch));
    auto results = co_await std::move(fan_out);

    // Taken after the last answer, so hour 0 is the hour in which the fetching ended; steps from
    // before it are dropped below.
    g.fetched_at_ms = clock.unix_ms();
    g.hour0_ms = floor_hour(g.fetched_at_ms);
    std::vector<int> slots;
    // Resolves the names once instead of for each step. Slot k belongs to the k-th matrix in
    // iteration order, so no matrix may be added or removed before the loop below is done.
    for (const auto& [name, _] : g.matrices) slots.push_back(met_variable_slot(name));
    std::size_t answered = 0, usable = 0;
    for (const MetPoint& r : results) {
        if (!r.steps) continue;
        ++answered;
        bool wrote = false;
        for (const MetStep& s : *r.steps) {
            const std::int64_t d = s.t_ms - g.hour0_ms;
            if (d < 0) continue;
            // With hour 0 at 10:00, a step at 12:00 gives h = 2, and point 41 writes to 2 * 1400 +
            // 41 = 2841. A step fills just its own hour, so hours between widely spaced steps stay
            // NaN.
            const std::size_t h = static_cast<std::size_t>(d / kHourMs);
            if (h >= kMetHours) continue;
            std::size_t k = 0;
            for (auto& [name, m] : g.matrices) {
                const int slot = slots[k++];
                if (slot < 0 || std::isnan(s.v[slot])) continue;
                m[h * points + r.index] = s.v[slot];
                wrote = true;
            }
        }
        // A point counts once its answer gave a value of an asked variable (or nothing was asked).
        if (wrote || (g.matrices.empty() && !r.steps->empty())) ++usable;
    }
    // The two errors tell a failed connection or provider apart from answers that came but held
    // nothing for the requested variables and hours.
    if (answered == 0) co_return err("MET Norway: every coord request failed");
    if (usable == 0) co_return err(fmt::format("MET Norway: none of {} answers held a usable value", answered));
    g.provider = "met-norway";
    g.model = "met-norway";
    g.rows = lattice.rows;
    g.cols = lattice.cols;
    g.hour_count = kMetHours;
    g.lats = lattice.lats;
    g.lons = lattice.lons;
    co_return g;
}

// Asks for all points in a single request, so the grid is complete in its locations or fails as a
// whole.
asio::awaitable<Result<WeatherGrid>> build_open_meteo_grid(std::vector<std::string> variables, std::string model,
                                                           GridEnv env) {
    Clock& clock = env.clock ? *env.clock : system_clock();
    // Coarser than the MET Norway lattice, with 19 rows of 20, which keeps the coordinates of all
    // 380 points in one URL.
    const GridLattice lattice = build_grid_lattice(9, 18);
    std::sort(variables.begin(), variables.end());
    // Wind in metres per second, as the ramps, the readout and the particles take it.
    std::string url = fmt::format(
        "{}/v1/forecast?latitude={}&longitude={}&hourly={}&forecast_days={}&timezone=UTC&wind_speed_unit=ms",
        env.open_meteo_url.empty() ? net::endpoint("open_meteo") : env.open_meteo_url,
        fmt::join(format_coordinate_list(lattice.lats), ","), fmt::join(format_coordinate_list(lattice.lons), ","),
        fmt::join(variables, ","), 3);
    // "best_match" is what the request means with no models parameter, so it is not sent.
    if (model != "best_match") url += "&models=" + model;
    auto client =
        client_builder(env, "Vantorix/1.0").timeout(kOpenMeteoTimeout).body_limit(kOpenMeteoBodyLimit).build();
    if (!client) co_return err(client.error());
    net::HttpResult res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) co_return err(res.error().message);
    const net::HttpResponse& r = res.response();
    if (!r.success()) {
        if (auto doc = json::parse(r.body); doc && doc->is_object()) {
            if (const bj::value* reason = doc->as_object().if_contains("reason"); reason && reason->is_string()) {
                co_return err(std::string(reason->get_string()));
            }
        }
        co_return err("HTTP " + net::status_text(r.status));
    }
    auto doc = json::parse(r.body);
    if (!doc) co_return err("parse: " + doc.error());
    bj::array one;
    const bj::array* locations = doc->if_array();
    // A lone object is wrapped in an array so the count check below can report it as 1 of 380
    // locations.
    if (!locations) {
        one.push_back(*doc);
        locations = &one;
    }
    const std::size_t n = locations->size();
    const std::size_t points = lattice.lats.size();
    // The page reads the matrices by lattice row and column: a short answer would shift every point.
    if (n != points) co_return err(fmt::format("Open-Meteo: {} of {} locations answered", n, points));

    WeatherGrid g;
    g.fetched_at_ms = clock.unix_ms();
    g.hour0_ms = floor_hour(g.fetched_at_ms);
    // The start of hour 0's UTC day. Adding a day's length before the second remainder keeps the
    // result from going negative for times before 1970.
    const std::int64_t day0 = g.hour0_ms - ((g.hour0_ms % 86'400'000) + 86'400'000) % 86'400'000;
    // The answer's series begin at UTC midnight, so this many leading hours are already past. At
    // 10:00, index 10 of a series becomes hour 0.
    const std::size_t hour_of_day = static_cast<std::size_t>((g.hour0_ms - day0) / kHourMs);
    const bj::object* first_hourly = object_at(&(*locations)[0], {"hourly"});
    const bj::value* time = first_hourly ? first_hourly->if_contains("time") : nullptr;
    // The first location's time list sets the number of hours for the whole grid, so without it no
    // matrix can be sized.
    if (!time || !time->is_array()) co_return err("Open-Meteo: answer without hourly.time");
    const std::size_t time_len = time->get_array().size();
    // With three days of 72 hours and 10 of them past, 62 remain. The comparison comes first
    // because the unsigned subtraction would wrap on a short list.
    const std::size_t hours = time_len > hour_of_day ? time_len - hour_of_day : 0;
    for (const auto& name : variables) {
        std::vector<float> m(n * hours, kNaN);
        for (std::size_t j = 0; j < n; ++j) {
            const bj::object* hourly = object_at(&(*locations)[j], {"hourly"});
            const bj::value* series = hourly ? hourly->if_contains(name) : nullptr;
            if (!series || !series->is_array()) continue;
            const bj::array& a = series->get_array();
            // A series shorter than the first location's leaves NaN at its end, and a longer one
            // is cut at hours, so no write passes the matrix.
            for (std::size_t k = hour_of_day; k < a.size() && k - hour_of_day < hours; ++k) {
                const bj::value& v = a[k];
                double d;
                if (v.is_double()) d = v.get_double();
                else if (v.is_int64()) d = static_cast<double>(v.get_int64());
                else if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
                else continue;
                // With 10 hours past, k = 12 and location 5 give 2 * 380 + 5 = 765. Nulls and
                // other non-numbers were skipped above and stay NaN.
                m[(k - hour_of_day) * n + j] = static_cast<float>(d);
            }
        }
        g.matrices[name] = std::move(m);
    }
    g.provider = "open-meteo";
    g.model = model;
    g.rows = lattice.rows;
    g.cols = lattice.cols;
    g.hour_count = hours;
    g.lats = lattice.lats;
    g.lons = lattice.lons;
    co_return g;
}

}  // namespace vx::weather
