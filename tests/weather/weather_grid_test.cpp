// The weather grid: lattices and keys, provider order with fall-through and its log, the cache's
// lifetime, the MET Norway and Open-Meteo paths (hour offsets, answers that must fail), the reply
// text, and a run of each provider against the loopback stand-in.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "base/json.hpp"
#include "support/log_capture.hpp"
#include "weather/weather_grid.hpp"
#include "weather/weather_test_support.hpp"

namespace vx::weather {
namespace {

using test_support::run;
using test_support::answer;

namespace asio = boost::asio;
namespace bj = boost::json;

// 2026-12-17 00:00 UTC.
constexpr std::int64_t kDay = 1'797'465'600'000;
// Milliseconds in a minute. Clock values below are built from it, so kDay + 10 * 60 * kMin is
// 10:00 UTC.
constexpr std::int64_t kMin = 60'000;

// A transport whose answer depends on the URL's path; every URL is counted by service.
struct Stand {
    // Both services answer 503 until a test replaces the handler, so a provider that a test does
    // not set up fails instead of returning data by accident.
    std::function<net::HttpResult(const net::HttpRequest&)> met = [](const net::HttpRequest&) { return answer(503, ""); };
    std::function<net::HttpResult(const net::HttpRequest&)> om = [](const net::HttpRequest&) { return answer(503, ""); };
    // The counters show how many requests reached each service, which is how the tests tell a
    // cache hit or a skipped provider from a real fetch.
    std::atomic<int> met_calls{0}, om_calls{0}, gfs_calls{0};
    std::vector<std::string> om_urls;
    // The returned transport captures this Stand by pointer, so the Stand must outlive every
    // environment made from it. Because the handlers are looked up on each request, a test may
    // swap `met` or `om` after the transport exists.
    std::shared_ptr<net::HttpTransport> transport() {
        return std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& req, const net::HttpClientConfig&) {
            // The comma operator counts the call first and then returns the handler's answer. The
            // order of the prefix tests does not matter, since the hosts differ.
            if (req.url.starts_with("http://met.test")) return ++met_calls, met(req);
            if (req.url.starts_with("http://om.test")) return ++om_calls, om_urls.push_back(req.url), om(req);
            // Anything else counts as a GFS request and gets 404, so the third provider fails in
            // the tests that use this transport.
            ++gfs_calls;
            return answer(404, "");
        });
    }
};

// The environment keeps raw pointers to the clock and the cache, and its transport points at the
// stand, so all three must live as long as it does. Passing the same cache to two environments
// lets them share entries.
GridEnv env_for(Stand& stand, FakeClock& clock, GridCache& cache) {
    GridEnv env;
    env.clock = &clock;
    env.transport = stand.transport();
    env.met_norway_url = "http://met.test";
    env.open_meteo_url = "http://om.test";
    env.nomads_url = "http://gfs.test";
    env.cache = &cache;
    return env;
}

// Open-Meteo's answer for the 380 lattice points (or `count`), `hours` steps from 00:00 UTC; the
// temperature of step k at location j is k + j / 1000.
std::string om_body(std::size_t count = 380, int hours = 72) {
    // Each location has the same `hours` steps, and step 7 is null everywhere. Location 379 at
    // step 5 holds 5.379, so a value read back from a matrix reveals both the hour and the point
    // it came from. The time strings are mere labels such as "t0": only their number and position
    // can matter to the builder. No variable except temperature_2m is ever in the answer.
    std::string out = "[";
    for (std::size_t j = 0; j < count; ++j) {
        if (j) out += ',';
        out += R"({"hourly":{"time":[)";
        for (int k = 0; k < hours; ++k) out += fmt::format("{}\"t{}\"", k ? "," : "", k);
        out += R"(],"temperature_2m":[)";
        for (int k = 0; k < hours; ++k) out += fmt::format("{}{}", k ? "," : "", k == 7 ? "null" : fmt::format("{}", k + j / 1000.0));
        out += "]}}";
    }
    return out + "]";
}

// Without a provider the request leaves the choice to the automatic order. The model and the
// refresh flag keep their defaults unless the test sets them afterwards.
GridRequest req(std::vector<std::string> vars, std::optional<std::string> provider = std::nullopt) {
    GridRequest r;
    r.variables = std::move(vars);
    r.provider = std::move(provider);
    return r;
}

