// The registries' replies decode strictly: required records, null for absent, repeats refused,
// the array form and trailing text.
#include <gtest/gtest.h>

#include "lookups/registry_records.hpp"

namespace vx::lookups {
namespace {

// An accepted reply gives "", which fails the prefix check below with a readable message instead
// of reading an error that is not there.
template <class R>
std::string error_of(const R& r) {
    return r ? std::string() : r.error();
}

TEST(RegistryRecords, RefusesMalformedRepliesWithTheReadersMessage) {
    struct Case {
        const char* which;  // route, aircraft, hexdb
        const char* body;
        const char* message_starts;
    };
    // The quoted "51.4" is not turned into a number, and a null flightroute gives another error
    // than an absent one. hexdb's array form takes five values, so the sixth is reported as
    // trailing text. Blank input is an end-of-input error, not an empty record.
    const Case cases[] = {
        {"route", R"({"response":"unknown callsign"})", "invalid type: string \"unknown callsign\", expected struct AdsbdbRouteResponseInner"},
        {"route", R"({"response":{}})", "missing field `flightroute`"},
        {"route", R"({"response":{"flightroute":null}})", "invalid type: null, expected struct AdsbdbFlightroute"},
        {"route", R"({"response":{"flightroute":{"origin":{"latitude":"51.4"}}}})", "invalid type: string \"51.4\", expected f64"},
        {"route", R"({"response":{"flightroute":{"origin":7}}})", "invalid type: integer `7`, expected struct AdsbdbAirport"},
        {"route", R"([])", "invalid length 0, expected struct AdsbdbRouteResponse with 1 element"},
        {"route", R"({"response":[]})", "invalid length 0, expected struct AdsbdbRouteResponseInner with 1 element"},
        {"aircraft", R"({"response":{"aircraft":{"registration":"A","registration":"B"}}})", "duplicate field `registration`"},
        {"aircraft", R"({"response":{"aircraft":{"type":5}}})", "invalid type: integer `5`, expected a string"},
        {"hexdb", R"({} x)", "trailing characters"},
        {"hexdb", R"(["a","b","c","d","e","f"])", "trailing characters"},
        {"hexdb", "", "EOF while parsing a value"},
        {"hexdb", " \n ", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        const std::string w = c.which;
        std::string e = w == "route"      ? error_of(decode_adsbdb_route_reply(c.body))
                        : w == "aircraft" ? error_of(decode_adsbdb_aircraft_reply(c.body))
                                          : error_of(decode_hexdb_aircraft_reply(c.body));
        // Only the start is compared, so whatever a decoder adds after it does not matter here.
        EXPECT_EQ(e.rfind(c.message_starts, 0), 0u) << c.body << " gave: " << e;
    }
}

TEST(RegistryRecords, AcceptsTheRegistriesShapes) {
    // The integer 40 is taken as the double 40.0, and the blank and newline after the last brace
    // do not count as trailing characters.
    auto r = decode_adsbdb_route_reply(R"({"response":{"flightroute":{"origin":{},"destination":{"iata_code":"JFK","latitude":40}}}} )"
                                       "\n");
    ASSERT_TRUE(r) << r.error();
    // An empty object still makes an airport, with its fields unset; in the next reply the key is
    // absent and there is no airport at all.
    EXPECT_FALSE(r->response.flightroute.origin->iata_code);
    EXPECT_EQ(r->response.flightroute.destination->latitude, 40.0);
    auto empty = decode_adsbdb_route_reply(R"({"response":{"flightroute":{}}})");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->response.flightroute.origin);

    // Field names are case-sensitive: "Registration" is an unknown key in this reply and is
    // skipped, so registration stays empty.
    auto a = decode_adsbdb_aircraft_reply(R"({"response":{"aircraft":{"type":null,"url_photo":null,"Registration":"skipped"}}})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->response.aircraft.registration);

    auto h = decode_hexdb_aircraft_reply(R"(["C172","Cessna","172S","N1","Owner"])");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->ICAOTypeCode, "C172");
    EXPECT_EQ(h->RegisteredOwners, "Owner");
    // For hexdb the capitalised name is the real one. The lower-case "registration" is skipped as
    // unknown, neither overwriting the value nor counting as a repeat, and so is the nested
    // "extra".
    auto k = decode_hexdb_aircraft_reply(R"({"Registration":"G-ABCD","extra":[1,{"x":2}],"registration":"no"})");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->Registration, "G-ABCD");
    EXPECT_FALSE(k->Type);
}

}  // namespace
}  // namespace vx::lookups
