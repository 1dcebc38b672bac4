// The hazard feeds: each reshaping row by row in byte-exact key order, the answers that must fail
// (and stay out of the cache), cache ages, the FIRMS CSV and its key handling, the balloon
// records, the weather key store, and every command against the loopback stand-in.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "fakeworld/hazard_bodies.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "weather/feed_json.hpp"
#include "weather/fires.hpp"
#include "weather/hazard_feeds.hpp"
#include "weather/weather_secrets.hpp"
#include "weather/weather_test_support.hpp"

namespace vx::weather {
namespace {

using test_support::run;
using test_support::answer;
using test_support::parse;

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The argument is raw JSON text set between the brackets, so several features must come already
// joined by commas, and an empty string gives a valid empty list.
std::string collection(const std::string& features) { return R"({"type":"FeatureCollection","features":[)" + features + "]}"; }

TEST(HazardFeeds, QuakeRows) {
    struct Case {
        std::string feature;
        std::string out;  // the reply's feature, or empty when it is dropped
    };
    // A row survives only with two numeric coordinates inside ±180 and ±90; text in either place,
    // a missing geometry or a value such as -90.5 drops it. The depth is the third coordinate if
    // it is a number, otherwise null, and never costs the row its place. The id is the feature's
    // own, so "a" wins over the "inner" among the properties, while values of an unexpected type,
    // such as an id of 7 or a mag of "x", go through unchanged.
    const Case cases[] = {
        {R"({"id":"a","properties":{"mag":4.2,"place":"P","time":1,"url":"U","id":"inner"},"geometry":{"coordinates":[10,20,5]}})",
         R"({"geometry":{"coordinates":[10.0,20.0],"type":"Point"},"properties":{"depthKm":5.0,"id":"a","mag":4.2,"place":"P","time":1,"url":"U"},"type":"Feature"})"},
        {R"({"geometry":{"coordinates":[10,20]}})",
         R"({"geometry":{"coordinates":[10.0,20.0],"type":"Point"},"properties":{"depthKm":null,"id":null,"mag":null,"place":null,"time":null,"url":null},"type":"Feature"})"},
        {R"({"id":7,"properties":{"mag":"x"},"geometry":{"coordinates":[-10.5,-20,"deep"]}})",
         R"({"geometry":{"coordinates":[-10.5,-20.0],"type":"Point"},"properties":{"depthKm":null,"id":7,"mag":"x","place":null,"time":null,"url":null},"type":"Feature"})"},
        {R"({"geometry":{"coordinates":[10]}})", ""},
        {R"({"geometry":{"coordinates":["10",20]}})", ""},
        {R"({"geometry":{"coordinates":"10,20"}})", ""},
        {R"({"id":"no geometry"})", ""},
        {R"({"geometry":{"coordinates":[200,20,5]}})", ""},
        {R"({"geometry":{"coordinates":[10,-90.5]}})", ""},
    };
    for (const Case& c : cases) {
        auto r = earthquakes_reply(parse(collection(c.feature)));
        ASSERT_TRUE(r) << r.error();
        // A dropped row leaves nothing between the brackets, so the same wrapper states both
        // outcomes. The comparison is on bytes, which also pins the key order and the form of the
        // numbers, 10 coming back as 10.0.
        EXPECT_EQ(*r, R"({"features":[)" + c.out + R"(],"type":"FeatureCollection"})") << c.feature;
    }
}

TEST(HazardFeeds, AlertRows) {
    struct Case {
        std::string feature;
        std::string out;
    };
    // Only a geometry whose type is exactly "Point" is taken: "point", MultiPoint and Polygon all
    // go. The nested url object is flattened to its report link, the third coordinate and unlisted
    // properties such as extra are left out, and each listed property that is missing is written
    // as null so that the reply has a fixed set of keys.
    const Case cases[] = {
        {R"({"geometry":{"type":"Point","coordinates":[30.5,-2.1,9]},"properties":{"eventtype":"FL","alertlevel":"Red","name":"N","description":"D","country":"C","fromdate":"2026-12-01T00:00:00","todate":"T","alertscore":2,"url":{"report":"R","details":"X"},"extra":1}})",
         R"({"geometry":{"coordinates":[30.5,-2.1],"type":"Point"},"properties":{"alertlevel":"Red","alertscore":2,"country":"C","description":"D","eventtype":"FL","fromdate":"2026-12-01T00:00:00","name":"N","todate":"T","url":"R"},"type":"Feature"})"},
        {R"({"geometry":{"type":"Point","coordinates":[1,2]}})",
         R"({"geometry":{"coordinates":[1.0,2.0],"type":"Point"},"properties":{"alertlevel":null,"alertscore":null,"country":null,"description":null,"eventtype":null,"fromdate":null,"name":null,"todate":null,"url":null},"type":"Feature"})"},
        {R"({"geometry":{"type":"point","coordinates":[1,2]}})", ""},
        {R"({"geometry":{"type":"MultiPoint","coordinates":[[1,2]]}})", ""},
        {R"({"geometry":{"type":"Polygon","coordinates":[[[1,2],[2,2],[1,3],[1,2]]]}})", ""},
        {R"({"geometry":{"type":"Point","coordinates":["30",-2]}})", ""},
        {R"({"geometry":{"type":"Point","coordinates":[30,95]}})", ""},
    };
    for (const Case& c : cases) {
        auto r = gdacs_reply(parse(collection(c.feature)));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, R"({"features":[)" + c.out + R"(],"type":"FeatureCollection"})") << c.feature;
    }
}

TEST(HazardFeeds, AuroraCells) {
    // Longitudes arrive as 0 to 359 and leave as -180 to 180: 200 becomes 200 - 360 = -160 and 359
    // becomes -1, while 180 itself stays. The probability has a floor of 4 that is included, so 4
    // is kept and 3.99 dropped. A cell that is not an array of three numbers is skipped without
    // failing the reply.
    const std::pair<std::string, std::string> cases[] = {
        {"[200,65,10]", R"({"geometry":{"coordinates":[-160.0,65.0],"type":"Point"},"properties":{"p":10.0},"type":"Feature"})"},
        {"[180,70,4]", R"({"geometry":{"coordinates":[180.0,70.0],"type":"Point"},"properties":{"p":4.0},"type":"Feature"})"},
        {"[359,-70,50]", R"({"geometry":{"coordinates":[-1.0,-70.0],"type":"Point"},"properties":{"p":50.0},"type":"Feature"})"},
        {"[10,60,3.99]", ""},
        {"[10,60]", ""},
        {R"([10,"60",50])", ""},
        {R"({"lon":10})", ""},
    };
    for (const auto& [cell, out] : cases) {
        auto r = aurora_reply(parse(R"({"Forecast Time":"F","coordinates":[)" + cell + "]}"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, R"({"features":[)" + out + R"(],"forecastTime":"F","type":"FeatureCollection"})") << cell;
    }
    // An empty grid is a valid answer, unlike a missing one, and a missing forecast time becomes
    // null rather than an error.
    EXPECT_EQ(*aurora_reply(parse(R"({"coordinates":[]})")), R"({"features":[],"forecastTime":null,"type":"FeatureCollection"})");
}

TEST(HazardFeeds, AnswersWithoutTheirListFail) {
    // An empty collection would be cached and wipe what the layer shows.
    const std::pair<std::function<Result<std::string>(const bj::value&)>, std::string> readers[] = {
        {earthquakes_reply, "usgs: the answer holds no features list"},
        {gdacs_reply, "gdacs: the answer holds no features list"},
        {aurora_reply, "swpc: the answer holds no coordinates grid"},
    };
    for (const auto& [reader, text] : readers) {
        // The third body holds both list keys with objects in place of arrays, so one text tests
        // the wrong type for all three readers; the others lack the key or are not objects at all.
        for (const char* body : {"[]", R"({"type":"FeatureCollection"})", R"({"features":{},"coordinates":{}})", "3"}) {
            auto r = reader(parse(body));
            ASSERT_FALSE(r) << body;
            EXPECT_EQ(r.error(), text);
        }
    }
    // The storm file goes through whole, whatever its shape, keys in byte order.
    EXPECT_EQ(*storms_reply(parse(R"({"b":1,"a":{"d":[1.50,2e0],"c":null}})")), R"({"a":{"c":null,"d":[1.5,2.0]},"b":1})");
    // Sorting applies to object keys only; the items of an array keep their order.
    EXPECT_EQ(*storms_reply(parse("[3,1]")), "[3,1]");
}

// The commands' step from a 2xx body to the reply (its parsed value in an arena) gives, byte for
// byte, what the reshaping gives for the body parsed the usual way, and words a body that is not
// JSON as json::parse does.
TEST(HazardFeeds, BodyToReply) {
    namespace bodies = fakeworld::hazard_bodies;
    // Each case names its feed because feed_reply puts that name in front of its own error texts,
    // and carries the reshaping as a plain function pointer that both routes below share.
    const struct {
        std::string_view name;
        std::string body;
        Result<std::string> (*reshape)(const bj::value&);
    } cases[] = {
        {"usgs", bodies::quakes(7, 300, true), &earthquakes_reply},
        {"swpc", bodies::aurora(false), &aurora_reply},
        // A key given twice, numbers past int64 and a nested forecast time.
        {"swpc", R"({"Forecast Time":{"z":18446744073709551615,"a":[1.50,"t"]},"coordinates":[[190,5,50]],"coordinates":[[10,5,50]]})", &aurora_reply},
        {"gdacs", R"({"features":[{"geometry":{"type":"Point","coordinates":[1,2]},"properties":{"url":{"report":"r"},"name":"n"}}]})", &gdacs_reply},
        {"nhc", R"({"b":"x","a":[1.50,{"d":null,"c":true}]})", &storms_reply},
    };
    for (const auto& c : cases) {
        // The expected reply is computed by the ordinary parse rather than written out, so for a
        // key given twice or a number past int64 the two routes must agree on the outcome,
        // whatever it is.
        auto want = c.reshape(parse(c.body));
        auto got = feed_reply(c.name, c.body, c.reshape);
        ASSERT_TRUE(want && got) << c.name;
        EXPECT_EQ(*got, *want) << c.name;
    }
    // These fail in different ways: not JSON from the first byte, cut off inside an array, empty,
    // and a complete value followed by more text. The last one shows that the whole body must be
    // consumed, not just its first value.
    for (std::string_view bad : {"<html>maintenance</html>", R"({"features":[1,2)", "", "[1] 2"}) {
        auto r = feed_reply("usgs", bad, &earthquakes_reply);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), fmt::format("usgs: the answer is not JSON ({})", json::parse(bad).error())) << bad;
    }
    // A body that is good JSON but has the wrong shape gets the reshaping's own error, without the
    // "not JSON" wording around it.
    EXPECT_EQ(feed_reply("swpc", R"({"x":1})", &aurora_reply).error(), "swpc: the answer holds no coordinates grid");
}