TEST(WeatherGrid, LatticesKeysAndCoordinates) {
    // Arguments are the latitude step and the longitude step. Rows run from 85 down to -85, which
    // is 170 / 5 + 1 = 35, and columns from -180 in steps of 9, which is 360 / 9 = 40. The last
    // column is 171, since 180 would repeat -180.
    const GridLattice met = build_grid_lattice(5, 9);
    EXPECT_EQ(met.rows, 35u);
    EXPECT_EQ(met.cols, 40u);
    ASSERT_EQ(met.lats.size(), 1400u);
    EXPECT_EQ(met.lats.front(), 85);
    EXPECT_EQ(met.lons.front(), -180);
    EXPECT_EQ(met.lats.back(), -85);
    EXPECT_EQ(met.lons.back(), 171);
    // Points are stored row by row, so with 40 columns index 40 is the first point of the second
    // row.
    EXPECT_EQ(met.lats[40], 80);  // second row
    // A step of 9 does not divide 170 evenly: 85 - 18 * 9 = -77 is the last row, because another
    // step would fall below -85. That gives 19 rows of 20 columns, 380 points.
    const GridLattice om = build_grid_lattice(9, 18);
    EXPECT_EQ(om.rows * om.cols, 380u);
    EXPECT_EQ(om.lats.size(), 380u);
    EXPECT_EQ(om.lats.back(), -77);
    EXPECT_EQ(om.lons.back(), 162);

    // The variables are sorted, so the order in a request does not split the cache, but a repeated
    // name stays in the key twice.
    EXPECT_EQ(grid_cache_key("open-meteo", "best_match", {"wind_speed_10m", "cape", "cape"}),
              "open-meteo|best_match|cape,cape,wind_speed_10m");
    // Coordinates are written with exactly two decimals, and 0.005 rounds up to 0.01.
    EXPECT_EQ(format_coordinate_list({85, -162, 0.005, -77}), (std::vector<std::string>{"85.00", "-162.00", "0.01", "-77.00"}));
}

TEST(WeatherGrid, ProviderOrder) {
    struct Case {
        std::vector<std::string> vars;
        std::optional<std::string> provider;
        std::vector<std::string> order;
    };
    // The two automatic orders differ in which provider leads and which is the last resort;
    // open-meteo is second in both.
    const std::vector<std::string> met_first{"met-norway", "open-meteo", "grib-gfs"};
    const std::vector<std::string> gfs_first{"grib-gfs", "open-meteo", "met-norway"};
    // One variable such as cape or uv_index is enough to put GFS first, even next to
    // temperature_2m. A known provider id gives a list of one, whatever the variables. Ids and
    // variable names are matched by exact case: "Open-Meteo" is treated like "auto", and "CAPE"
    // does not trigger the GFS order.
    const std::vector<Case> cases = {
        {{"temperature_2m"}, std::nullopt, met_first},
        {{"temperature_2m", "cape"}, std::nullopt, gfs_first},
        {{"uv_index"}, "auto", gfs_first},
        {{"temperature_2m"}, "Open-Meteo", met_first},
        {{"temperature_2m"}, "", met_first},
        {{"uv_index"}, "open-meteo", {"open-meteo"}},
        {{"temperature_2m"}, "grib-gfs", {"grib-gfs"}},
        {{"temperature_2m"}, "met-norway", {"met-norway"}},
        {{"CAPE"}, std::nullopt, met_first},
    };
    for (const Case& c : cases) EXPECT_EQ(grid_provider_order(req(c.vars, c.provider)), c.order) << c.provider.value_or("-");
}

