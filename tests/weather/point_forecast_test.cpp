// The point forecast: MET Norway's symbol codes and reshaping, the cache's keys, ages and pruning,
// the fall-through to Open-Meteo with its texts, and runs against the loopback stand-in.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "base/json.hpp"
#include "support/log_capture.hpp"
#include "weather/point_forecast.hpp"
#include "weather/weather_test_support.hpp"

namespace vx::weather {
namespace {

using test_support::run;
using test_support::answer;
using test_support::parse;

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// One compact series entry; an empty symbol leaves the hour block out.
std::string entry(const std::string& time, std::string instant, const std::string& symbol = "cloudy",
                  const std::string& next1 = R"("precipitation_amount":0.1)") {
    // Doubled braces come out as single ones, so the text starts as
    // {"time":"...","data":{"instant":{"details":{...}}. The details and instant objects are
    // closed here, while the data object and the entry stay open for the optional hour block.
    // instant is pasted in as raw JSON members, so an empty string gives an empty details object.
    std::string out = fmt::format(R"({{"time":"{}","data":{{"instant":{{"details":{{{}}}}})", time, instant);
    if (!symbol.empty()) {
        // The precipitation in next1 travels only inside this block: with an empty symbol, next1
        // is dropped too, even its default 0.1.
        out += fmt::format(R"(,"next_1_hours":{{"summary":{{"symbol_code":"{}"}},"details":{{{}}}}})", symbol, next1);
    }
    // Closes the two objects left open above, data and then the entry itself.
    return out + "}}";
}

// Joins the entries with commas in the given order, with none before the first. An empty list
// gives an empty timeseries array, which is still valid JSON.
std::string series(const std::vector<std::string>& entries) {
    std::string out = R"({"properties":{"timeseries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}}";
}

TEST(PointForecast, SymbolCodes) {
    // The table pins several rules at once. A _day, _night or _polartwilight ending does not
    // change the code in the pairs here, an empty or unknown symbol gives 0, and matching is
    // case-sensitive: "Fair" falls to 0 while "fair_night" gives 1. Intensity counts under thunder
    // as well, 96 for the heavy rain showers against 95 for the plain ones.
    const std::pair<std::string_view, unsigned> cases[] = {
        {"partlycloudy_day", 2}, {"partlycloudy_polartwilight", 2}, {"heavyrainshowersandthunder", 96},
        {"heavyrainshowersandthunder_night", 96}, {"lightsleet", 66}, {"clearsky_day", 0}, {"Fair", 0},
        {"fair_night", 1}, {"", 0}, {"not-a-symbol", 0}, {"fog", 45}, {"heavysnowshowers_day", 75},
        {"rainshowersandthunder", 95}, {"thunder", 96}, {"heavyrainshowers", 82},
    };
    for (const auto& [symbol, code] : cases) EXPECT_EQ(met_symbol_to_wmo_code(symbol), code) << symbol;
}