TEST(HazardFeeds, GeojsonProperty) {
    // The path is read as a JSON Pointer below "properties", without its leading slash: ~1 stands
    // for a slash and ~0 for a tilde, so "a~1b" finds the key "a/b", and "list/1" counts from zero
    // and gives 6. Anything that cannot be resolved, be it a missing key, a word used as an index
    // or properties that are not an object, gives null and not an error.
    auto f = parse(R"({"properties":{"mag":4.2,"a/b":1,"m~n":2,"list":[5,6],"o":{"k":"v"}}})");
    EXPECT_EQ(geojson_property(f, "mag"), bj::value(4.2));
    EXPECT_EQ(geojson_property(f, "a~1b"), bj::value(1));
    EXPECT_EQ(geojson_property(f, "m~0n"), bj::value(2));
    EXPECT_EQ(geojson_property(f, "list/1"), bj::value(6));
    EXPECT_EQ(geojson_property(f, "o/k"), bj::value("v"));
    EXPECT_TRUE(geojson_property(f, "missing").is_null());
    EXPECT_TRUE(geojson_property(f, "list/x").is_null());
    EXPECT_TRUE(geojson_property(parse(R"({"type":"Feature"})"), "mag").is_null());
    EXPECT_TRUE(geojson_property(parse(R"({"properties":[1,2]})"), "mag").is_null());
    EXPECT_TRUE(geojson_property(parse("[]"), "mag").is_null());
}