TEST(WeatherGrid, FallThroughLogsEachProviderAndFailsWithTheLast) {
    test::LogCapture log;
    Stand stand;
    stand.om = [](const net::HttpRequest&) { return answer(429, R"({"error":true,"reason":"Daily API request limit exceeded"})"); };
    // A fixed clock at 10:00 UTC keeps the hour offset and the cache age independent of the real
    // time.
    FakeClock clock(kDay + 10 * 60 * kMin);
    GridCache cache;
    auto grid = run(build_weather_grid(req({"temperature_2m"}), env_for(stand, clock, cache)));
    ASSERT_FALSE(grid);
    // The caller sees only the last provider's error, prefixed with its id; the earlier failures
    // are found in the log alone.
    EXPECT_TRUE(grid.error().starts_with("grib-gfs: ")) << grid.error();
    // MET Norway is asked once per lattice point, 35 * 40 = 1400, while Open-Meteo takes all its
    // points in one request. Neither count leaves room for a retry.
    EXPECT_EQ(stand.met_calls, 1400);
    EXPECT_EQ(stand.om_calls, 1);
    EXPECT_EQ(log.matching("[weather] provider met-norway failed: MET Norway: every coord request failed").size(), 1u);
    EXPECT_EQ(log.matching("[weather] provider open-meteo failed: Daily API request limit exceeded").size(), 1u);
    EXPECT_EQ(log.matching("[weather] provider grib-gfs failed: ").size(), 1u);
    // Failures are not stored, so the next request asks the providers again.
    EXPECT_EQ(cache.size(), 0u);

    // An explicit provider gets no fall-through; its error carries its id.
    auto om = run(build_weather_grid(req({"temperature_2m"}, "open-meteo"), env_for(stand, clock, cache)));
    ASSERT_FALSE(om);
    EXPECT_EQ(om.error(), "open-meteo: Daily API request limit exceeded");
    // The count is unchanged from the first run, which shows that naming open-meteo never touched
    // MET Norway.
    EXPECT_EQ(stand.met_calls, 1400);
}

TEST(WeatherGrid, CacheServesUntil7200SecondsAndForceRefreshAsksAgain) {
    Stand stand;
    stand.om = [](const net::HttpRequest&) { return answer(200, om_body()); };
    FakeClock clock(kDay + 10 * 60 * kMin);
    GridCache cache;
    const GridEnv env = env_for(stand, clock, cache);
    // This first fetch fills the entry that the steps below read. The order of the steps matters,
    // because each expected call count builds on the one before.
    ASSERT_TRUE(run(build_weather_grid(req({"temperature_2m", "cloud_cover"}, "open-meteo"), env)));
    EXPECT_EQ(stand.om_calls, 1);

    // The same two variables in the other order must reach the same entry, since the key sorts
    // them.
    GridRequest same = req({"cloud_cover", "temperature_2m"}, "open-meteo");
    same.model = "best_match";  // the default spelled out is the same entry
    clock.advance(std::chrono::seconds(7199));
    auto hit = run(build_weather_grid(same, env));
    ASSERT_TRUE(hit);
    // The time of the original fetch comes back, not the time of the hit, so a reader can tell how
    // old the grid is.
    EXPECT_EQ(hit->fetched_at_ms, kDay + 10 * 60 * kMin);
    EXPECT_EQ(stand.om_calls, 1);

    // The model is part of the key, so this request misses although the entry for best_match is
    // still fresh. A model other than the default is also passed on in the URL.
    GridRequest other_model = same;
    other_model.model = "icon_seamless";
    ASSERT_TRUE(run(build_weather_grid(other_model, env)));
    EXPECT_EQ(stand.om_calls, 2);
    EXPECT_NE(stand.om_urls.back().find("&models=icon_seamless"), std::string::npos);

    clock.advance(std::chrono::seconds(1));  // 7200 s: stale
    ASSERT_TRUE(run(build_weather_grid(same, env)));
    EXPECT_EQ(stand.om_calls, 3);

    // The entry was renewed a moment ago on this clock, so only the flag can explain the fourth
    // call.
    same.force_refresh = true;
    ASSERT_TRUE(run(build_weather_grid(same, env)));
    EXPECT_EQ(stand.om_calls, 4);

    // With "auto", the second provider's fresh grid answers when the first fails.
    same.force_refresh = false;
    // The cache is consulted for each provider in turn, not once before the loop. MET Norway leads
    // for these variables, has no entry and fails after 1400 requests; then Open-Meteo's stored
    // grid answers. Its transport would return 500 now, and the call count stays at 4, so no
    // request was made.
    same.provider = std::nullopt;
    stand.om = [](const net::HttpRequest&) { return answer(500, ""); };
    test::LogCapture log;
    auto fallback = run(build_weather_grid(same, env));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->provider, "open-meteo");
    EXPECT_EQ(stand.om_calls, 4);
    EXPECT_EQ(stand.met_calls, 1400);
}

