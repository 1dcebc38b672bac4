// The paid providers' requests and their mapping into aircraft records, and the request itself
// against a loopback provider: the key goes to the provider and to nobody it redirects to.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aircraft/premium_poll.hpp"
#include "aircraft/premium_providers.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"

namespace vx::aircraft {
namespace {

namespace bj = boost::json;

// The same box has to reach each provider in its own form: centre and distance, a quoted query or
// a JSON body.
TEST(PremiumRequests, BoxesBecomeTheProvidersQueries) {
    struct Case {
        double w, s, e, n;
        const char* adsbx;
    };
    // The distances fit the larger half side in nautical miles, held within 1 to 250. For the
    // first box half the height is 0.1 degrees, or 6, and half the width is 0.2 degrees times 60
    // times cos 51.5, about 7.47, sent as 7. A point gives 1, and ten degrees of height give 300,
    // cut to 250. Near the pole the width shrinks so far that the height decides: 0.25 times 60 is
    // 15.
    const Case cases[] = {
        {-0.30, 51.40, 0.10, 51.60, "/v2/lat/51.5000/lon/-0.1000/dist/7/"},
        {10, 20, 10, 20, "/v2/lat/20.0000/lon/10.0000/dist/1/"},
        {-1, -1, 1, 1, "/v2/lat/0.0000/lon/0.0000/dist/60/"},
        {0, 0, 1, 10, "/v2/lat/5.0000/lon/0.5000/dist/250/"},
        {10, 89, 20, 89.5, "/v2/lat/89.2500/lon/15.0000/dist/15/"},
        // Across the antimeridian, as sent unwrapped or wrapped, the centre lies on it.
        {170, -10, 190, 10, "/v2/lat/0.0000/lon/180.0000/dist/250/"},
        {170, -1, -170, 1, "/v2/lat/0.0000/lon/180.0000/dist/250/"},
    };
    for (const auto& c : cases) EXPECT_EQ(adsbx_path(query_box(c.w, c.s, c.e, c.n)), c.adsbx) << c.w << "," << c.s;

    const QueryBox london = query_box(-0.30, 51.40, 0.10, 51.60);
    // The order is south, west, north, east, latitude before longitude, each with six decimals.
    EXPECT_EQ(aeroapi_query_value(london), "-latlong \"51.400000 -0.300000 51.600000 0.100000\"");
    // Form encoding turns blanks into plus signs and the quotes into %22; minus signs and points
    // stay as they are.
    EXPECT_EQ(net::form_encode({{"query", aeroapi_query_value(london)}}),
              "query=-latlong+%2251.400000+-0.300000+51.600000+0.100000%22");
    // The body is compared as text, so the order of its keys and the short number form (51.6, not
    // 51.600000) are part of the expectation.
    EXPECT_EQ(radarbox_body(london),
              R"({"incLastKnownPos":true,"maxLatitude":51.6,"maxLongitude":0.1,"minLatitude":51.4,"minLongitude":-0.3})");

    // Latitudes are clamped; a box across the antimeridian is paid for on its larger side only.
    const QueryBox wide = one_side(query_box(170, -95, 185, 95));
    // From 170 to 185 the box has 10 degrees before the antimeridian and 5 beyond it, so the part
    // from 170 to 180 is kept.
    EXPECT_EQ(wide.south, -90);
    EXPECT_EQ(wide.north, 90);
    EXPECT_EQ(wide.west, 170);
    EXPECT_EQ(wide.east, 180);
}

TEST(PremiumRequests, RecordsMapIdsCallsignsSquawksAndUnits) {
    // Four flights give two records. The one with update_type " p " and the one without a position
    // are dropped, while "ZZ" stays.
    auto fa = decode_aeroapi_reply(R"({"flights":[
        {"ident":" BAW12 ","aircraft_type":"b77w","last_position":{"latitude":51.4712,"longitude":-0.4543,"altitude":350,"groundspeed":400,"heading":90,"update_type":"A"}},
        {"ident":"  ","last_position":{"latitude":51.4712,"longitude":-0.4543,"update_type":"ZZ"}},
        {"ident":"P1","last_position":{"latitude":1,"longitude":1,"update_type":" p "}},
        {"ident":"NOPOS"}]})");
    ASSERT_TRUE(fa) << fa.error();
    auto a = map_aeroapi(std::move(*fa), 1000.5);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].id, "fa:BAW12");
    EXPECT_EQ(a[0].callsign, "BAW12");
    EXPECT_EQ(a[0].ac_type, "B77W");
    // AeroAPI altitudes are in hundreds of feet: 350 * 100 * 0.3048 = 10668 m. The speed is in
    // knots: 400 * 0.514444 = 205.7776 m/s.
    EXPECT_NEAR(*a[0].alt, 10668, 1e-6);
    EXPECT_NEAR(*a[0].vel, 205.7776, 1e-6);
    EXPECT_EQ(a[0].time_pos, 1000.5);
    EXPECT_EQ(a[0].source, "aeroapi");
    // A blank ident leaves no callsign, so the id is built from the position with four decimals.
    // Such an id changes as soon as the aircraft moves.
    EXPECT_EQ(a[1].id, "fa:51.4712,-0.4543");
    EXPECT_FALSE(a[1].callsign);

    auto rb = decode_radarbox_reply(R"({"cost":4,"flights":[
        {"aircraftModeS":"4CA2B1 ","callsign":"RYR1","latitude":53,"longitude":-6,"altitude":1000,"verticalRate":1000,"squawkCode":7700,"depAirportIcao":" EIDW"},
        {"aircraftRegistration":"G-ABCD","flightNumberIcao":"EZY9","latitude":51,"longitude":0,"squawkCode":"7700"},
        {"callsign":" ","flightNumberIcao":"EZY9","latitude":51.25,"longitude":0.5,"squawkCode":40},
        {"latitude":null,"longitude":0}]})");
    ASSERT_TRUE(rb) << rb.error();
    auto r = map_radarbox(std::move(*rb), 7);
    ASSERT_EQ(r.size(), 3u);
    // The Mode S address is trimmed and put in lower case and carries no prefix, the same form the
    // ADSBX records get, so one aircraft has one id across both.
    EXPECT_EQ(r[0].id, "4ca2b1");
    EXPECT_EQ(r[0].squawk, "7700");
    // The airport code keeps its leading blank: trimming is done per field, not for the whole
    // record.
    EXPECT_EQ(r[0].origin, " EIDW");
    EXPECT_NEAR(*r[0].alt, 304.8, 1e-9);
    // Feet per minute to metres per second: 1000 * 0.3048 / 60 = 5.08.
    EXPECT_NEAR(*r[0].v_rate, 5.08, 1e-9);
    // Without a Mode S address the registration serves as id, under the rb: prefix. The callsign
    // key is missing here, so the flight number takes its place.
    EXPECT_EQ(r[1].id, "rb:G-ABCD");
    EXPECT_EQ(r[1].callsign, "EZY9");
    EXPECT_EQ(r[1].squawk, "7700");
    // Neither address nor registration is given, so the position becomes the id. The blank
    // callsign counts as present: it blocks the fallback to EZY9 and then yields no callsign. The
    // numeric squawk 40 is padded to four digits.
    EXPECT_EQ(r[2].id, "rb:51.2500,0.5000");
    EXPECT_FALSE(r[2].callsign);
    EXPECT_EQ(r[2].squawk, "0040");

    auto ax = decode_adsbx_reply(R"({"ac":[
        {"hex":" ABC123 ","flight":"DLH4 ","lat":50,"lon":8,"alt_baro":"ground","gs":10,"squawk":" 1000","t":"a320"},
        {"hex":"def456","lat":50,"lon":8,"alt_baro":1000.5},
        {"lat":50,"lon":8}]})");
    ASSERT_TRUE(ax) << ax.error();
    auto x = map_adsbx(std::move(*ax), 7);
    // The entry without a hex is dropped, as there is no substitute id for this provider.
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].id, "abc123");
    EXPECT_EQ(x[0].callsign, "DLH4");
    // The text "ground" gives no altitude, and it does not set on_ground either. The squawk below
    // keeps its leading blank.
    EXPECT_FALSE(x[0].alt);
    EXPECT_FALSE(x[0].on_ground);
    EXPECT_EQ(x[0].squawk, " 1000");
    EXPECT_EQ(x[0].ac_type, "A320");
    EXPECT_NEAR(*x[1].alt, 1000.5 * 0.3048, 1e-9);

    // A number that is no integer reads as "0000", whereas blank text and a boolean give no
    // squawk.
    EXPECT_EQ(squawk_text(bj::value(2.5)), "0000");
    EXPECT_EQ(squawk_text(bj::value("  ")), std::nullopt);
    EXPECT_EQ(squawk_text(bj::value(true)), std::nullopt);
}