TEST(HazardFeeds, BalloonRecords) {
    // The input is out of order on purpose, B2 before A1, to show that the result is sorted by
    // serial. The C rows probe the phase and the satellite count, the D rows the position: 0,0
    // goes but 0,0.1 stays, the corner -90,180 stays, and 91, -180.5, a latitude given as text and
    // a record that is no object are dropped.
    auto sondes = radiosondes_from(parse(R"({
        "B2":{"lat":10,"lon":20,"vel_v":5,"sats":7,"type":"RS41","uploader_callsign":" X ","datetime":"2026-12-17T10:00:00.5Z"},
        "A1":{"lat":1,"lon":2},
        "C1":{"lat":1,"lon":2,"vel_v":-1.0,"sats":7.0},
        "C2":{"lat":1,"lon":2,"vel_v":-1.5,"sats":-1,"type":41},
        "C3":{"lat":1,"lon":2,"vel_v":1.0,"sats":7.5},
        "D0":{"lat":0,"lon":0},
        "D1":{"lat":0,"lon":0.1},
        "D2":{"lat":91,"lon":0},
        "D3":{"lat":1,"lon":-180.5},
        "D4":{"lat":-90,"lon":180},
        "D5":{"lat":"48.1","lon":11},
        "D6":[1,2]
    })"));
    ASSERT_TRUE(sondes) << sondes.error();
    std::vector<std::string> serials;
    for (const auto& s : *sondes) serials.push_back(s.serial + ":" + s.phase + ":" + (s.sats ? std::to_string(*s.sats) : "-"));
    // A vertical speed must pass 1 in either direction to count: 1.0 and -1.0 are still drifting,
    // 5 is ascending and -1.5 descending, and a missing speed is drifting. Satellites are kept
    // only when written as an integer, so 7 and -1 survive while 7.0 and 7.5 become absent.
    EXPECT_EQ(serials, (std::vector<std::string>{"A1:drifting:-", "B2:ascending:7", "C1:drifting:-", "C2:descending:-1",
                                                 "C3:drifting:-", "D1:drifting:-", "D4:drifting:-"}));
    // Unlike the GeoJSON feeds, this reply keeps a fixed key order of its own, starting with
    // serial, lat and lon. Optional values are null when absent, except the altitude, which falls
    // back to 0.0, and text such as " X " is not trimmed.
    const std::string text = radiosondes_reply({(*sondes)[0], (*sondes)[1]});
    EXPECT_EQ(text,
              R"({"sondes":[{"serial":"A1","lat":1.0,"lon":2.0,"alt":0.0,"phase":"drifting","vel_v":null,"vel_h":null,"heading":null,"temp":null,"humidity":null,"pressure":null,"sonde_type":null,"manufacturer":null,"frequency":null,"sats":null,"datetime":null,"uploader":null},)"
              R"({"serial":"B2","lat":10.0,"lon":20.0,"alt":0.0,"phase":"ascending","vel_v":5.0,"vel_h":null,"heading":null,"temp":null,"humidity":null,"pressure":null,"sonde_type":"RS41","manufacturer":null,"frequency":null,"sats":7,"datetime":"2026-12-17T10:00:00.5Z","uploader":" X "}],)"
              R"("count":2,"attribution":"Radiosonde telemetry © SondeHub contributors, CC BY-SA 2.0"})");
    // Index 3 is C2, whose type was the number 41: a number is treated as absent, not turned into
    // text.
    EXPECT_EQ((*sondes)[3].sonde_type, std::nullopt);
    EXPECT_EQ(radiosondes_reply({}), R"({"sondes":[],"count":0,"attribution":"Radiosonde telemetry © SondeHub contributors, CC BY-SA 2.0"})");
    // Only a top-level object will do. An empty list is refused as well, although an empty object
    // is accepted as zero balloons.
    for (const char* body : {"[]", "\"x\"", "null", "1"}) {
        auto bad = radiosondes_from(parse(body));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "sondehub: expected an object keyed by serial");
    }
}

// A transport answering every request with one function; the URLs are kept.
struct OneStand {
    std::function<net::HttpResult(const net::HttpRequest&)> reply;
    std::vector<std::string> urls;
    std::shared_ptr<net::HttpTransport> transport() {
        // The lambda keeps a pointer to this object, so the stand must outlive every transport
        // made from it. The reply function is looked up on each request, which lets a test swap it
        // between calls without building a new transport.
        return std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& req, const net::HttpClientConfig&) {
            urls.push_back(req.url);
            return reply(req);
        });
    }
};

