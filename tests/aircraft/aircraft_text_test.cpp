// The event text written straight by the frame is byte for byte the text of the value form that
// the page and the recorder have always been given, over the fixture answers and a synthetic
// answer of 10,000 aircraft with every member present, absent, odd or hostile.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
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

}  // namespace
}  // namespace vx::aircraft