TEST(PointForecast, ReshapingHoursAndDays) {
    // 90 hourly entries over four dates; 10 dates at one entry each make at most 7 days.
    std::vector<std::string> long_series;
    // Hour h lands on day 17 + h / 24, so h = 89 is 17:00 on the 20th and the last of the four
    // dates is only partly filled. The temperature equals h, which lets the checks below read an
    // entry's position from its value.
    for (int h = 0; h < 90; ++h) {
        long_series.push_back(entry(fmt::format("2026-12-{:02}T{:02}:00:00Z", 17 + h / 24, h % 24),
                                    fmt::format(R"("air_temperature":{},"wind_speed":{})", h, h % 7)));
    }
    auto p = parse(*met_norway_point_weather(parse(series(long_series))));
    // The series starts at or before the current hour and the answer is kept ten minutes: the
    // hours reach well past the card's 24 from now (the step at 23:00 of the 18th is the 48th).
    const auto& hours = p.at("hourly").at("time").as_array();
    ASSERT_EQ(hours.size(), 48u);
    EXPECT_EQ(hours.back(), bj::value("2026-12-18T23:00:00Z"));
    EXPECT_EQ(p.at("hourly").at("wind_speed_10m").as_array().size(), 48u);
    // Boost.JSON does not treat an integer and a double as equal, so this also pins that an hourly
    // number keeps the integer form it had in the input. The daily maximum below is compared with
    // 47.0 because the daily values are doubles.
    EXPECT_EQ(p.at("hourly").at("temperature_2m").as_array()[47], bj::value(47));
    EXPECT_EQ(p.at("daily").at("time").as_array().size(), 4u);
    // Index 1 is the 18th, which holds hours 24 to 47, so its maximum is 47. The limit of 48 hours
    // does not limit the days: all four dates appear above.
    EXPECT_EQ(p.at("daily").at("temperature_2m_max").as_array()[1], bj::value(47.0));

    std::vector<std::string> ten_dates;
    for (int d = 0; d < 10; ++d) ten_dates.push_back(entry(fmt::format("2026-12-{:02}T00:00:00Z", 10 + d), R"("air_temperature":1)"));
    auto ten = parse(*met_norway_point_weather(parse(series(ten_dates))));
    EXPECT_EQ(ten.at("daily").at("time").as_array(), (bj::array{"2026-12-10", "2026-12-11", "2026-12-12", "2026-12-13",
                                                                 "2026-12-14", "2026-12-15", "2026-12-16"}));
    // Fewer than 48 entries are passed on as they are, without padding: five in, five out.
    auto five = parse(*met_norway_point_weather(parse(series({ten_dates.begin(), ten_dates.begin() + 5}))));
    EXPECT_EQ(five.at("hourly").at("temperature_2m").as_array().size(), 5u);
}

// Covers sparse input: what becomes null, what becomes zero and what is left out when an entry
// lacks some of its fields.
TEST(PointForecast, ReshapingOneDayAndTheFirstStep) {
    // Two entries on one date (2.5 and −1.0, precipitation 0.3 and absent), a day without
    // temperatures, and a time of 9 bytes that is in the hours but in no day.
    const std::string body = series({
        entry("2026-12-17T00:00:00Z", "", "fog", ""),
        entry("2026-12-17T01:00:00Z", R"("air_temperature":2.5)", "rain", R"("precipitation_amount":0.3)"),
        entry("2026-12-17T02:00:00Z", R"("air_temperature":-1.0)", "", ""),
        entry("2026-12-18T00:00:00Z", R"("wind_speed":4)", "snow", ""),
        entry("2026-12-1", R"("air_temperature":30)"),
    });
    const std::string text = *met_norway_point_weather(parse(body));
    auto p = parse(text);
    const auto& cur = p.at("current").as_object();
    // The current block is taken from the first entry, whose symbol is fog (45). That entry has
    // empty details, so every measured value checked below must be present as null rather than
    // missing or borrowed from the next hour.
    EXPECT_EQ(cur.at("weather_code"), bj::value(45));
    for (const char* k : {"temperature_2m", "apparent_temperature", "wind_speed_10m", "wind_direction_10m",
                          "relative_humidity_2m", "pressure_msl", "cloud_cover", "uv_index", "precipitation"}) {
        EXPECT_TRUE(cur.at(k).is_null()) << k;
    }
    const auto& d = p.at("daily").as_object();
    // The nine-byte time is too short to hold a full date, so it opens no third day, and its 30
    // degrees do not reach any daily maximum. It still counts as the fifth hour further down.
    EXPECT_EQ(d.at("time").as_array(), (bj::array{"2026-12-17", "2026-12-18"}));
    // The 18th has wind but no temperature, so its maximum and minimum are null. Zero would read
    // as a real measurement.
    EXPECT_EQ(d.at("temperature_2m_max").as_array(), (bj::array{2.5, nullptr}));
    EXPECT_EQ(d.at("temperature_2m_min").as_array(), (bj::array{-1.0, nullptr}));
    EXPECT_EQ(d.at("precipitation_sum").as_array()[0], bj::value(0.3));
    EXPECT_EQ(d.at("precipitation_probability_max").as_array()[0], bj::value(0.0));
    // The 17th has both fog and rain, and the expected code is the 45 of fog. The 18th has snow
    // alone, 73.
    EXPECT_EQ(d.at("weather_code").as_array(), (bj::array{45, 73}));
    EXPECT_EQ(p.at("hourly").at("time").as_array().size(), 5u);
    EXPECT_EQ(p.at("hourly").at("time").as_array()[4], bj::value("2026-12-1"));
    // Keys in byte order at every level; daily numbers as doubles.
    EXPECT_TRUE(text.starts_with(R"({"current":{"apparent_temperature":null,"cloud_cover":null,"precipitation":null,)"));
    // The raw text is searched because parsed values would hide the key order. It also shows the
    // second day's precipitation sum as 0.0 although that day has no amount, unlike its
    // temperatures, which are null. Sunrise and sunset are empty arrays.
    EXPECT_NE(text.find(R"("daily":{"precipitation_probability_max":[0.0,0.0],"precipitation_sum":[0.3,0.0],"sunrise":[],"sunset":[],"temperature_2m_max")"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("provider":"met-norway"})"));
}

// Covers a missing series, an empty one, a root that is not an object and an object without
// properties. All four must end in the same error text, not in an exception or an empty forecast.
TEST(PointForecast, AnAnswerWithoutASeriesFails) {
    for (const char* body : {R"({"properties":{}})", R"({"properties":{"timeseries":[]}})", "[]", R"({"type":"Feature"})"}) {
        auto r = met_norway_point_weather(parse(body));
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error(), "met-norway: the answer holds no time series");
    }
}