// Takes each cached feed through one cycle on a fake clock: fill, hit, expiry with a failing
// server, then a second failure of another kind. The number of URLs recorded tells a cached answer
// from a fresh request.
TEST(HazardFeeds, CachedFeedsServeWithinTheirLifetimeAndKeepErrorsOut) {
    struct Case {
        const char* name;
        asio::awaitable<Result<std::string>> (*feed)(FeedEnv);
        std::chrono::seconds lifetime;
        std::string body;
        std::string status_text;
    };
    const Case cases[] = {
        {"quakes", &get_earthquakes, 120s, collection(""), "usgs status 404 Not Found"},
        {"storms", &get_nhc_storms, 600s, R"({"activeStorms":[]})", "nhc status 502 Bad Gateway"},
        {"alerts", &get_gdacs_events, 600s, collection(""), "gdacs status 500 Internal Server Error"},
        {"aurora", &get_aurora_forecast, 300s, R"({"coordinates":[]})", "swpc status 503 Service Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FeedCache cache;
        OneStand stand;
        int status = 200;
        // The status is captured by reference, so changing the variable later changes what the
        // same transport answers.
        stand.reply = [&](const net::HttpRequest&) { return answer(status, status == 200 ? c.body : "x"); };
        FeedEnv env{&clock, stand.transport(), "http://feed.test", &cache, {}};
        ASSERT_TRUE(run(c.feed(env)));
        // The lifetime excludes its end: quakes are still served from the cache at 119.999 s and
        // requested again at 120 s, when the last millisecond is added below.
        clock.advance(c.lifetime - 1ms);
        ASSERT_TRUE(run(c.feed(env)));
        EXPECT_EQ(stand.urls.size(), 1u);
        clock.advance(1ms);
        // The code to send is read out of the expected text so that the two cannot disagree: in
        // "usgs status 404 Not Found" the word is found at 5, seven further on is 12, and three
        // characters from there are 404.
        status = std::stoi(c.status_text.substr(c.status_text.find("status ") + 7, 3));
        auto failed = run(c.feed(env));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.status_text);
        // The failure is reported to the caller even though an expired good answer was held: the
        // old reply is not served in its place.
        EXPECT_EQ(stand.urls.size(), 2u);
        // Not cached: the next call asks again, and an answer of the wrong kind fails too.
        status = 200;
        stand.reply = [](const net::HttpRequest&) { return answer(200, "<html>maintenance</html>"); };
        auto html = run(c.feed(env));
        ASSERT_FALSE(html);
        EXPECT_NE(html.error().find("the answer is not JSON"), std::string::npos) << html.error();
        // The clock has not moved since the failed call, so a third request shows that the failure
        // was not stored.
        EXPECT_EQ(stand.urls.size(), 3u);
    }
}

TEST(HazardFeeds, RadiosondeRequestAndFailures) {
    test::LogCapture log;
    OneStand stand;
    // Neither a clock nor a cache is passed; this command works with both pointers null.
    FeedEnv env{nullptr, stand.transport(), "http://sonde.test", nullptr, {}};
    stand.reply = [](const net::HttpRequest&) { return answer(200, "{}"); };
    auto empty = run(get_radiosondes(env));
    ASSERT_TRUE(empty) << empty.error();
    // The window is asked for in seconds, 1800, and logged in minutes, 30. An answer without
    // balloons is a success and is still logged.
    EXPECT_EQ(stand.urls.at(0), "http://sonde.test/sondes?last=1800");
    EXPECT_EQ(log.matching("[radiosondes] 0 balloons in the last 30 min").size(), 1u);
    // Only status 200 is read as an answer: 204 is refused with the same wording as 503, although
    // it belongs to the 2xx range.
    const std::pair<std::function<net::HttpResult(const net::HttpRequest&)>, std::string> failures[] = {
        {[](const net::HttpRequest&) { return answer(204, ""); }, "sondehub HTTP 204"},
        {[](const net::HttpRequest&) { return answer(503, "{}"); }, "sondehub HTTP 503"},
        {[](const net::HttpRequest&) { return answer(200, "[]"); }, "sondehub: expected an object keyed by serial"},
        {[](const net::HttpRequest&) { return net::HttpResult(net::HttpError{net::HttpErrorKind::Timeout, "request to sonde.test timed out after 25 s"}); },
         "fetch: request to sonde.test timed out after 25 s"},
        {[](const net::HttpRequest&) {
             net::HttpError e{net::HttpErrorKind::Timeout, "request to sonde.test timed out after 25 s"};
             // This flag is all that separates the case from the one before it: a time-out before
             // the headers is worded as "fetch: ", one after them, while the body is being read,
             // as "json: ".
             e.headers_received = true;
             return net::HttpResult(e);
         },
         "json: request to sonde.test timed out after 25 s"},
    };
    for (const auto& [reply, text] : failures) {
        stand.reply = reply;
        auto r = run(get_radiosondes(env));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
    // A body that is cut short shares the "json: " prefix. Only the prefix is checked, since the
    // rest is the parser's own wording.
    stand.reply = [](const net::HttpRequest&) { return answer(200, "{"); };
    auto broken = run(get_radiosondes(env));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("json: ")) << broken.error();
}

