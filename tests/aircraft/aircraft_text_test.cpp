// The event text written straight by the frame is byte for byte the text of the value form that
// the page and the recorder have always been given, over the fixture answers and a synthetic
// answer of 10,000 aircraft with every member present, absent, odd or hostile.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "aircraft_fakes.hpp"
#include "base/json.hpp"

namespace vx::aircraft {
namespace {

constexpr double kDocTime = 1'700'000'000.0;

// Keeps the payload text it is given, as the shells do.
struct TextApp : test::NullApp {
    std::vector<std::string> texts;
    Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> json) override {
        texts.push_back(*json);
        return ok();
    }
};

std::string fixture(const char* name) {
    std::ifstream in(std::string(VANTORIX_TEST_FIXTURES) + "/aircraft/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An answer whose records each carry a random subset of the members, with texts that need
// escaping or mending and numbers of every shape.
std::string synthetic_answer(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto num = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    const char* texts[] = {"BAW123 ", "  ", "A\\\"B", "\\u0001CTRL", "\xc3\xa9t\xc3\xa9", "\\u202eEVIL",
                           "LONGCALLSIGNOVER16BYTES", "\\u00a0NBSP\\u00a0", "ok"};
    auto text = [&] { return texts[rng() % std::size(texts)]; };
    std::string body = R"({"ac":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) body += ',';
        body += fmt::format(R"({{"hex":"{}{:06x}")", chance(5) ? "~" : "", 0x100000 + i);
        auto member = [&](const char* key, const std::string& value) {
            body += fmt::format(R"(,"{}":{})", key, value);
        };
        auto number = [&](double d) { return fmt::format("{}", d); };
        if (chance(95)) member("lat", number(std::round(num(-90, 90) * 1e6) / 1e6));
        if (chance(95)) member("lon", number(num(-180, 180)));
        if (chance(80)) member("flight", fmt::format(R"("{}")", text()));
        if (chance(50)) member("alt_baro", chance(10) ? R"("ground")" : number(std::round(num(0, 45000))));
        if (chance(50)) member("alt_geom", number(std::round(num(-1000, 45000))));
        if (chance(70)) member("gs", number(std::round(num(0, 600) * 10) / 10));
        if (chance(70)) member("track", number(num(0, 360)));
        if (chance(50)) member("baro_rate", number(std::round(num(-4000, 4000))));
        if (chance(90)) member("seen", number(std::round(num(-1, 200) * 10) / 10));
        if (chance(60)) member("category", fmt::format(R"("{}")", chance(50) ? "a3" : text()));
        if (chance(60)) member("t", fmt::format(R"("{}")", chance(50) ? "A320" : text()));
        if (chance(40)) member("squawk", fmt::format(R"("{}")", chance(5) ? "7700" : text()));
        if (chance(30)) member("emergency", fmt::format(R"("{}")", chance(50) ? "none" : text()));
        if (chance(30)) member("ias", number(std::round(num(0, 400))));
        if (chance(30)) member("tas", number(std::round(num(0, 500))));
        if (chance(30)) member("mach", number(std::round(num(0, 1) * 1000) / 1000));
        if (chance(30)) member("true_heading", number(num(0, 360)));
        if (chance(30)) member("nav_altitude_mcp", number(std::round(num(0, 40000))));
        if (chance(30)) member("nav_modes", chance(50) ? R"(["autopilot","vnav","lnav"])" : R"([])");
        if (chance(20)) member("wd", number(std::round(num(0, 360))));
        if (chance(20)) member("ws", number(std::round(num(0, 100))));
        if (chance(20)) member("oat", number(std::round(num(-60, 30))));
        if (chance(50)) member("type", fmt::format(R"("{}")", chance(50) ? "adsb_icao" : text()));
        if (chance(20)) member("rssi", number(num(-30, 0)));
        body += '}';
    }
    body += "]}";
    return body;
}

TEST(AircraftText, FrameTextIsTheValueFormsText) {
    vx::log::set_sink([](std::string_view) {});
    const std::string answers[] = {fixture("real_shaped_answer.json"), fixture("no_aircraft.json"),
                                   synthetic_answer(10'000, 1), synthetic_answer(10'000, 2)};
    for (const auto& body : answers) {
        auto states = decode_adsb_response(body, kDocTime);
        ASSERT_TRUE(states) << states.error();
        for (bool tracked : {false, true}) {
            FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000) + 30'000);
            AircraftRegistry registry(clock);
            registry.set_window_ms(3'600'000);
            for (const auto& s : *states) registry.upsert(s);
            testing::FakeHandoff handoff;
            if (tracked && !states->empty()) handoff.tracked = {states->front().id};
            TextApp app;
            emit_aircraft_update(app, registry, handoff, clock);
            ASSERT_EQ(app.texts.size(), 1u);
            ASSERT_EQ(handoff.recorded.size(), 1u);
            EXPECT_EQ(app.texts[0], json::to_text(boost::json::value_from(handoff.recorded[0])));
            EXPECT_EQ(handoff.recorded[0].states.size(), registry.size());
        }
    }
}

// Records with texts at and just over the room the registry keeps them in (id, callsign, codes,
// words, autopilot modes), with escapes and non-ASCII among them, and numbers of every kind.
std::vector<AircraftState> edge_records() {
    auto text = [](std::size_t n, char c = 'x') { return std::string(n, c); };
    std::vector<AircraftState> out;
    auto add = [&](std::string id, auto f) {
        AircraftState s;
        s.id = std::move(id);
        s.time_pos = kDocTime - 5;
        s.lat = 51.5;
        s.lon = -0.25;
        f(s);
        out.push_back(std::move(s));
    };
    using Modes = std::vector<std::string>;
    add(text(kHeldIdBytes, 'a'), [&](auto& s) {
        s.callsign = text(kHeldCallsignBytes);
        s.origin = text(kHeldCodeBytes);
        s.category = text(kHeldCodeBytes);
        s.ac_type = text(kHeldCodeBytes);
        s.squawk = text(kHeldCodeBytes);
        s.emergency = text(kHeldWordBytes);
        s.source = text(kHeldWordBytes);
        s.nav_modes = Modes{text(kHeldModesBytes - 1)};  // its length byte fills the room
    });
    add(text(kHeldIdBytes + 1, 'b'), [&](auto& s) {
        s.callsign = text(kHeldCallsignBytes + 1);
        s.origin = text(kHeldCodeBytes + 1);
        s.category = text(kHeldCodeBytes + 1);
        s.ac_type = text(kHeldCodeBytes + 1);
        s.squawk = text(kHeldCodeBytes + 1);
        s.emergency = text(kHeldWordBytes + 1);
        s.source = text(kMaxWordBytes);
        s.nav_modes = Modes{text(kHeldModesBytes)};
    });
    add("escapes", [&](auto& s) {
        s.callsign = "Q\"\\\n\x01\x7f";  // each escaped byte writes up to six
        s.origin = "\xc3\xa9t\xc3\xa9";
        s.emergency = std::string("nul\0in", 7);
        s.source = "\xe2\x80\xae bidi \t";
        s.nav_modes = Modes{"\"", "", "\xf0\x9f\x98\x80", std::string(255, '\x1f')};
    });
    add("six modes", [&](auto& s) {
        s.nav_modes = Modes{"autopilot", "vnav", "althold", "approach", "lnav", "tcas"};
        s.on_ground = true;
    });
    add("modes over", [&](auto& s) { s.nav_modes = Modes{text(256), "lnav"}; });
    add("many modes", [&](auto& s) { s.nav_modes = Modes(40, "a"); });
    add("no modes", [&](auto& s) {
        s.nav_modes = Modes{};
        s.callsign = "";
        s.squawk = "";
    });
    add("", [&](auto& s) { s.time_pos.reset(); });
    add("numbers", [&](auto& s) {
        s.time_pos = 0.0;
        s.lat = -0.0;
        s.alt = 1e-7;
        s.vel = 5e-324;
        s.hdg = 359.99999999999994;
        s.v_rate = -1e21;
        s.alt_geom = 0.0;
        s.ias = 1e16;
        s.tas = 123456789012345678.0;
        s.mach = 0.784;
        s.true_heading = std::numeric_limits<double>::max();
        s.sel_alt = -0.0;
        s.wind_dir = std::numeric_limits<double>::infinity();
        s.wind_spd = 10972.800000000001;
        s.oat = -52;
    });
    return out;
}

// What the registry holds is what it was given: the records recorded with the frame are the given
// ones, and the frame's text is their text, over the fixtures, the synthetic answers and records
// whose texts sit at and over the room they are held in.
TEST(AircraftText, RegistryHoldsWhatItIsGiven) {
    vx::log::set_sink([](std::string_view) {});
    std::vector<std::vector<AircraftState>> sets;
    for (const auto& body : {fixture("real_shaped_answer.json"), synthetic_answer(10'000, 1), synthetic_answer(10'000, 3)}) {
        auto states = decode_adsb_response(body, kDocTime);
        ASSERT_TRUE(states) << states.error();
        sets.push_back(std::move(*states));
    }
    sets.push_back(edge_records());
    for (const auto& given : sets) {
        FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000) + 30'000);
        AircraftRegistry registry(clock);
        registry.set_window_ms(3'600'000);
        auto batch = given;
        registry.upsert_batch(batch);
        testing::FakeHandoff handoff;
        TextApp app;
        emit_aircraft_update(app, registry, handoff, clock);
        ASSERT_EQ(app.texts.size(), 1u);
        ASSERT_EQ(handoff.recorded.size(), 1u);

        // The given records in the frame's order.
        std::map<std::string, const AircraftState*> by_id;
        for (const auto& s : given) by_id[s.id] = &s;
        ASSERT_EQ(handoff.recorded[0].states.size(), by_id.size());
        std::vector<AircraftState> expected;
        for (const auto& s : handoff.recorded[0].states) {
            ASSERT_TRUE(by_id.count(s.id)) << s.id;
            expected.push_back(*by_id[s.id]);
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(handoff.recorded[0].states[i], expected[i]) << expected[i].id;
        }
        std::string text;
        append_aircraft_update(text, clock.unix_s(), expected);
        EXPECT_EQ(app.texts[0], text);
    }
}

// A NaN that is held stays a value (written as null, its member kept), apart from an absent one.
TEST(AircraftText, HeldNaNIsNotAbsence) {
    AircraftState s;
    s.id = "nan";
    s.time_pos = std::nan("");
    s.alt = std::nan("");
    s.oat = -std::nan("");
    AircraftRegistry registry;
    registry.upsert(s);
    const auto held = registry.find("nan");
    ASSERT_TRUE(held && held->alt && held->oat && held->time_pos && !held->vel && !held->mach);
    EXPECT_TRUE(std::isnan(*held->alt) && std::isnan(*held->oat));
    EXPECT_EQ(json::to_text(boost::json::value_from(*held)), json::to_text(boost::json::value_from(s)));
}

}  // namespace
}  // namespace vx::aircraft