TEST(WeatherGrid, OpenMeteoHourOffsetsAndUrl) {
    struct Case {
        std::int64_t now_ms;
        std::uint64_t hours;
        std::int64_t hour0;
        float first;  // matrix hour 0 of location 0
    };
    // The answer starts at midnight and covers 72 hours; hours before the current one are dropped.
    // At 05:30 the start is rounded down to 05:00, leaving 72 - 5 = 67 hours whose first value is
    // step 5. At 23:10 it leaves 72 - 23 = 49.
    const std::vector<Case> cases = {
        {kDay + 5 * 60 * kMin + 30 * kMin, 67, kDay + 5 * 60 * kMin, 5},
        {kDay + 23 * 60 * kMin + 10 * kMin, 49, kDay + 23 * 60 * kMin, 23},
        {kDay, 72, kDay, 0},
    };
    for (const Case& c : cases) {
        Stand stand;
        stand.om = [](const net::HttpRequest&) { return answer(200, om_body()); };
        FakeClock clock(c.now_ms);
        GridCache cache;
        auto g = run(build_open_meteo_grid({"temperature_2m", "cape"}, "best_match", env_for(stand, clock, cache)));
        ASSERT_TRUE(g) << g.error();
        EXPECT_EQ(g->hour_count, c.hours);
        EXPECT_EQ(g->hour0_ms, c.hour0);
        const auto& t = g->matrices.at("temperature_2m");
        // Matrices are laid out hour by hour: the value for hour h and location j is at h * 380 +
        // j.
        ASSERT_EQ(t.size(), 380 * c.hours);
        EXPECT_EQ(t[0], c.first);
        EXPECT_FLOAT_EQ(t[379], c.first + 0.379f);  // last location, same hour
        EXPECT_FLOAT_EQ(t[380], c.first + 1);       // location 0, next hour
        // A variable that was asked for but is absent from the answer still gets a matrix of full
        // size, filled with NaN, so indexing it stays valid.
        EXPECT_EQ(g->matrices.at("cape").size(), 380 * c.hours);  // never answered: all missing
        EXPECT_TRUE(std::isnan(g->matrices.at("cape")[0]));
        const std::string& url = stand.om_urls.at(0);
        // Coordinates are sent as two parallel lists, so the latitude 85.00 repeats for each
        // column of the first row while the longitude advances by 18.
        EXPECT_TRUE(url.starts_with("http://om.test/v1/forecast?latitude=85.00,85.00,")) << url.substr(0, 80);
        EXPECT_NE(url.find("&longitude=-180.00,-162.00,"), std::string::npos);
        // The variables are sorted in the URL too: cape comes first though it was requested
        // second.
        EXPECT_NE(url.find("&hourly=cape,temperature_2m&forecast_days=3&timezone=UTC&wind_speed_unit=ms"), std::string::npos);
        // The default model best_match is left out of the URL.
        EXPECT_EQ(url.find("models="), std::string::npos);
    }
    // 05:30: element 7 (a null) is matrix hour 2.
    Stand stand;
    stand.om = [](const net::HttpRequest&) { return answer(200, om_body()); };
    FakeClock clock(kDay + 5 * 60 * kMin + 30 * kMin);
    GridCache cache;
    auto g = run(build_open_meteo_grid({"temperature_2m"}, "", env_for(stand, clock, cache)));
    ASSERT_TRUE(g);
    // Element 7 less the five dropped hours is hour 2, and a JSON null becomes NaN there.
    EXPECT_TRUE(std::isnan(g->matrices.at("temperature_2m")[2 * 380]));
    // An empty model is not the default at this level: it is sent as an empty parameter and kept
    // in the grid as it was given.
    EXPECT_TRUE(stand.om_urls.at(0).ends_with("&models="));
    EXPECT_EQ(g->model, "");
}