TEST(Fires, CsvRows) {
    struct Case {
        std::string name;
        std::string csv;
        std::string features;  // the reply's features array
    };
    // Five columns ending in LF, shared by the cases below that do not choose their own header.
    // Columns are found by name, so other cases reorder or omit them.
    const std::string h = "latitude,longitude,bright_ti4,frp,daynight\n";
    // Property values stay the text of the CSV, while coordinates become numbers with the
    // longitude first. A field that is present but empty is kept as "", whereas one whose column
    // is missing, or which the row is too short to reach, is left out: "1,2,300," has an empty frp
    // and no daynight. A leading plus is accepted in a coordinate, a leading space is not.
    const Case cases[] = {
        {"bright_ti4 stands in for brightness", "latitude,longitude,bright_ti4,frp\n10.5,20.25,330.1,4.2\n",
         R"([{"geometry":{"coordinates":[20.25,10.5],"type":"Point"},"properties":{"brightness":"330.1","frp":"4.2"},"type":"Feature"}])"},
        {"brightness wins over bright_ti4", "bright_ti4,brightness,latitude,longitude\n1,2,3,4\n",
         R"([{"geometry":{"coordinates":[4.0,3.0],"type":"Point"},"properties":{"brightness":"2"},"type":"Feature"}])"},
        {"0,0 and rows that do not parse go (not onto the equator)", h + "0,0,1,1,D\n,,1,1,D\nword,12.5,1,1,D\n 1,2,1,1,D\n",
         "[]"},
        {"a row short of daynight", h + "1,2,300,\n",
         R"([{"geometry":{"coordinates":[2.0,1.0],"type":"Point"},"properties":{"brightness":"300","frp":""},"type":"Feature"}])"},
        {"short rows and empty lines", h + "1\n\n",
         "[]"},
        {"off the globe", h + "91,2,1,1,D\n1,-181,1,1,D\n-90,180,1,1,N\n",
         R"([{"geometry":{"coordinates":[180.0,-90.0],"type":"Point"},"properties":{"brightness":"1","daynight":"N","frp":"1"},"type":"Feature"}])"},
        {"header only", "latitude,longitude\n", "[]"},
        {"a final line without LF", "latitude,longitude\n+1.5,-2", R"([{"geometry":{"coordinates":[-2.0,1.5],"type":"Point"},"properties":{},"type":"Feature"}])"},
    };
    for (const Case& c : cases) {
        auto r = fires_from_csv(c.csv);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, R"({"features":)" + c.features + R"(,"type":"FeatureCollection"})") << c.name;
    }
    // The copy in lf is taken before the loop below adds a CR in front of each LF of crlf.
    std::string crlf = h + "1,2,300,4,D\n5,6,301,5,N\n", lf = crlf;
    // The search resumes two characters on, past the new CR and the LF it pushed along; one
    // character on would find the same LF again and never end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    // Both the header's last name and each row's last field touch the line end, so a CR left in
    // place would show up as a changed daynight key or value.
    EXPECT_EQ(*fires_from_csv(crlf), *fires_from_csv(lf));
    EXPECT_NE(fires_from_csv(lf)->find(R"("properties":{"brightness":"301","daynight":"N","frp":"5"})"), std::string::npos);

    // Latitude is looked for first, so a header lacking both columns names only latitude.
    const std::pair<std::string, std::string> failures[] = {
        {"", "FIRMS empty response"},
        {"lat,longitude\n", "FIRMS missing latitude col"},
        {"latitude,lon\n", "FIRMS missing longitude col"},
        {"lat,lon\n", "FIRMS missing latitude col"},
    };
    for (const auto& [csv, text] : failures) EXPECT_EQ(fires_from_csv(csv).error(), text);
    // The second argument is the cap on rows. Going over it fails the whole answer instead of
    // returning the first two rows.
    auto capped = fires_from_csv(h + "1,2\n3,4\n5,6\n", 2);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "FIRMS: the answer holds more than 2 rows");
}