TEST(PointForecast, CacheKeysAndWrappedLongitudes) {
    // Keys carry two decimals, so nearby points share one entry: 59.9139 and 59.9101 both become
    // 59.91. The sign survives rounding, so -0.001 and 0.001 get different keys, "-0.00" and
    // "0.00".
    EXPECT_EQ(point_cache_key(59.9139, 10.7522), "59.91,10.75");
    EXPECT_EQ(point_cache_key(59.9101, 10.7549), "59.91,10.75");
    EXPECT_EQ(point_cache_key(-0.001, 5), "-0.00,5.00");
    EXPECT_EQ(point_cache_key(0.001, 5), "0.00,5.00");
    // The result lies in [-180, 180), which is why 180 itself turns into -180. Several turns are
    // taken off at once: 540 - 720 = -180 and 719.25 - 720 = -0.75.
    const std::pair<double, double> wraps[] = {{10, 10}, {-180, -180}, {180, -180}, {190, -170},
                                               {-190, 170}, {540, -180}, {-370.5, -10.5}, {719.25, -0.75}};
    for (const auto& [in, out] : wraps) EXPECT_DOUBLE_EQ(wrap_longitude(in), out) << in;
}

// A transport that answers MET Norway and Open-Meteo with functions and counts each.
struct Stand {
    std::function<net::HttpResult(const net::HttpRequest&)> met = [](const net::HttpRequest&) {
        return answer(200, series({entry("2026-12-17T00:00:00Z", R"("air_temperature":3.5)")}));
    };
    // The body carries a provider of its own, "x", so a reply that says "open-meteo" proves that
    // the field was overwritten and not just passed through.
    std::function<net::HttpResult(const net::HttpRequest&)> om = [](const net::HttpRequest&) {
        return answer(200, R"({"utc_offset_seconds":3600,"current":{"temperature_2m":9},"provider":"x"})");
    };
    std::atomic<int> met_calls{0}, om_calls{0};
    std::vector<std::string> urls;
    // The transport captures this and the environment holds plain pointers, so the Stand, the
    // clock and the cache must outlive every PointEnv made here. Each call builds a new transport,
    // but the counters and the URL list live in the Stand and add up over all calls.
    PointEnv env(FakeClock& clock, PointCache& cache) {
        PointEnv e;
        e.clock = &clock;
        e.cache = &cache;
        e.met_norway_url = "http://met.test";
        e.open_meteo_url = "http://om.test";
        e.transport = std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& req, const net::HttpClientConfig&) {
            urls.push_back(req.url);
            // The comma operator counts the call first and then returns the answer. met and om are
            // looked up at call time, so a test may replace them before or after env().
            if (req.url.starts_with("http://met.test")) return ++met_calls, met(req);
            return ++om_calls, om(req);
        });
        return e;
    }
};