TEST(WeatherGrid, OpenMeteoAnswersThatFail) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // An error status yields the service's `reason` when that is a string, otherwise the HTTP
    // status text; the 429 case has a number there and so falls back. A single object instead of
    // an array counts as one location.
    const std::vector<Case> cases = {
        {400, R"({"error":true,"reason":"Cannot initialize WeatherVariable from invalid String value foo"})",
         "Cannot initialize WeatherVariable from invalid String value foo"},
        {502, "<html>Bad Gateway</html>", "HTTP 502 Bad Gateway"},
        {429, R"({"reason":7})", "HTTP 429 Too Many Requests"},
        {200, "not json", "parse: "},
        // A short answer would shift every later point by one lattice cell.
        {200, om_body(379), "Open-Meteo: 379 of 380 locations answered"},
        {200, R"({"hourly":{"temperature_2m":[1,2]}})", "Open-Meteo: 1 of 380 locations answered"},
        // A 2xx without the time axis has no hours: a failure, not an empty grid kept for two hours.
        {200, [] {
             std::string s = "[";
             for (int j = 0; j < 380; ++j) s += std::string(j ? "," : "") + R"({"hourly":{}})";
             return s + "]";
         }(),
         "Open-Meteo: answer without hourly.time"},
    };
    for (const Case& c : cases) {
        Stand stand;
        stand.om = [&](const net::HttpRequest&) { return answer(c.status, c.body); };
        FakeClock clock(kDay);
        GridCache cache;
        auto g = run(build_open_meteo_grid({"temperature_2m"}, "best_match", env_for(stand, clock, cache)));
        ASSERT_FALSE(g) << c.error;
        // Only the start is compared, because the text after "parse: " comes from the JSON parser.
        EXPECT_TRUE(g.error().starts_with(c.error)) << g.error();
    }
}

// A MET Norway answer with the given time steps (each a JSON object text).
std::string met_body(const std::vector<std::string>& steps) {
    // Doubled braces are literal braces to fmt; the single pair inside the brackets takes the
    // joined steps.
    return fmt::format(R"({{"type":"Feature","properties":{{"timeseries":[{}]}}}})", fmt::join(steps, ","));
}

TEST(WeatherGrid, MetNorwayStepsAndPoints) {
    // hour0 = 10:00; steps at 10:30 (hour 0), 09:00 (before), 10:00+72 h (past the end), 12:00.
    const std::string body = met_body({
        R"({"time":"2026-12-17T10:30:00Z","data":{"instant":{"details":{"air_temperature":14,"relative_humidity":50,"wind_speed":10}},"next_1_hours":{"details":{"precipitation_amount":0.4}}}})",
        R"({"time":"2026-12-17T09:00:00Z","data":{"instant":{"details":{"air_temperature":-99}}}})",
        R"({"time":"2026-12-20T10:00:00Z","data":{"instant":{"details":{"air_temperature":-98}}}})",
        R"({"time":"2026-12-17T13:00:00+01:00","data":{"instant":{"details":{"air_temperature":2.5,"relative_humidity":0,"wind_speed":3,"wind_speed_of_gust":9}}}})",
        R"({"time":"not a time","data":{"instant":{"details":{"air_temperature":-97}}}})",
    });
    // Times are placed by their UTC hour relative to 10:00. 10:30 rounds down to hour 0,
    // 13:00+01:00 is 12:00 UTC and so hour 2, and 10:00 three days later is hour 72, one past the
    // last index of 71. The steps to be ignored carry -99, -98 and -97, which would stand out if
    // they were stored.
    Stand stand;
    std::atomic<int> n{0};
    // Point 1399 alone answers; every other point fails in its own way.
    stand.met = [&](const net::HttpRequest& r) {
        ++n;
        if (r.url.find("lat=-85.0000&lon=171.0000") != std::string::npos) return answer(200, body);
        // Odd calls get an HTTP error and even calls a 200 with invalid JSON, so both kinds of
        // failure must leave just their own point missing.
        return n % 2 ? answer(503, "") : answer(200, "{broken");
    };
    FakeClock clock(kDay + 10 * 60 * kMin + 5 * kMin);
    GridCache cache;
    auto g = run(build_met_norway_grid({"wind_gusts_10m", "temperature_2m", "precipitation", "dew_point_2m", "cape"},
                                       env_for(stand, clock, cache)));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->provider, "met-norway");
    EXPECT_EQ(g->hour_count, 72u);
    EXPECT_EQ(g->hour0_ms, kDay + 10 * 60 * kMin);
    // The index is hour * P + p. Choosing the last point, 1399, also catches values written to the
    // wrong row or column.
    const std::size_t p = 1399, P = 1400;
    const auto& t = g->matrices.at("temperature_2m");
    EXPECT_EQ(t[p], 14);
    EXPECT_EQ(t[2 * P + p], 2.5f);
    // Just 14 and 2.5 may be present in the whole matrix; a stored out-of-range step or a failed
    // point filled with a number would raise the count.
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](float v) { return !std::isnan(v); }), 2);
    EXPECT_TRUE(std::isnan(t[0]));
    EXPECT_FLOAT_EQ(g->matrices.at("wind_gusts_10m")[p], 14);  // no gust: 1.4 × wind
    // A reported gust wins over the estimate, which would have been 1.4 * 3 = 4.2.
    EXPECT_EQ(g->matrices.at("wind_gusts_10m")[2 * P + p], 9);
    EXPECT_FLOAT_EQ(g->matrices.at("precipitation")[p], 0.4f);
    EXPECT_TRUE(std::isnan(g->matrices.at("precipitation")[2 * P + p]));  // no next_1_hours
    // The answer has no dew point, so it is derived from 14 degrees and 50 % relative humidity.
    EXPECT_NEAR(g->matrices.at("dew_point_2m")[p], 3.736, 0.01);
    EXPECT_TRUE(std::isnan(g->matrices.at("dew_point_2m")[2 * P + p]));  // RH 0
    // MET Norway's answer holds no cape, yet the variable gets a matrix of 72 * 1400 missing
    // values rather than an error, since other variables had data.
    const auto& cape = g->matrices.at("cape");
    EXPECT_EQ(cape.size(), 72 * P);
    EXPECT_TRUE(std::none_of(cape.begin(), cape.end(), [](float v) { return !std::isnan(v); }));
}