// A small FIRMS answer with the rows a reader trips on (number forms, rows that do not parse, the
// globe's edges, quoted and escaped fields, short and long rows, CR LF and LF, no final line end),
// and its reply byte for byte.
TEST(Fires, EdgeRowsByteForByte) {
    // A fixture that cannot be opened reads as an empty string, which the two assertions on
    // emptiness below turn into a failure.
    auto read = [](const char* name) {
        std::ifstream in(std::string(VANTORIX_TEST_FIXTURES) + "/fires/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string csv = read("edge_rows.csv"), reply = read("edge_rows.reply.json");
    ASSERT_FALSE(csv.empty());
    ASSERT_FALSE(reply.empty());
    auto r = fires_from_csv(csv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, reply);
    // Every cut of the answer still reads: a row cut short is a short row, never a read past the end.
    for (std::size_t n = csv.find('\n') + 1; n <= csv.size(); ++n) ASSERT_TRUE(fires_from_csv(csv.substr(0, n))) << n;
}

// Coordinates come back in the shortest form that reads back to the same number, whatever form
// the CSV wrote them in: digits of every length, signs, leading and trailing zeros, exponents.
TEST(Fires, CoordinatesInShortestForm) {
    // The seed is fixed and only the engine's raw output is used, which the C++ standard defines
    // exactly, so each run produces the same rows.
    std::mt19937_64 rng(7);
    auto digits = [&](int n) {
        std::string s;
        // Half of them zeros: the rules on leading and trailing zeros are where a reader slips.
        for (int i = 0; i < n; ++i) s += static_cast<char>(rng() % 2 ? '0' : '1' + rng() % 9);
        return s;
    };
    // Draws texts until one is usable and returns it with its value. Rejecting bad draws is
    // simpler than building only valid ones, since three integer digits or an exponent can easily
    // pass the limit.
    auto text = [&](double limit) {
        while (true) {
            std::string t;
            // One draw in eight gets a plus, three a minus and four no sign.
            switch (rng() % 8) {
                case 0: t = "+"; break;
                case 1: case 2: case 3: t = "-"; break;
                default: break;
            }
            t += digits(1 + static_cast<int>(rng() % 3));
            // Five texts in six get a point followed by 0 to 18 digits, so forms such as "12."
            // with nothing after the point occur too.
            if (rng() % 6) t += "." + digits(static_cast<int>(rng() % 19));
            // About one in ten gets an exponent between -4 and 2: the remainder runs from 0 to 6,
            // less 4.
            if (rng() % 10 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 7) - 4);
            std::string_view v(t);
            // std::from_chars does not accept a leading plus, so the check drops it from the view
            // while the text placed in the CSV keeps it.
            if (v.front() == '+') v.remove_prefix(1);
            double d = 0;
            auto res = std::from_chars(v.data(), v.data() + v.size(), d);
            // The whole text must be consumed and lie within the limit. Zero is rejected as well,
            // because a row of 0,0 would be skipped by the reader and the expected list would then
            // hold a feature too many.
            if (res.ec == std::errc() && res.ptr == v.data() + v.size() && d != 0 && std::fabs(d) <= limit) return std::pair{t, d};
        }
    };
    // The expected digits come from the project's own number writer, so this test checks how
    // coordinates are read, given that writer's form.
    auto shortest = [](double d) {
        char buf[40];
        return std::string(buf, json::format_number(buf, d));
    };
    std::string csv = "latitude,longitude\n", features;
    for (int i = 0; i < 20'000; ++i) {
        const auto [lat_text, lat] = text(90);
        const auto [lon_text, lon] = text(180);
        // The order turns round here: the CSV row gives latitude first, the GeoJSON point
        // longitude first.
        const std::string feature = R"({"geometry":{"coordinates":[)" + shortest(lon) + "," + shortest(lat) +
                                    R"(],"type":"Point"},"properties":{},"type":"Feature"})";
        csv += lat_text + "," + lon_text + "\n";
        if (i) features += ',';
        features += feature;
        // Alone, the row ends within 16 bytes of the answer's end, where the text is read byte by byte.
        if (i < 2'000) {
            auto alone = fires_from_csv("latitude,longitude\n" + lat_text + "," + lon_text);
            ASSERT_TRUE(alone) << alone.error();
            ASSERT_EQ(*alone, R"({"features":[)" + feature + R"(],"type":"FeatureCollection"})");
        }
    }
    auto r = fires_from_csv(csv);
    ASSERT_TRUE(r) << r.error();
    const std::string want = R"({"features":[)" + features + R"(],"type":"FeatureCollection"})";
    // Compared by hand because EXPECT_EQ would print two strings of 20,000 features each. On a
    // difference, only 160 bytes around the first differing place are shown.
    if (*r != want) {
        // The form of std::mismatch with both ends given stops at the shorter string, so a reply
        // that is merely cut short is reported at its end.
        const auto at = std::mismatch(r->begin(), r->end(), want.begin(), want.end()).first - r->begin();
        ADD_FAILURE() << "differs at " << at << ": got " << r->substr(at > 80 ? at - 80 : 0, 160) << "\nwant "
                      << want.substr(at > 80 ? at - 80 : 0, 160);
    }
}

// The cap counts every line after the header, the empty and the skipped ones too; a final line
// end adds none.
TEST(Fires, RowCap) {
    const std::string h = "latitude,longitude\n";
    // Two of the three CR LF rows give no feature, yet a cap of 2 refuses them and 3 lets them
    // through. At a cap of 0 the bare header still passes, but one empty line after it is already
    // too many.
    const std::tuple<std::string, std::size_t, bool> cases[] = {
        {h + "1,2\n3,4\n", 2, true},
        {h + "1,2\n3,4", 2, true},
        {h + "1,2\n3,4\n5,6", 2, false},
        {h + "1,2\n\n3,4\n", 2, false},
        {h + "1,2\r\n0,0\r\nword,1\r\n", 2, false},
        {h + "1,2\r\n0,0\r\nword,1\r\n", 3, true},
        {h, 0, true},
        {h + "\n", 0, false},
    };
    for (const auto& [csv, cap, ok] : cases) {
        auto r = fires_from_csv(csv, cap);
        EXPECT_EQ(static_cast<bool>(r), ok) << csv << " cap " << cap;
        // The error is read only if there is one; if the call wrongly succeeded, the check above
        // has already reported it.
        if (!ok && !r) {
            EXPECT_EQ(r.error(), fmt::format("FIRMS: the answer holds more than {} rows", cap));
        }
    }
}

TEST(Fires, DaysKeysAndPath) {
    // Absent and 0 both mean one day, and anything above 10 is brought down to 10, so the result
    // lies between 1 and 10.
    const std::pair<std::optional<std::uint32_t>, std::uint32_t> days[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}};
    for (const auto& [in, out] : days) EXPECT_EQ(clamp_fire_days(in), out);
    EXPECT_EQ(fires_cache_key("abcde", "S", 1), "abcde|S|1");
    // Only the start of the MAP_KEY goes into the cache key, at most eight bytes: forty k's give
    // eight.
    EXPECT_EQ(fires_cache_key(std::string(40, 'k'), "S", 2), "kkkkkkkk|S|2");
    // The eighth byte here is the first half of a two-byte UTF-8 character, so the cut moves back
    // to seven bytes instead of splitting it.
    EXPECT_EQ(fires_cache_key("abcdefg\xC3\xA9x", "S", 2), "abcdefg|S|2");
    // Key and source each stay one path segment whatever they hold.
    EXPECT_EQ(fires_path("ab/../c d", "VIIRS?x=1#", 3), "/api/area/csv/ab%2F..%2Fc%20d/VIIRS%3Fx%3D1%23/world/3");
    // An empty source stays an empty segment; the default source is filled in by the command, not
    // by the path builder.
    EXPECT_EQ(fires_path("k", "", 1), "/api/area/csv/k//world/1");
}

