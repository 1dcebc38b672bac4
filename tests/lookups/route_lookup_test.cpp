// The route look-up against a loopback adsbdb: the callsign's normal form, the cache's two
// lifetimes, the path segment's encoding and the reply's shape.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "lookup_stand_in.hpp"
#include "lookups/route_lookup.hpp"
#include "support/net_test_support.hpp"

namespace vx::lookups {
namespace {

using testing::LookupStandIn;
namespace bj = boost::json;

constexpr const char* kRoute =
    R"({"response":{"flightroute":{"origin":{"iata_code":"LHR","icao_code":"EGLL","name":"Heathrow","municipality":"London","country_name":"United Kingdom","latitude":51.4706,"longitude":-0.461941},"destination":null}}})";

struct RouteWorld {
    LookupStandIn stand_in;
    FakeClock clock;
    RouteCache cache{std::chrono::hours(6), std::chrono::minutes(30), 100};
    LookupEnv env = stand_in.env(clock);

    std::optional<AircraftRoute> ask(std::string callsign) {
        return test::run_awaitable(lookup_aircraft_route(std::move(callsign), env, cache));
    }
};

TEST(RouteLookup, NormalisesTheCallsignAndAnswersFromTheCacheForSixHours) {
    RouteWorld w;
    w.stand_in.answer("GET /adsbdb/v0/callsign/STRASSE1", {200, kRoute});
    // U+3000 is the ideographic space, trimmed like the ASCII blank and the tab. Upper-casing
    // follows Unicode's full mapping, where one sharp s becomes two letters: straße1 gives
    // STRASSE1.
    auto r = w.ask(" \u3000stra\u00dfe1\t");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_text(bj::value_from(*r)),
              R"({"callsign":"STRASSE1","origin":{"iata":"LHR","icao":"EGLL","name":"Heathrow","municipality":"London","country":"United Kingdom","latitude":51.4706,"longitude":-0.461941},"destination":null})");
    // Six hours are 21,600 seconds: at 21,599 the entry still answers, and the one second added
    // below expires it.
    w.clock.advance(std::chrono::seconds(21'599));
    EXPECT_TRUE(w.ask("STRASSE1"));
    EXPECT_EQ(w.stand_in.targets().size(), 1u);
    w.clock.advance(std::chrono::seconds(1));
    // The service fails just when the entry has run out, which shows that the old route is not
    // served in its place.
    w.stand_in.answer("GET /adsbdb/v0/callsign/STRASSE1", {500, ""});
    EXPECT_FALSE(w.ask("strasse1"));  // a failed refresh is remembered as no route
    EXPECT_FALSE(w.ask("STRASSE1"));
    EXPECT_EQ(w.stand_in.targets().size(), 2u);

    // Nothing is left after trimming, so there is no callsign to ask about and the request count
    // stays at 2.
    EXPECT_FALSE(w.ask("  "));
    EXPECT_FALSE(w.ask(""));
    EXPECT_EQ(w.stand_in.targets().size(), 2u);
}

TEST(RouteLookup, RemembersNoRouteForHalfAnHour) {
    struct Case {
        const char* callsign;
        int status;
        std::string body;
    };
    // NONE4 has a valid shape with an origin, so its body of more than 5 MiB is what makes it no
    // route. NONE3 has neither airport, which counts the same as an unknown callsign.
    const Case cases[] = {
        {"NONE1", 404, ""},
        {"NONE2", 200, R"({"response":"unknown callsign"})"},
        {"NONE3", 200, R"({"response":{"flightroute":{"origin":null}}})"},
        {"NONE4", 200, "{\"response\":{\"flightroute\":{\"origin\":{\"name\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}}}}"},
    };
    for (const auto& c : cases) {
        RouteWorld w;
        w.stand_in.answer(std::string("GET /adsbdb/v0/callsign/") + c.callsign, {c.status, c.body});
        EXPECT_FALSE(w.ask(c.callsign)) << c.callsign;
        w.clock.advance(std::chrono::seconds(1'799));
        EXPECT_FALSE(w.ask(c.callsign));
        EXPECT_EQ(w.stand_in.targets().size(), 1u) << c.callsign;
        // The ask at 1,799 seconds did not renew the entry: the half hour of 1,800 seconds runs
        // from the first answer.
        w.clock.advance(std::chrono::seconds(1));
        w.stand_in.answer(std::string("GET /adsbdb/v0/callsign/") + c.callsign, {200, kRoute});
        EXPECT_TRUE(w.ask(c.callsign)) << c.callsign;
        EXPECT_EQ(w.stand_in.targets().size(), 2u);
    }
}

// The characters that could end or split the segment are encoded, and the dot with them: a bare
// ".." would otherwise read as a step up from /callsign/.
TEST(RouteLookup, ACallsignIsOnePathSegment) {
    RouteWorld w;
    w.ask("ab/c#d.e?f");
    w.ask("..");
    EXPECT_EQ(w.stand_in.targets(),
              (std::vector<std::string>{"GET /adsbdb/v0/callsign/AB%2FC%23D%2EE%3FF", "GET /adsbdb/v0/callsign/%2E%2E"}));
}

}  // namespace
}  // namespace vx::lookups