TEST(PointForecast, CacheAgesAndPruning) {
    FakeClock clock;
    PointCache cache;
    Stand stand;
    auto first = run(get_point_weather(59.9139, 10.7522, stand.env(clock, cache)));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(parse(*first).at("provider"), bj::value("met-norway"));
    EXPECT_EQ(stand.urls.at(0), "http://met.test/weatherapi/locationforecast/2.0/compact?lat=59.9139&lon=10.7522");
    // 599.9 s is just inside the ten minutes. The second point differs from the first but rounds
    // to the same key, so the stored text comes back and met_calls stays at 1.
    clock.advance(599'900ms);
    auto second = run(get_point_weather(59.9101, 10.7549, stand.env(clock, cache)));
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(stand.met_calls, 1);
    // An entry exactly 600 s old is already stale, so the next call fetches again and stores a new
    // answer.
    clock.advance(100ms);  // 600 s
    ASSERT_TRUE(run(get_point_weather(59.91, 10.75, stand.env(clock, cache))));
    EXPECT_EQ(stand.met_calls, 2);
    // A store drops the entries that are 600 s old: the first key goes when another lands.
    clock.advance(600s);
    // The entry stored by the refetch is now 600 s old itself. This point has another key, so the
    // size of 1 below can only come from the store having removed the old entry.
    ASSERT_TRUE(run(get_point_weather(-33.9, 18.4, stand.env(clock, cache))));
    EXPECT_EQ(cache.size(), 1u);
    // The request carries four decimals, padded with zeros, while the cache key carries two.
    EXPECT_EQ(stand.urls.back(), "http://met.test/weatherapi/locationforecast/2.0/compact?lat=-33.9000&lon=18.4000");
    // A click on a world copy asks for the point on the globe.
    ASSERT_TRUE(run(get_point_weather(10, 370.5, stand.env(clock, cache))));
    // 370.5 - 360 = 10.5: the longitude is wrapped before the URL is built.
    EXPECT_EQ(stand.urls.back(), "http://met.test/weatherapi/locationforecast/2.0/compact?lat=10.0000&lon=10.5000");
}

TEST(PointForecast, FallThroughToOpenMeteo) {
    struct Case {
        std::string name;
        // A null om keeps the Stand's default answer, which succeeds; met is set in every case.
        std::function<net::HttpResult(const net::HttpRequest&)> met, om;
        std::string error;  // empty: Open-Meteo's answer is the reply
        int om_calls;
    };
    auto met_503 = [](const net::HttpRequest&) { return answer(503, "down"); };
    auto timeout = [](const net::HttpRequest&) {
        return net::HttpResult(net::HttpError{net::HttpErrorKind::Timeout, "request to met.test timed out after 20 s"});
    };
    // Status 200 is not enough: an answer that cannot be reshaped counts as a failure and leads to
    // Open-Meteo too.
    auto no_series = [](const net::HttpRequest&) { return answer(200, R"({"properties":{}})"); };
    // The last three cases fix where the error text comes from: the reason in Open-Meteo's JSON if
    // there is one, otherwise the status line, and for a 200 that is not an object a text of its
    // own.
    const Case cases[] = {
        {"met 503", met_503, nullptr, "", 1},
        {"met time-out", timeout, nullptr, "", 1},
        {"met without a series", no_series, nullptr, "", 1},
        {"reason text", met_503, [](const net::HttpRequest&) { return answer(429, R"({"error":true,"reason":"Daily API request limit exceeded"})"); },
         "Daily API request limit exceeded", 1},
        {"html 502", met_503, [](const net::HttpRequest&) { return answer(502, "<html>Bad Gateway</html>"); }, "open-meteo 502 Bad Gateway", 1},
        {"200 array", met_503, [](const net::HttpRequest&) { return answer(200, "[1,2]"); }, "open-meteo: the answer is not a forecast object", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is made anew for each case and before the call, so the counts below cover
        // this case only.
        test::LogCapture log;
        FakeClock clock;
        PointCache cache;
        Stand stand;
        stand.met = c.met;
        if (c.om) stand.om = c.om;
        auto r = run(get_point_weather(1, 2, stand.env(clock, cache)));
        EXPECT_EQ(stand.om_calls, c.om_calls);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            auto p = parse(*r);
            EXPECT_EQ(p.at("provider"), bj::value("open-meteo"));
            EXPECT_EQ(p.at("utc_offset_seconds"), bj::value(3600));
            const std::string& url = stand.urls.back();
            EXPECT_TRUE(url.starts_with("http://om.test/v1/forecast?latitude=1.0000&longitude=2.0000&current=")) << url;
            EXPECT_NE(url.find("&forecast_days=7&timezone=auto&wind_speed_unit=ms"), std::string::npos) << url;
            // Only the prefix is matched, because the three successful cases fail at MET Norway
            // for different reasons.
            EXPECT_EQ(log.matching("[weather/point] met-norway failed: ").size(), 1u);
            continue;
        }
        ASSERT_FALSE(r);
        // When both providers fail, the caller gets the second one's error; the first one's
        // appears only in the log.
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(log.matching("[weather/point] met-norway failed: met-norway 503 Service Unavailable").size(), 1u);
        // Both log checks must come before the repeated call below, which would add a second line
        // for each provider.
        EXPECT_EQ(log.matching("[weather/point] open-meteo failed: " + c.error).size(), 1u);
        // Failures are not cached: the next call asks both again.
        ASSERT_FALSE(run(get_point_weather(1, 2, stand.env(clock, cache))));
        // The counts span both calls: one request to each provider from the first and one from the
        // second.
        EXPECT_EQ(stand.met_calls, 2);
        EXPECT_EQ(stand.om_calls, 2);
    }
}

// Runs the same function over real loopback HTTP. The world_ object comes from the base class and
// gives the providers' URLs and the control requests.
class PointStandIn : public test_support::StandInSuite<PointStandIn> {
public:
    static constexpr const char* kProbe = "met_norway";
    static std::vector<std::string> world_args() { return {}; }
    // The tests below set met_status and slow_ms through this same control path, so without a
    // reset one test's faults could leak into the next.
    static std::vector<std::string> resets() { return {"/control/weather?reset=1"}; }

protected:
    // Sets neither a clock nor a transport, unlike Stand::env, so PointEnv's own defaults apply.
    PointEnv env() {
        PointEnv e;
        e.met_norway_url = world_->url("met_norway");
        e.open_meteo_url = world_->url("open_meteo");
        e.cache = &cache_;
        return e;
    }
    // GoogleTest builds a new fixture object for each test, so this cache starts empty every time.
    PointCache cache_;
};

TEST_F(PointStandIn, BothProvidersTellTheSameWeatherInMetresPerSecond) {
    auto met = run(get_point_weather(-20, 5, env()));
    ASSERT_TRUE(met) << met.error();
    auto m = parse(*met);
    EXPECT_EQ(m.at("provider"), bj::value("met-norway"));
    EXPECT_EQ(m.at("hourly").at("time").as_array().size(), 48u);  // of the 80 steps the stand-in gives
    // 80 hourly steps touch four dates or five, depending on the hour of the run: a start at 16:00
    // ends at 23:00 on the fourth day, a start at 17:00 reaches 00:00 on the fifth.
    EXPECT_GE(m.at("daily").at("time").as_array().size(), 4u);  // 80 hours from the hour before now
    EXPECT_LE(m.at("daily").at("time").as_array().size(), 5u);
    // The cache answers the second click: the stand-in counts one request.
    ASSERT_TRUE(run(get_point_weather(-20.001, 5.001, env())));
    EXPECT_NE(world_->control("/control/weather").find(R"("met":1,)"), std::string::npos);

    world_->control("/control/weather?met_status=503");
    // cache_ still holds the MET Norway answer for this point and would return it without a
    // request, so the fall-through needs an empty cache.
    PointCache fresh;
    auto e = env();
    e.cache = &fresh;
    auto om = run(get_point_weather(-20, 5, e));
    ASSERT_TRUE(om) << om.error();
    auto o = parse(*om);
    EXPECT_EQ(o.at("provider"), bj::value("open-meteo"));
    EXPECT_EQ(o.at("utc_offset_seconds"), bj::value(0));
    EXPECT_EQ(o.at("daily").at("sunrise").as_array().size(), 7u);
    EXPECT_TRUE(o.at("current").at("temperature_2m").is_number());
    const auto& times = o.at("hourly").at("time").as_array();
    // Open-Meteo's answer keeps all seven days of hours; the limit of 48 applies to the reshaped
    // MET Norway series.
    EXPECT_EQ(times.size(), 7u * 24u);
    // The same hour from both: wind in m/s from both (km/h would be 3.6 times as much).
    const std::string met_time(m.at("hourly").at("time").as_array()[1].as_string());
    // The first 16 characters drop the seconds and the Z: "2026-12-17T01:00:00Z" becomes
    // "2026-12-17T01:00", the form Open-Meteo uses. The two can be compared directly because the
    // offset checked above is 0. Step 1 is used because the series begins in the hour before now,
    // and just after midnight step 0 could belong to yesterday.
    const std::string om_time = met_time.substr(0, 16);
    std::size_t k = 0;
    while (k < times.size() && times[k].as_string() != om_time) ++k;
    // Stops the test if the hour was not found, since k would then index past the end of the array
    // below.
    ASSERT_LT(k, times.size()) << om_time;
    EXPECT_NEAR(o.at("hourly").at("wind_speed_10m").as_array()[k].to_number<double>(),
                m.at("hourly").at("wind_speed_10m").as_array()[1].to_number<double>(), 0.11);
    // Ten hours west of Greenwich the times are that place's local times, told by the offset.
    auto west = parse(*run(get_point_weather(-20, -150, e)));
    // -10 hours times 3600 s is -36000. The request reaches Open-Meteo because the 503 is still
    // set and this longitude has a key of its own.
    EXPECT_EQ(west.at("utc_offset_seconds"), bj::value(-36000));
    EXPECT_TRUE(std::string(west.at("hourly").at("time").as_array()[0].as_string()).ends_with("T00:00"));
}

TEST_F(PointStandIn, InjectedTimeOutFallsThrough) {
    // The delay of 1500 ms is well beyond the 300 ms limit set below, and it holds up both
    // providers. The call therefore falls through and still fails, with one log line for each
    // provider and a time-out as the error returned.
    world_->control("/control/weather?slow_ms=1500");
    test::LogCapture log;
    auto e = env();
    e.timeout = 300ms;
    auto r = run(get_point_weather(5, 5, e));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    EXPECT_EQ(log.matching("[weather/point] met-norway failed: ").size(), 1u);
    EXPECT_EQ(log.matching("[weather/point] open-meteo failed: ").size(), 1u);
}

}  // namespace
}  // namespace vx::weather