// Follows the command from the trimmed key through the cache to the request, then through its
// failures. The log capture is opened first so that the check at the end covers every call made
// here.
TEST(Fires, CommandCacheAndTexts) {
    test::LogCapture log;
    const std::string key = "SECRETKEY0123456789";
    FakeClock clock;
    FiresCache cache;
    OneStand stand;
    stand.reply = [](const net::HttpRequest&) { return answer(200, "latitude,longitude\n1,2\n"); };
    FiresEnv env;
    env.clock = &clock;
    env.transport = stand.transport();
    env.base_url = "http://firms.test";
    env.cache = &cache;
    auto call = [&](std::string k, std::optional<std::string> source = std::nullopt, std::optional<std::uint32_t> days = std::nullopt) {
        return run(get_firms_fires(std::move(k), std::move(source), days, env));
    };

    // A key of blanks only is refused before any request is made, which the empty URL list
    // confirms.
    EXPECT_EQ(call(" \t ").error(), "Empty MAP_KEY");
    EXPECT_TRUE(stand.urls.empty());
    ASSERT_TRUE(call("  " + key + " "));
    EXPECT_EQ(stand.urls.at(0), "http://firms.test/api/area/csv/" + key + "/VIIRS_SNPP_NRT/world/1");
    // 599,900 ms and the 100 ms added below make exactly 600 s, the lifetime, at which the entry
    // no longer counts.
    clock.advance(599'900ms);
    ASSERT_TRUE(call(key, std::string("VIIRS_SNPP_NRT"), 0));  // the same entry: trimmed, default source, day 1
    EXPECT_EQ(stand.urls.size(), 1u);
    clock.advance(100ms);
    ASSERT_TRUE(call(key));
    EXPECT_EQ(stand.urls.size(), 2u);
    // The 11 days are clamped to 10, as the URL checked below shows. The cache holds one entry, so
    // the one-day call that follows has to ask again, bringing the requests to four.
    ASSERT_TRUE(call(key, std::nullopt, 11));  // another entry evicts the first
    ASSERT_TRUE(call(key));
    EXPECT_EQ(stand.urls.size(), 4u);
    EXPECT_EQ(stand.urls.at(2), "http://firms.test/api/area/csv/" + key + "/VIIRS_SNPP_NRT/world/10");

    struct Failure {
        std::function<net::HttpResult(const net::HttpRequest&)> reply;
        std::string text;
    };
    const std::string long_line(10'000, 'L');
    // Only the first line of the body is quoted, cut to 200 characters plus an ellipsis, and the
    // key is replaced by <key> in bodies and in transport errors alike. A 200 answer that speaks
    // of an invalid MAP_KEY is a failure even when it opens with a proper header, and its first
    // line is then what gets quoted.
    const Failure failures[] = {
        {[](const net::HttpRequest&) { return answer(403, "Forbidden here\nsecond"); }, "FIRMS HTTP 403 Forbidden — Forbidden here"},
        {[](const net::HttpRequest&) { return answer(500, ""); }, "FIRMS HTTP 500 Internal Server Error — "},
        {[&](const net::HttpRequest&) { return answer(400, "bad key " + key + "\r\n"); }, "FIRMS HTTP 400 Bad Request — bad key <key>"},
        {[&](const net::HttpRequest&) { return answer(502, long_line); }, "FIRMS HTTP 502 Bad Gateway — " + std::string(200, 'L') + "…"},
        {[](const net::HttpRequest&) { return answer(200, "Invalid MAP_KEY."); }, "FIRMS: Invalid MAP_KEY."},
        {[](const net::HttpRequest&) { return answer(200, "latitude,longitude\nsorry, MAP_KEY is invalid"); }, "FIRMS: latitude,longitude"},
        {[&](const net::HttpRequest&) {
             return net::HttpResult(net::HttpError{net::HttpErrorKind::Timeout, "request to firms.test/" + key + " timed out"});
         },
         "request to firms.test/<key> timed out"},
    };
    for (const Failure& f : failures) {
        stand.reply = f.reply;
        // Going past the 600 s lifetime keeps the good answer cached above from being served in
        // place of the failure.
        clock.advance(601s);
        auto r = call(key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), f.text);
    }
    // Covers the successful calls and the failures, including those whose body or transport error
    // contained the key.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(WeatherSecrets, StoreIsPrivateTrimsAndDeletes) {
    test::TempDir dir;
    const auto root = dir.path() / "data";
    // Nothing has been written yet, so a missing store reads as an empty value and not as an
    // error.
    EXPECT_EQ(*read_weather_secret(root, "firmsMapKey"), "");
    ASSERT_TRUE(write_weather_secret(root, "firmsMapKey", "  KEY123 \n"));
    EXPECT_EQ(*read_weather_secret(root, "firmsMapKey"), "KEY123");
    struct stat st {};
    ASSERT_EQ(::stat((root / kWeatherSecretsFile).c_str(), &st), 0);
    // The store holds keys, so only its owner may read or write it. The mask keeps the permission
    // bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_weather_secret(root, "other", "x"));
    // Saving a blank value removes that entry alone: the one named "other" is still there
    // afterwards.
    ASSERT_TRUE(write_weather_secret(root, "firmsMapKey", "   "));
    EXPECT_EQ(*read_weather_secret(root, "firmsMapKey"), "");
    EXPECT_EQ(*read_weather_secret(root, "other"), "x");
    // Names are checked on reading as well as on writing: empty ones, path parts, spaces and
    // quotes are refused by both.
    for (const char* name : {"", "../x", "a b", "k\"ey"}) {
        EXPECT_FALSE(write_weather_secret(root, name, "v")) << name;
        EXPECT_FALSE(read_weather_secret(root, name)) << name;
    }
    // Values have an upper length, and 1025 characters are past it.
    EXPECT_FALSE(write_weather_secret(root, "firmsMapKey", std::string(1025, 'k')));
    // A file that no longer reads is an error to read, and set aside by the next save.
    ASSERT_TRUE(write_file_atomic(root / kWeatherSecretsFile, "{not json"));
    EXPECT_FALSE(read_weather_secret(root, "firmsMapKey"));
    // The save succeeds although the file on disk is not JSON, so a damaged store does not stop
    // the user from entering a key again.
    ASSERT_TRUE(write_weather_secret(root, "firmsMapKey", "NEW"));
    EXPECT_EQ(*read_weather_secret(root, "firmsMapKey"), "NEW");
}

class HazardStandIn : public test_support::StandInSuite<HazardStandIn> {
public:
    static constexpr const char* kProbe = "usgs_earthquakes";
    static std::vector<std::string> world_args() { return {}; }
    static std::vector<std::string> resets() { return {"/control/hazards?reset=1"}; }

protected:
    FeedEnv env(const std::string& service) { return FeedEnv{nullptr, nullptr, world_->url(service), &cache_, {}}; }
    long requests(const std::string& service) {
        auto doc = parse(world_->control("/control/hazards"));
        return static_cast<long>(doc.at(service).at("requests").to_number<double>());
    }
    FeedCache cache_;
};

TEST_F(HazardStandIn, EachFeedAnswersAndTheCacheSavesRequests) {
    auto quakes = run(get_earthquakes(env("usgs_earthquakes")));
    ASSERT_TRUE(quakes) << quakes.error();
    auto q = parse(*quakes);
    // 300 quakes and the two edge rows that keep their place (no depth, a depth that is text).
    EXPECT_EQ(q.at("features").as_array().size(), 302u);
    EXPECT_EQ(q.at("features").as_array()[0].at("properties").at("mag"), bj::value(5.2));
    ASSERT_TRUE(run(get_earthquakes(env("usgs_earthquakes"))));
    // Two calls but one request: the second was answered from cache_.
    EXPECT_EQ(requests("usgs"), 1);

    // Each of these feeds gets a cache of its own, so a reply stored by one cannot answer for
    // another.
    FeedCache storms_cache, alerts_cache, aurora_cache;
    auto storms = run(get_nhc_storms(FeedEnv{nullptr, nullptr, world_->url("nhc"), &storms_cache, {}}));
    ASSERT_TRUE(storms) << storms.error();
    EXPECT_EQ(parse(*storms).at("activeStorms").as_array().size(), 8u);
    auto alerts = run(get_gdacs_events(FeedEnv{nullptr, nullptr, world_->url("gdacs"), &alerts_cache, {}}));
    ASSERT_TRUE(alerts) << alerts.error();
    EXPECT_EQ(parse(*alerts).at("features").as_array().size(), 18u);
    auto aurora = run(get_aurora_forecast(FeedEnv{nullptr, nullptr, world_->url("noaa_swpc"), &aurora_cache, {}}));
    ASSERT_TRUE(aurora) << aurora.error();
    auto a = parse(*aurora);
    EXPECT_GT(a.at("features").as_array().size(), 2000u);
    EXPECT_TRUE(a.at("forecastTime").is_string());

    auto sondes = run(get_radiosondes(FeedEnv{nullptr, nullptr, world_->url("sondehub"), nullptr, {}}));
    ASSERT_TRUE(sondes) << sondes.error();
    auto s = parse(*sondes);
    // 500 balloons, the test balloon and the one of 48.1 N with fractional satellites.
    EXPECT_EQ(s.at("count"), bj::value(502));
    ASSERT_TRUE(run(get_radiosondes(FeedEnv{nullptr, nullptr, world_->url("sondehub"), nullptr, {}})));
    // No cache is passed for balloons, so both calls reach the server, in contrast to the quakes
    // above.
    EXPECT_EQ(requests("sondehub"), 2);
}

TEST_F(HazardStandIn, SwitchesGiveClearTextsAndNoCache) {
    struct Case {
        std::string control;
        std::string text;  // a part of the error
    };
    // The texts are only parts of the errors, because the parser's wording and the time-out's
    // details follow or surround them. An answer over the 100,000 limit is refused whole, not
    // shortened.
    const Case cases[] = {
        {"status=503", "usgs status 503 Service Unavailable"},
        {"html=1", "usgs: the answer is not JSON"},
        {"shape=1", "usgs: the answer holds no features list"},
        {"oversize=1", "usgs: the answer holds 100006 quakes, more than the 100000 taken"},
        {"slow_ms=1500", "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // The reset comes in the same request as the new switch, so the fault of the case before
        // does not carry over.
        world_->control("/control/hazards?reset=1&service=usgs&" + c.control);
        FeedEnv e = env("usgs_earthquakes");
        // A short time-out only where the stand-in is told to be slow (100,000 quakes take a while).
        e.timeout = c.control.starts_with("slow") ? std::chrono::milliseconds(400) : std::chrono::milliseconds(60'000);
        // A new cache for each case makes sure that the server is really asked.
        FeedCache fresh;
        e.cache = &fresh;
        auto r = run(get_earthquakes(e));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    }
    world_->control("/control/hazards?reset=1&service=sondehub&shape=1");
    auto sondes = run(get_radiosondes(FeedEnv{nullptr, nullptr, world_->url("sondehub"), nullptr, {}}));
    ASSERT_FALSE(sondes);
    EXPECT_EQ(sondes.error(), "sondehub: expected an object keyed by serial");
}

TEST_F(HazardStandIn, FiresWithTheDemoKeyAndWithoutIt) {
    test::LogCapture log;
    const std::string demo = "DEMOFIRMSKEY0123456789ABCDEF0000";
    FiresCache cache;
    FiresEnv e;
    e.base_url = world_->url("nasa_firms");
    e.cache = &cache;
    auto fires = run(get_firms_fires(demo, std::nullopt, std::nullopt, e));
    ASSERT_TRUE(fires) << fires.error();
    // 2,000 fires; the edge rows (0,0, a word, short, empty, off the globe) are skipped.
    EXPECT_EQ(parse(*fires).at("features").as_array().size(), 2000u);
    // The cache key starts with the first eight characters of the MAP_KEY, which differ here, so
    // the demo key's stored reply cannot answer for the wrong key.
    auto wrong = run(get_firms_fires("WRONGKEY99", std::nullopt, std::nullopt, e));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "FIRMS: Invalid MAP_KEY.");
    world_->control("/control/hazards?service=firms&crlf=1");
    // Same key, source and days as the first call: without an empty cache the stored LF answer
    // would come back and the CR LF one would never be read.
    FiresCache fresh;
    e.cache = &fresh;
    auto crlf = run(get_firms_fires(demo, std::nullopt, std::nullopt, e));
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(parse(*crlf).at("features").as_array().size(), 2000u);
    world_->control("/control/hazards?service=firms&status=403");
    e.cache = &fresh;
    // Another empty cache, for the same reason: the good CR LF answer would otherwise hide the
    // 403.
    FiresCache third;
    e.cache = &third;
    auto denied = run(get_firms_fires(demo, std::nullopt, std::nullopt, e));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "FIRMS HTTP 403 Forbidden — stand-in failure");
    // The good answer, the wrong key, the CR LF answer and the 403 make four requests, which shows
    // that none of them came from a cache.
    EXPECT_EQ(requests("firms"), 4);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(demo), std::string::npos) << line;
}

}  // namespace
}  // namespace vx::weather