TEST(WeatherGrid, MetNorwayFailsWithoutAUsablePoint) {
    struct Case {
        std::string body;  // every point's answer; empty: 503
        std::string error;
    };
    // The two messages separate requests that all failed from answers that arrived and parsed but
    // held nothing to store. A missing `properties` member is treated like an empty time series.
    const std::vector<Case> cases = {
        {"", "MET Norway: every coord request failed"},
        // JSON for every point, yet not one value: no grid of nothing kept for two hours.
        {R"({"properties":{"timeseries":[]}})", "MET Norway: none of 1400 answers held a usable value"},
        {R"({"type":"Feature"})", "MET Norway: none of 1400 answers held a usable value"},
    };
    for (const Case& c : cases) {
        Stand stand;
        stand.met = [&](const net::HttpRequest&) { return c.body.empty() ? answer(503, "") : answer(200, c.body); };
        FakeClock clock(kDay);
        GridCache cache;
        auto g = run(build_met_norway_grid({"temperature_2m"}, env_for(stand, clock, cache)));
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error(), c.error);
    }
}

TEST(WeatherGrid, ReplyTextKeepsMemberOrderAndWritesMissingAsNull) {
    WeatherGrid g;
    g.provider = "open-meteo";
    g.model = "best_match";
    g.rows = 1, g.cols = 2, g.hour_count = 1;
    // NaN marks a missing value in memory, and JSON has no NaN, so it must be written as null.
    g.matrices["temperature_2m"] = {14.3f, std::nanf("")};
    g.lats = {85, 85};
    g.lons = {-180, 0};
    g.fetched_at_ms = 1700000000123;
    g.hour0_ms = 1699999200000;
    // The whole text is compared, which pins the member order and the number format: the float
    // 14.3f appears as 14.3 without the extra digits of a double, and whole coordinates keep their
    // ".0".
    EXPECT_EQ(weather_grid_json(g),
              R"({"provider":"open-meteo","model":"best_match","rows":1,"cols":2,"hourCount":1,)"
              R"("matrices":{"temperature_2m":[14.3,null]},"lats":[85.0,85.0],"lons":[-180.0,0.0],)"
              R"("fetchedAtMs":1700000000123,"hour0Ms":1699999200000})");
}