TEST(PremiumRequests, RejectionsAndStatusesBecomeOneLineErrors) {
    // The handler reads status and body by reference, so each case sets them before its fetch, and
    // no request may be under way while they change.
    int status = 200;
    std::string body;
    test::LoopbackServer server([&](const test::RecordedRequest&, test::Exchange& ex) { ex.respond(status, body); });
    auto client = make_premium_client();
    ASSERT_TRUE(client);
    const std::string base = server.url("");
    const PremiumEndpoints ep{base, base, base};
    FakeClock clock;
    struct Case {
        const char* provider;
        int status;
        const char* body;
        const char* error;
    };
    // Blank comments give the general rejection text and others are trimmed. The ADSBX message is
    // compared by letter case after trimming: "no error" is an error here, while "No error"
    // further down passes.
    const Case cases[] = {
        {"radarbox", 401, "", "RadarBox HTTP 401 Unauthorized"},
        {"aeroapi", 429, "", "AeroAPI HTTP 429 Too Many Requests"},
        {"adsbx", 500, "", "ADSBX(RapidAPI) HTTP 500 Internal Server Error"},
        {"radarbox", 200, R"({"success":false,"comment":"  "})", "RadarBox: request rejected"},
        {"radarbox", 200, R"({"success":false,"comment":" out of credits "})", "RadarBox: out of credits"},
        {"adsbx", 200, R"({"msg":" no error "})", "ADSBX(RapidAPI): no error"},
        {"radarbox", 200, R"({"flights":[{"latitude":"1"}]})", "error decoding response body: invalid type"},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        auto got = test::run_awaitable(fetch_premium_aircraft(*client, ep, c.provider, "k", -1, -1, 1, 1, clock));
        ASSERT_FALSE(got) << c.provider << " " << c.body;
        // Only the start is compared, since a decoding error goes on after the words given here.
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    }
    status = 200;
    body = R"({"msg":" No error ","ac":[]})";
    auto fine = test::run_awaitable(fetch_premium_aircraft(*client, ep, "adsbx", "k", -1, -1, 1, 1, clock));
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->cost, 0);
    // The empty object is a valid AeroAPI reply, and it costs 1 although the reply states no cost.
    body = "{}";
    auto aero = test::run_awaitable(fetch_premium_aircraft(*client, ep, "aeroapi", "k", -1, -1, 1, 1, clock));
    ASSERT_TRUE(aero);
    EXPECT_EQ(aero->cost, 1);
}

