// The paid providers' replies decode strictly: defaults for missing keys, null against defaults,
// repeated keys, the array form, the nesting limit and trailing text.
#include <gtest/gtest.h>

#include <string>

#include "aircraft/premium_records.hpp"

namespace vx::aircraft {
namespace {

// Success gives the empty string, so a reply accepted against expectation fails the comparison and
// prints nothing after "gave:".
template <class R>
std::string error_of(const R& r) {
    return r ? std::string() : r.error();
}

// Brackets opened and closed in equal number, so a refusal comes from the depth and not from
// broken JSON.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The body is a std::string because one case is put together at run time.
struct Refused {
    const char* provider;
    std::string body;
    const char* message_starts;
};

TEST(PremiumRecords, RefusesMalformedRepliesWithTheReadersMessage) {
    // A key that is present must have the right type: null is refused for cost, comment and
    // flights although leaving them out is fine. 9223372036854775808 is one more than the largest
    // i64. One bad element refuses the whole reply, as in the third flight with its latitude as
    // text. In the last case 3 + 125 levels make 128, one too many.
    const Refused cases[] = {
        {"radarbox", R"({"cost":null})", "invalid type: null, expected i64"},
        {"radarbox", R"({"comment":null})", "invalid type: null, expected a string"},
        {"radarbox", R"({"flights":null})", "invalid type: null, expected a sequence"},
        {"radarbox", R"({"cost":2.5})", "invalid type: floating point `2.5`, expected i64"},
        {"radarbox", R"({"cost":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {"radarbox", R"({"flights":[{},{},{"latitude":"51.5"}]})", "invalid type: string \"51.5\", expected f64"},
        {"radarbox", R"({"flights":[null]})", "invalid type: null, expected struct RbFlight"},
        {"radarbox", R"({"flights":[],"flights":[]})", "duplicate field `flights`"},
        {"radarbox", "[1,2,3,4,5,6,7]", "trailing characters"},
        {"radarbox", "{} {}", "trailing characters"},
        {"radarbox", R"({"flights":[{},]})", "trailing comma"},
        {"radarbox", "", "EOF while parsing a value"},
        {"radarbox", "42", "invalid type: integer `42`, expected struct RbResponse"},
        {"aeroapi", R"({"links":null,"links":{}})", "duplicate field `links`"},
        {"aeroapi", R"({"flights":[null]})", "invalid type: null, expected struct FaFlight"},
        {"aeroapi", R"({"flights":[{"last_position":5}]})", "invalid type: integer `5`, expected struct FaPos"},
        {"adsbx", R"({"ac":[{"lat":"51.5"}]})", "invalid type: string \"51.5\", expected f64"},
        {"adsbx", R"({"ac":[[]]})", "invalid length 0, expected struct AxAircraft with 10 elements"},
        // The top level, the list and the element take three levels: 124 more reach 127.
        {"adsbx", R"({"ac":[{"alt_baro":)" + nested_arrays(125) + "}]}", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        const std::string p = c.provider;
        std::string error;
        if (p == "radarbox") error = error_of(decode_radarbox_reply(c.body));
        else if (p == "aeroapi") error = error_of(decode_aeroapi_reply(c.body));
        else error = error_of(decode_adsbx_reply(c.body));
        // The reader's message may continue after the expected words, so only its beginning
        // counts.
        EXPECT_EQ(error.rfind(c.message_starts, 0), 0u) << c.body << " gave: " << error;
    }
}

TEST(PremiumRecords, AcceptsWhatTheProvidersSendWithDefaultsForTheRest) {
    // Blanks and line ends around the value are accepted, in contrast to the second object refused
    // above.
    auto rb = decode_radarbox_reply(" {} \r\n");
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(rb->cost, 0);
    EXPECT_TRUE(rb->flights.empty());
    EXPECT_FALSE(rb->success);
    EXPECT_EQ(rb->comment, "");
    EXPECT_FALSE(rb->totalRecords);

    // success may be null where cost may not. An empty array is a flight with nothing set,
    // although the same element is refused in an ADSBX list. Keys are matched by letter case, so
    // "Latitude" is an unknown key and its text value does no harm.
    rb = decode_radarbox_reply(R"({"cost":3,"success":null,"flights":[[],{"squawkCode":7700},{"squawkCode":"7700","Latitude":"x","latitude":51}]})");
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(rb->cost, 3);
    EXPECT_FALSE(rb->success);
    ASSERT_EQ(rb->flights.size(), 3u);
    EXPECT_FALSE(rb->flights[0].aircraftModeS);
    // The squawk is held in the kind it was sent, number or text; squawk_text turns it into digits
    // later, during mapping.
    EXPECT_TRUE(rb->flights[1].squawkCode->is_int64());
    EXPECT_TRUE(rb->flights[2].squawkCode->is_string());
    EXPECT_EQ(rb->flights[2].latitude, 51.0);

    auto fa = decode_aeroapi_reply(R"({"flights":[{"last_position":null},{"last_position":{"groundSpeed":400,"latitude":1}}]})");
    ASSERT_TRUE(fa) << fa.error();
    // A null last_position reads as a missing one. In the second flight "groundSpeed" is not the
    // known key "groundspeed", so the speed stays unset.
    EXPECT_FALSE(fa->flights[0].last_position);
    EXPECT_FALSE(fa->flights[1].last_position->groundspeed);
    EXPECT_EQ(fa->flights[1].last_position->latitude, 1.0);
    EXPECT_FALSE(fa->links);

    // Skipped values of unknown keys may nest past the limit.
    auto ax = decode_adsbx_reply(R"({"msg":"No error","extra":)" + nested_arrays(300) +
                                 R"(,"ac":[["abc123"],{"hex":"x","alt_baro":"ground"},{"alt_baro":3500},{"alt_baro":null},{"alt_baro":[1,2]}]})");
    ASSERT_TRUE(ax) << ax.error();
    EXPECT_EQ(ax->msg, "No error");
    ASSERT_EQ(ax->ac.size(), 5u);
    // In the array form the values fill the fields by position. One element is enough and sets
    // hex; the empty array in the refused cases is too short.
    EXPECT_EQ(ax->ac[0].hex, "abc123");
    EXPECT_FALSE(ax->ac[0].lat);
    EXPECT_EQ(ax->ac[1].alt_baro->as_string(), "ground");
    // The kind of integer is left open, so code that reads alt_baro has to handle both signed and
    // unsigned.
    EXPECT_TRUE(ax->ac[2].alt_baro->is_uint64() || ax->ac[2].alt_baro->is_int64());
    // A null altitude becomes an absent one, not a held JSON null, whereas the array in the next
    // element is held as sent.
    EXPECT_FALSE(ax->ac[3].alt_baro);
    EXPECT_TRUE(ax->ac[4].alt_baro->is_array());

    // At the limit itself a held value still decodes.
    EXPECT_TRUE(decode_adsbx_reply(R"({"ac":[{"alt_baro":)" + nested_arrays(124) + "}]}"));
}

// Keys and texts with escapes are read as the characters they stand for, and an unknown member's
// containers are skipped whole, whatever follows them.
TEST(PremiumRecords, EscapesAndSkippedContainersReadAsTheirValues) {
    auto rb = decode_radarbox_reply(
        R"({"extra":{"flights":[1,{"cost":"x"}],"a":[[],{}]},"flights":[{"aircraft\u004DodeS":"4ca\u0031b2",)"
        R"("callsign":"BA\"W\\1","squawkCode":{"k\u0065y":["a\nb",null]},"skip":[{"latitude":"x"}],"latitude":1.5}],)"
        R"("c\u006fst":7,"comment":"caf\u00e9"})");
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(rb->cost, 7);
    EXPECT_EQ(rb->comment, "caf\xc3\xa9");
    ASSERT_EQ(rb->flights.size(), 1u);
    const auto& f = rb->flights[0];
    EXPECT_EQ(f.aircraftModeS, "4ca1b2");
    EXPECT_EQ(f.callsign, "BA\"W\\1");
    EXPECT_EQ(f.latitude, 1.5);
    // A held value is a complete tree: its own keys and texts are unescaped too, and a null inside
    // it stays a null.
    ASSERT_TRUE(f.squawkCode && f.squawkCode->is_object());
    const auto& held = f.squawkCode->as_object();
    ASSERT_TRUE(held.contains("key"));
    EXPECT_EQ(held.at("key").as_array().at(0).as_string(), "a\nb");
    EXPECT_TRUE(held.at("key").as_array().at(1).is_null());

    // An escaped key is the same key as its plain spelling.
    EXPECT_EQ(error_of(decode_radarbox_reply(R"({"cost":1,"\u0063ost":2})")), "duplicate field `cost`");
    EXPECT_EQ(error_of(decode_radarbox_reply(R"({"flights":[{"callsign":"a","call\u0073ign":"b"}]})")),
              "duplicate field `callsign`");
}

}  // namespace
}  // namespace vx::aircraft
