// The AIS stream's messages through apply_ais_message: one table of position fixtures, one of
// static fixtures, and the subscription text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "base/json.hpp"
#include "ships/ais_decode.hpp"

namespace vx::ships {
namespace {

// Builds AIS stream messages as JSON text, parses them and feeds them to apply_ais_message, then
// checks the rows left in a ShipTable and the entries left in a ShipStaticCache. The two fixture
// tables give each case fresh stores. The two sequence tests keep one pair of stores across calls,
// because there the order of the messages is what counts. A static message fills the cache, and
// the cache then labels the row that a later position creates. The clock is a FakeClock that
// starts at T, in milliseconds, so stored times can be compared exactly.
constexpr std::int64_t T = 1'700'000'000'000;

// A fixture that does not parse is recorded as a failure and the test goes on with a null value:
// gtest's ASSERT macros cannot be used in a function that returns something.
boost::json::value msg(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value();
}

// In a fmt string a doubled brace prints one brace, so {{{}}} wraps the inserted text in an
// object: "Sog":0 becomes {"Sog":0}. Callers therefore pass members without their outer braces.
std::string position(std::string_view body, std::string_view meta = R"("MMSI":211000001,"ShipName":"  FW ONE  ")") {
    return fmt::format(R"({{"MessageType":"PositionReport","MetaData":{{{}}},"Message":{{"PositionReport":{{{}}}}}}})",
                       meta, body);
}

TEST(AisDecode, PositionFixtures) {
    FakeClock clock(T);
    struct Case {
        const char* what;
        std::string text;
        bool stored;
        // Left as nullptr where nothing may be stored, since there is no row to look at.
        std::function<void(const Ship&)> check;
    } cases[] = {
        {"metadata latitude fallback", position(R"("Longitude":10.5)", R"("MMSI":211000001,"latitude":54.25)"), true,
         [](const Ship& s) { EXPECT_DOUBLE_EQ(s.lat, 54.25); }},
        {"Sog 102.3 is not available", position(R"("Latitude":54,"Longitude":10,"Sog":102.3)"), true,
         [](const Ship& s) { EXPECT_FALSE(s.sog); }},
        {"Sog 0", position(R"("Latitude":54,"Longitude":10,"Sog":0)"), true, [](const Ship& s) { EXPECT_EQ(s.sog, 0.0); }},
        {"heading 511, status 15", position(R"("Latitude":54,"Longitude":10,"TrueHeading":511,"NavigationalStatus":15,"Cog":359.9)"),
         true, [](const Ship& s) { EXPECT_FALSE(s.hdg || s.nav_status); EXPECT_EQ(s.cog, 359.9); }},
        {"name trimmed, source live", position(R"("Latitude":54,"Longitude":10,"PositionAccuracy":false)"), true,
         [](const Ship& s) { EXPECT_EQ(s.name, "FW ONE"); EXPECT_EQ(s.source, "live"); EXPECT_EQ(s.pos_accuracy, false); EXPECT_EQ(s.last_seen, T); }},
        {"blank name is missing", position(R"("Latitude":54,"Longitude":10)", R"("MMSI":211000001,"ShipName":"   ")"), true,
         [](const Ship& s) { EXPECT_FALSE(s.name); }},
        {"latitude as text is missing", position(R"("Latitude":"54","Longitude":10)"), false, nullptr},
        {"MMSI 5.0 is not an integer", position(R"("Latitude":54,"Longitude":10)", R"("MMSI":5.0)"), false, nullptr},
        {"no MetaData", R"({"MessageType":"PositionReport","Message":{"PositionReport":{"Latitude":54,"Longitude":10}}})", false, nullptr},
        {"unknown type", R"({"MessageType":"AidsToNavigationReport","MetaData":{"MMSI":211000001,"latitude":54,"longitude":10}})", false, nullptr},
        {"class B", R"({"MessageType":"StandardClassBPositionReport","MetaData":{"MMSI":211000001},"Message":{"StandardClassBPositionReport":{"Latitude":54,"Longitude":10,"Sog":5}}})",
         true, [](const Ship& s) { EXPECT_EQ(s.sog, 5.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Nearly all the fixtures share one MMSI, so a row left over from the case before would
        // make a rejected message look stored.
        ShipTable table;
        ShipStaticCache statics;
        apply_ais_message(msg(c.text), table, statics, clock);
        // This has to be an ASSERT, because the check below dereferences begin(), which an empty
        // map does not allow. A failure here ends the whole test, not just this case.
        ASSERT_EQ(table.map.size(), c.stored ? 1u : 0u);
        if (c.check) c.check(table.map.begin()->second);
    }
}

// Neither 103 nor -128 is stored as a number, but the row treats them differently: the speed of 12
// is emptied, while the rate of turn keeps the 4 of the first report.
TEST(AisDecode, PositionKeepsStoredRateOfTurnButNotSpeed) {
    FakeClock clock(T);
    ShipTable table;
    ShipStaticCache statics;
    apply_ais_message(msg(position(R"("Latitude":54,"Longitude":10,"Sog":12,"RateOfTurn":4)")), table, statics, clock);
    // The step of 5 s shows up as T + 5000 in last_seen, which proves that the second report
    // reached the row and was not dropped as a whole.
    clock.advance(std::chrono::seconds(5));
    apply_ais_message(msg(position(R"("Latitude":54,"Longitude":10,"Sog":103,"RateOfTurn":-128)")), table, statics, clock);
    const Ship& s = table.map.at(211000001);
    EXPECT_FALSE(s.sog);
    EXPECT_EQ(s.rate_of_turn, 4.0);
    EXPECT_EQ(s.last_seen, T + 5000);
}

// The default metadata carries no ShipName, so a case without its own metadata takes the name from
// the body.
std::string static_msg(std::string_view body, std::string_view meta = R"("MMSI":211000001)") {
    return fmt::format(R"({{"MessageType":"ShipStaticData","MetaData":{{{}}},"Message":{{"ShipStaticData":{{{}}}}}}})", meta,
                       body);
}

// Length is A + B and beam is C + D: 300 + 299 stores 599, 300 + 300 stores nothing, and 0 + 0
// leaves the length empty while 5 + 5 still gives a beam of 10. The overflow case adds two values
// that are each the largest signed 64-bit integer.
TEST(AisDecode, StaticFixtures) {
    FakeClock clock(T);
    struct Case {
        const char* what;
        std::string text;
        // Called below without a test for empty, so each case must supply one: an empty
        // std::function throws when called.
        std::function<void(const ShipStatic&)> check;
    } cases[] = {
        {"zero length", static_msg(R"("Dimension":{"A":0,"B":0,"C":5,"D":5})"),
         [](const ShipStatic& s) { EXPECT_FALSE(s.length_m); EXPECT_EQ(s.beam_m, 10); }},
        {"599 m", static_msg(R"("Dimension":{"A":300,"B":299})"), [](const ShipStatic& s) { EXPECT_EQ(s.length_m, 599); }},
        {"600 m and 100 m beam", static_msg(R"("Dimension":{"A":300,"B":300,"C":50,"D":50})"),
         [](const ShipStatic& s) { EXPECT_FALSE(s.length_m || s.beam_m); }},
        {"overflowing dimensions", static_msg(R"("Dimension":{"A":9223372036854775807,"B":9223372036854775807})"),
         [](const ShipStatic& s) { EXPECT_FALSE(s.length_m); }},
        {"draught 0 and 49.9", static_msg(R"("MaximumStaticDraught":0)"), [](const ShipStatic& s) { EXPECT_FALSE(s.draft_m); }},
        {"draught 49.9", static_msg(R"("MaximumStaticDraught":49.9)"), [](const ShipStatic& s) { EXPECT_EQ(s.draft_m, 49.9); }},
        {"ETA not-available hour and minute", static_msg(R"("Eta":{"Month":7,"Day":4,"Hour":24,"Minute":60})"),
         [](const ShipStatic& s) { EXPECT_EQ(s.eta, "07-04 00:00 UTC"); }},
        {"ETA month 0", static_msg(R"("Eta":{"Month":0,"Day":4})"), [](const ShipStatic& s) { EXPECT_FALSE(s.eta); }},
        {"blank metadata name hides the body name", static_msg(R"("Name":"REAL")", R"("MMSI":211000001,"ShipName":"  ")"),
         [](const ShipStatic& s) { EXPECT_FALSE(s.name); }},
        {"body name", static_msg(R"("Name":" REAL ","ImoNumber":0,"CallSign":"AB12","Type":70)"),
         [](const ShipStatic& s) { EXPECT_EQ(s.name, "REAL"); EXPECT_FALSE(s.imo); EXPECT_EQ(s.callsign, "AB12"); EXPECT_EQ(s.type, 70); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShipTable table;
        ShipStaticCache statics;
        apply_ais_message(msg(c.text), table, statics, clock);
        EXPECT_TRUE(table.map.empty()) << "a static message never creates a row";
        ASSERT_EQ(statics.map.size(), 1u);
        EXPECT_EQ(statics.map.begin()->second.last_seen, T) << "stamped in milliseconds";
        c.check(statics.map.begin()->second);
    }
}

TEST(AisDecode, StaticUpdatesAnExistingRowAndLabelsLaterPositions) {
    FakeClock clock(T);
    ShipTable table;
    ShipStaticCache statics;
    // No row exists yet, so the label can only go to the cache.
    apply_ais_message(msg(static_msg(R"("Name":"LABEL","Type":80,"Destination":"NLRTM")")), table, statics, clock);
    // The metadata is given here to leave out the default ShipName, so that LABEL can come only
    // from the cached static message.
    apply_ais_message(msg(position(R"("Latitude":54,"Longitude":10)", R"("MMSI":211000001)")), table, statics, clock);
    EXPECT_EQ(table.map.at(211000001).name, "LABEL");
    EXPECT_EQ(table.map.at(211000001).type, 80);
    // With the row in place, a static message changes it directly and no further position is
    // needed.
    apply_ais_message(msg(static_msg(R"("Destination":"DEHAM")")), table, statics, clock);
    EXPECT_EQ(table.map.at(211000001).destination, "DEHAM");
}

// The key contains a quote, which must come out escaped or it would end the JSON string early. A
// default StreamBox spans the whole world, each corner written as latitude, then longitude.
TEST(AisDecode, SubscriptionText) {
    EXPECT_EQ(aisstream_subscription_text("K\"1", StreamBox{}),
              R"({"APIKey":"K\"1","BoundingBoxes":[[[-90.0,-180.0],[90.0,180.0]]]})");
}

}  // namespace
}  // namespace vx::ships
