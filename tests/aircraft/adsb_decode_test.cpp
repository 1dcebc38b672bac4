/*
 * Feeds JSON answers to decode_adsb_response and checks the AircraftState records, the error text
 * and the AdsbDecodeReport counters that come back. Bodies come from fixture files, from literals,
 * or from the helper one, which wraps the members of a single record in a complete answer. All
 * calls pass the same document time, so expected position times are plain differences from it. The
 * tests separate two outcomes: a wrong structure or type fails the whole answer, while an
 * implausible value drops or mends just its own record.
 */
#include "aircraft/adsb_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vx::aircraft {
namespace {

// Unix seconds. A record's time is this minus its "seen" age, so an age of 2.5 gives 1699999997.5.
constexpr double kDocTime = 1'700'000'000.0;

// Reads in binary so the decoder gets the file's exact bytes. A missing file fails the test by
// name but still returns an empty string.
std::string fixture(const char* name) {
    std::ifstream in(std::string(VANTORIX_TEST_FIXTURES) + "/aircraft/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One record decoded from the given members.
std::optional<AircraftState> one(const std::string& members, AdsbDecodeReport* report = nullptr) {
    // Doubled braces are fmt's escape for literal ones: the members `"hex":"a"` become
    // `{"ac":[{"hex":"a"}]}`.
    auto r = decode_adsb_response(fmt::format(R"({{"ac":[{{{}}}]}})", members), kDocTime, report);
    EXPECT_TRUE(r.ok()) << members << ": " << (r ? "" : r.error());
    // Empty means either a failed decode, already recorded as a test failure, or a record that was
    // dropped.
    if (!r || r->empty()) return std::nullopt;
    return r->front();
}

// Covers the whole mapping of one full record, then an aircraft on the ground and one with a blank
// callsign. Feet become metres by 0.3048 and knots become metres per second by 0.514444.
TEST(AdsbDecode, RealShapedAnswerInSiUnits) {
    auto r = decode_adsb_response(fixture("real_shaped_answer.json"), kDocTime);
    ASSERT_TRUE(r.ok()) << r.error();
    // The record without lat and the one with a null lon are left out; the others keep their order.
    ASSERT_EQ(r->size(), 3u);
    const AircraftState& a = (*r)[0];
    EXPECT_EQ(a.id, "4ca87c");
    EXPECT_EQ(a.callsign, "RYR4PK");
    EXPECT_EQ(a.origin, std::nullopt);
    EXPECT_DOUBLE_EQ(*a.time_pos, kDocTime - 2.5);
    EXPECT_DOUBLE_EQ(a.lat, 51.468491);
    EXPECT_DOUBLE_EQ(a.lon, -0.452271);
    EXPECT_DOUBLE_EQ(*a.alt, 35500 * 0.3048);  // the geometric altitude wins
    EXPECT_DOUBLE_EQ(*a.alt_geom, 35500 * 0.3048);
    EXPECT_FALSE(a.on_ground);
    // 450 knots × 0.514444 = 231.4998 m/s.
    EXPECT_NEAR(*a.vel, 231.4998, 1e-9);
    EXPECT_DOUBLE_EQ(*a.hdg, 123.45);
    // 1500 feet per minute × 0.3048 / 60 = 7.62 m/s.
    EXPECT_NEAR(*a.v_rate, 7.62, 1e-9);
    EXPECT_EQ(a.category, "A3");
    EXPECT_EQ(a.ac_type, "B738");
    EXPECT_EQ(a.squawk, "2256");
    EXPECT_EQ(a.emergency, std::nullopt);  // "none"
    EXPECT_NEAR(*a.ias, 270 * 0.514444, 1e-9);
    EXPECT_NEAR(*a.tas, 460 * 0.514444, 1e-9);
    EXPECT_DOUBLE_EQ(*a.mach, 0.784);
    EXPECT_DOUBLE_EQ(*a.true_heading, 120.1);
    EXPECT_NEAR(*a.sel_alt, 36000 * 0.3048, 1e-9);
    EXPECT_EQ(a.nav_modes, (std::vector<std::string>{"autopilot", "althold", "tcas"}));
    EXPECT_DOUBLE_EQ(*a.wind_dir, 250);
    // 20 knots × 0.514444 = 10.28888 m/s.
    EXPECT_NEAR(*a.wind_spd, 10.28888, 1e-9);
    EXPECT_DOUBLE_EQ(*a.oat, -52);
    EXPECT_EQ(a.source, "adsb_icao");

    const AircraftState& ground = (*r)[1];
    // The leading "~" stays part of the id.
    EXPECT_EQ(ground.id, "~2a0b1c");
    EXPECT_TRUE(ground.on_ground);
    EXPECT_EQ(ground.alt, std::nullopt);
    EXPECT_DOUBLE_EQ(*ground.time_pos, kDocTime);

    const AircraftState& blank = (*r)[2];
    EXPECT_EQ(blank.callsign, std::nullopt);
    EXPECT_TRUE(blank.on_ground);
    // Being on the ground does not rule out an altitude: 100 feet × 0.3048 = 30.48 m.
    EXPECT_NEAR(*blank.alt, 30.48, 1e-9);
}

// One rule per row, on a record that is otherwise minimal: hex, lat and lon are enough for it to
// be kept.
TEST(AdsbDecode, FieldRules) {
    struct Case {
        const char* members;
        std::function<void(const AircraftState&)> check;
    };
    // Absent and null members both give an empty optional. Only the exact word "ground" marks an
    // aircraft as grounded; "Ground", "grounded" and true do not. Surrounding blanks are trimmed
    // from flight, emergency and category, but squawk keeps its leading space. In the last row the
    // "gs" nested inside an unknown member must not be taken for the record's own, which gives 10
    // × 0.514444 = 5.14444.
    const Case cases[] = {
        {R"("hex":"A1B2C3","lat":1,"lon":2)",
         [](const auto& s) {
             EXPECT_EQ(s.id, "a1b2c3");
             EXPECT_EQ(s.time_pos, std::nullopt);
             EXPECT_EQ(s.alt, std::nullopt);
             EXPECT_EQ(s.vel, std::nullopt);
         }},
        {R"("hex":"a","lat":1,"lon":2,"flight":"BAW123  ")", [](const auto& s) { EXPECT_EQ(s.callsign, "BAW123"); }},
        {R"("hex":"a","lat":1,"lon":2,"alt_baro":35000)", [](const auto& s) { EXPECT_DOUBLE_EQ(*s.alt, 10668.0); EXPECT_EQ(s.alt_geom, std::nullopt); }},
        {R"("hex":"a","lat":1,"lon":2,"alt_baro":"Ground","alt_geom":100)", [](const auto& s) { EXPECT_FALSE(s.on_ground); EXPECT_NEAR(*s.alt, 30.48, 1e-9); }},
        {R"("hex":"a","lat":1,"lon":2,"alt_baro":"grounded")", [](const auto& s) { EXPECT_FALSE(s.on_ground); EXPECT_EQ(s.alt, std::nullopt); }},
        {R"("hex":"a","lat":1,"lon":2,"alt_baro":true)", [](const auto& s) { EXPECT_FALSE(s.on_ground); }},
        {R"("hex":"a","lat":1,"lon":2,"alt_baro":{"x":[1,2]})", [](const auto& s) { EXPECT_EQ(s.alt, std::nullopt); }},
        {R"("hex":"a","lat":1,"lon":2,"emergency":" NONE ")", [](const auto& s) { EXPECT_EQ(s.emergency, std::nullopt); }},
        {R"("hex":"a","lat":1,"lon":2,"emergency":"General")", [](const auto& s) { EXPECT_EQ(s.emergency, "general"); }},
        {R"("hex":"a","lat":1,"lon":2,"category":" a3","t":"b738")", [](const auto& s) { EXPECT_EQ(s.category, "A3"); EXPECT_EQ(s.ac_type, "B738"); }},
        {R"("hex":"a","lat":1,"lon":2,"squawk":" 7700")", [](const auto& s) { EXPECT_EQ(s.squawk, " 7700"); }},
        {R"("hex":"a","lat":1,"lon":2,"squawk":"","type":"mlat")", [](const auto& s) { EXPECT_EQ(s.squawk, std::nullopt); EXPECT_EQ(s.source, "mlat"); }},
        {R"("hex":"a","lat":1,"lon":2,"nav_modes":[])", [](const auto& s) { EXPECT_EQ(s.nav_modes, std::nullopt); }},
        {R"("hex":"a","lat":1,"lon":2,"gs":null,"seen":null,"flight":null)", [](const auto& s) { EXPECT_EQ(s.vel, std::nullopt); EXPECT_EQ(s.time_pos, std::nullopt); EXPECT_EQ(s.callsign, std::nullopt); }},
        {R"("hex":"a","lat":1,"lon":2,"unknown":{"deep":[[[{"gs":"x"}]]]},"gs":10)", [](const auto& s) { EXPECT_NEAR(*s.vel, 5.14444, 1e-9); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        auto s = one(c.members);
        // Stops the test before the check dereferences an empty optional.
        ASSERT_TRUE(s.has_value());
        c.check(*s);
    }
}

// A single bad record costs the whole answer here, even when its neighbours are fine. An absent or
// null lat merely leaves a record out, but a lat given as text is an error.
TEST(AdsbDecode, DocumentErrorsFailTheWholeAnswer) {
    struct Case {
        std::string body;
        const char* error_part;  // nullptr: decodes
        std::size_t count = 0;
    };
    // A missing "ac" is an empty answer, while a null one is an error. For hex, null counts as
    // missing and a number as a wrong type. Type errors carry the path to the value, such as
    // ac[1].gs with a zero-based index; broken or truncated JSON and trailing text report an
    // offset instead.
    const Case cases[] = {
        {"{}", nullptr, 0},
        {fixture("no_aircraft.json"), nullptr, 0},
        {R"({"ac":[]} )", nullptr, 0},
        {fixture("ac_null.json"), "expected a sequence"},
        {R"({"ac":{}})", "expected a sequence"},
        {fixture("wrong_type_speed.json"), "ac[1].gs: invalid type: string \"fast\", expected f64"},
        {fixture("duplicate_key.json"), "duplicate field `gs`"},
        {R"({"ac":[{"lat":1,"lon":2}]})", "missing field `hex`"},
        {R"({"ac":[{"hex":null,"lat":1,"lon":2}]})", "missing field `hex`"},
        {R"({"ac":[{"hex":5,"lat":1,"lon":2}]})", "expected a string"},
        {R"({"ac":[{"hex":"a","lat":"1","lon":2}]})", "ac[0].lat"},
        {R"({"ac":[{"hex":"a","lat":1,"lon":2,"nav_modes":["a",3]}]})", "nav_modes"},
        {R"({"ac":[{"hex":"a","lat":1,"lon":2,"nav_modes":"a"}]})", "nav_modes"},
        {R"({"ac":[1]})", "ac[0]: invalid type: integer `1`, expected a map"},
        {R"({"ac":[],"ac":[]})", "duplicate field `ac`"},
        {R"([{"hex":"a"}])", "expected a map"},
        {R"({"ac":[]} x)", "offset"},
        {R"({"ac":[{"hex":"a")", "offset"},
        {"", "offset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = decode_adsb_response(c.body, kDocTime);
        if (!c.error_part) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->size(), c.count);
        } else {
            ASSERT_FALSE(r.ok());
            // Matches a part of the message, so the wording around it can change freely.
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
}

// Each row holds one record with one flaw and names, through a pointer to member, the counter that
// must read exactly 1. A flaw in the id, position or time drops the record; a flaw in a
// descriptive text or a negative age is mended and the record kept.
TEST(AdsbDecode, HostileRecordsAreDroppedOrMendedNotTrusted) {
    const std::string huge(1 << 20, 'X');
    struct Case {
        std::string members;
        bool kept;
        std::size_t AdsbDecodeReport::*counter;
    };
    // 1e400 is beyond the range of a double and counts as no position, not as out of range. An age
    // of 1e12 seconds would put the position at 1.7e9 − 1e12, far before 1970, so the record goes.
    const Case cases[] = {
        {R"("hex":"a","lat":91,"lon":2)", false, &AdsbDecodeReport::out_of_range},
        {R"("hex":"a","lat":1,"lon":-180.5)", false, &AdsbDecodeReport::out_of_range},
        {R"("hex":"a","lat":1e400,"lon":2)", false, &AdsbDecodeReport::no_position},
        {R"("hex":"a","lat":1,"lon":2,"seen":1e12)", false, &AdsbDecodeReport::bad_time},
        {R"("hex":"a","lat":1,"lon":2,"seen":-500)", true, &AdsbDecodeReport::negative_seen},
        {R"("hex":")" + huge + R"(","lat":1,"lon":2)", false, &AdsbDecodeReport::bad_id},
        {R"("hex":"","lat":1,"lon":2)", false, &AdsbDecodeReport::bad_id},
        {R"("hex":"ab\ncd","lat":1,"lon":2)", false, &AdsbDecodeReport::bad_id},
        {R"("hex":"a","lat":1,"lon":2,"flight":")" + huge + R"(")", true, &AdsbDecodeReport::texts_mended},
        {R"("hex":"a","lat":1,"lon":2,"flight":"AB\u0000\u001bC")", true, &AdsbDecodeReport::texts_mended},
        {R"("hex":"a","lat":1,"lon":2,"t":")" + huge + R"(")", true, &AdsbDecodeReport::texts_mended},
    };
    for (const auto& c : cases) {
        // Shortened because some rows carry a megabyte of text that would flood a failure message.
        SCOPED_TRACE(c.members.substr(0, 80));
        // A fresh report per row, so counts from earlier rows cannot add up.
        AdsbDecodeReport report;
        auto r = decode_adsb_response(fmt::format(R"({{"ac":[{{{}}}]}})", c.members), kDocTime, &report);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->size(), c.kept ? 1u : 0u);
        EXPECT_EQ(report.*c.counter, 1u);
    }

    auto s = one(R"("hex":"a","lat":1,"lon":2,"seen":-500,"flight":"AB\u0000\u001bC")");
    // An age of −500 would give a time 500 seconds after the document; it is held at the document
    // time.
    EXPECT_DOUBLE_EQ(*s->time_pos, kDocTime);  // a position is never dated in the future
    // The two control characters are taken out and the text after them survives, so "C" is still
    // there.
    EXPECT_EQ(s->callsign, "ABC");
    auto long_callsign = one(R"("hex":"a","lat":1,"lon":2,"flight":")" + huge + R"(")");
    EXPECT_EQ(long_callsign->callsign->size(), kMaxCallsignBytes);
    // A cut never splits a UTF-8 sequence.
    auto utf8 = one(R"("hex":"a","lat":1,"lon":2,"flight":"ABCDEFGHIJKLMNO\u00e9")");
    EXPECT_EQ(*utf8->callsign, "ABCDEFGHIJKLMNO");

    // 1000 modes of 100 bytes each exceed both limits at once: the list is cut to kMaxNavModes
    // entries and each word to kMaxWordBytes.
    std::string modes = R"("hex":"a","lat":1,"lon":2,"nav_modes":[)";
    for (int i = 0; i < 1000; ++i) modes += (i ? ",\"" : "\"") + std::string(100, 'm') + "\"";
    auto many = one(modes + "]");
    ASSERT_TRUE(many->nav_modes.has_value());
    EXPECT_EQ(many->nav_modes->size(), kMaxNavModes);
    EXPECT_EQ(many->nav_modes->front().size(), kMaxWordBytes);
}

TEST(AdsbDecode, NestingAndSizeLimits) {
    // Deep nesting inside an ignored key fails past 128 levels instead of exhausting the stack.
    auto nested = [](int depth) {
        return R"({"ac":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // 120 arrays plus the enclosing object stay under the limit, so depth alone does not make an
    // ignored member an error.
    EXPECT_TRUE(decode_adsb_response(nested(120), kDocTime).ok());
    EXPECT_FALSE(decode_adsb_response(nested(100000), kDocTime).ok());

    std::string body = R"({"ac":[)";
    constexpr std::size_t limit = 50;
    // Builds 55 valid records with distinct ids, "1" to "37" in hex, against a limit of 50.
    for (std::size_t i = 0; i < limit + 5; ++i) {
        body += fmt::format(R"({}{{"hex":"{:x}","lat":1,"lon":2}})", i ? "," : "", i + 1);
    }
    body += "]}";
    AdsbDecodeReport report;
    auto r = decode_adsb_response(body, kDocTime, &report, limit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), limit);
    // Going over the limit is not an error: the first 50 fill the result and the other 5 are only
    // counted.
    EXPECT_EQ(report.over_limit, 5u);
}

}  // namespace
}  // namespace vx::aircraft