TEST(PremiumRequests, TheKeyReachesOnlyTheProviderNeverARedirectTargetOrTheLog) {
    // This server would answer with a body that decodes, so following the redirect would show as a
    // success and not as some other error.
    test::LoopbackServer elsewhere([](const test::RecordedRequest&, test::Exchange& ex) { ex.respond(200, "{}"); });
    const std::string target = elsewhere.url("/collect");
    test::LoopbackServer provider([&](const test::RecordedRequest&, test::Exchange& ex) {
        ex.respond(302, "", {{"Location", target}});
    });
    const std::string base = provider.url("");
    const PremiumEndpoints ep{base, base, base};
    auto client = make_premium_client();
    ASSERT_TRUE(client);
    FakeClock clock;
    test::LogCapture log;
    for (const char* p : {"aeroapi", "radarbox", "adsbx"}) {
        auto got = test::run_awaitable(fetch_premium_aircraft(*client, ep, p, "SECRET-KEY-1", -1, -1, 1, 1, clock));
        ASSERT_FALSE(got) << p;
        EXPECT_NE(got.error().find("HTTP 302 Found"), std::string::npos) << got.error();
        EXPECT_EQ(got.error().find("SECRET-KEY-1"), std::string::npos);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    // One request per provider in the order of the loop above, which the indexes below rely on.
    const auto seen = provider.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("x-apikey"), "SECRET-KEY-1");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer SECRET-KEY-1");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[2].header("X-RapidAPI-Key"), "SECRET-KEY-1");
    // The host header is taken from the endpoint and leaves out the port.
    EXPECT_EQ(seen[2].header("X-RapidAPI-Host"), "127.0.0.1");
    EXPECT_EQ(log.all().find("SECRET-KEY-1"), std::string::npos);
}

}  // namespace
}  // namespace vx::aircraft