TEST(WeatherGrid, Rfc3339) {
    EXPECT_EQ(parse_rfc3339_ms("2026-12-17T00:00:00Z"), kDay);
    EXPECT_EQ(parse_rfc3339_ms("2026-12-17T01:00:00+01:00"), kDay);
    // A negative offset is added to reach UTC: 23:30:00.5 plus 30 minutes is 00:00:00.5 on the
    // next day, hence 500 ms after kDay.
    EXPECT_EQ(parse_rfc3339_ms("2026-12-16T23:30:00.5-00:30"), kDay + 500);
    // Rejected in turn: a date without a time, a time without an offset, month 13, and text after
    // a complete timestamp.
    for (const char* bad : {"2026-12-17", "2026-12-17T00:00:00", "2026-13-17T00:00:00Z", "2026-12-17T00:00:00Zx"}) {
        EXPECT_EQ(parse_rfc3339_ms(bad), std::nullopt) << bad;
    }
}

// Against the loopback stand-in: both point and lattice providers, and the fall-through texts.
class WeatherStandIn : public test_support::StandInSuite<WeatherStandIn> {
public:
    static constexpr const char* kProbe = "open_meteo";
    static std::vector<std::string> world_args() { return {"--gfs-grid", "1"}; }
    static std::vector<std::string> resets() { return {"/control/weather?reset=1", "/control/gfs?reset=1"}; }

protected:
    // The clock and the transport keep the defaults of GridEnv here, so requests go over the
    // loopback connection and the start hour is not known in advance.
    GridEnv env() {
        GridEnv e;
        e.met_norway_url = world_->url("met_norway");
        e.open_meteo_url = world_->url("open_meteo");
        e.nomads_url = world_->url("noaa_nomads");
        e.cache = &cache_;
        return e;
    }
    // GoogleTest creates a new fixture object for each test, so no grid carries over from one test
    // to the next.
    GridCache cache_;
};

TEST_F(WeatherStandIn, EachProviderBuildsTheSameWeather) {
    auto met = run(build_weather_grid(req({"temperature_2m", "wind_speed_10m"}, "met-norway"), env()));
    ASSERT_TRUE(met) << met.error();
    auto om = run(build_weather_grid(req({"temperature_2m", "wind_speed_10m"}, "open-meteo"), env()));
    ASSERT_TRUE(om) << om.error();
    // (85, -180) is point 0 of both lattices; wind comes in m/s from both.
    EXPECT_NEAR(met->matrices.at("temperature_2m")[0], om->matrices.at("temperature_2m")[0], 0.11);
    EXPECT_NEAR(met->matrices.at("wind_speed_10m")[0], om->matrices.at("wind_speed_10m")[0], 0.11);
    // With no fixed clock the expected length is worked out from the result: 72 less the hours
    // since midnight UTC. A start of 15:00 gives 57.
    EXPECT_EQ(om->hour_count, 72 - (om->hour0_ms % 86'400'000) / kHourMs);
    EXPECT_EQ(world_->control("/control/weather").find(R"("met":1400)") != std::string::npos, true);
}

TEST_F(WeatherStandIn, FallThroughTexts) {
    test::LogCapture log;
    // The reason is percent-encoded because it travels in a query string; the log line below must
    // show it with plain spaces.
    world_->control("/control/weather?met_status=503&om_status=429&om_reason=Daily%20API%20request%20limit%20exceeded");
    world_->control("/control/gfs?missing_run=1");
    // With temperature_2m and no provider the order is MET Norway, Open-Meteo, GFS, so the
    // returned error is the one from GFS.
    auto g = run(build_weather_grid(req({"temperature_2m"}), env()));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "grib-gfs: GFS: no matching records found in .idx files");
    EXPECT_EQ(log.matching("provider met-norway failed: MET Norway: every coord request failed").size(), 1u);
    EXPECT_EQ(log.matching("provider open-meteo failed: Daily API request limit exceeded").size(), 1u);
    // 1399 failing points and one that answers still give a grid.
    world_->control("/control/weather?reset=1&met_fail=1399");
    // Naming the provider keeps another one from answering in its place, so the grid must come
    // from the single good point.
    auto one = run(build_weather_grid(req({"temperature_2m"}, "met-norway"), env()));
    ASSERT_TRUE(one) << one.error();
    const auto& t = one->matrices.at("temperature_2m");
    // The first 1400 values are hour 0 for all points, so exactly one number there means one point
    // answered.
    EXPECT_EQ(std::count_if(t.begin(), t.begin() + 1400, [](float v) { return !std::isnan(v); }), 1);
}

}  // namespace
}  // namespace vx::weather
