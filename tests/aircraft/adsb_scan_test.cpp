// The fast scanner reads what the strict reader reads: the same records, counts and errors, and so
// the same event text, over the fixture answers, the fuzz corpus and synthetic answers of 10,000
// aircraft, plain (the scanner's own ground) and with the odd members that send it to the strict
// reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

constexpr double kDocTime = 1'700'000'000.0;

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Records as the aggregators send them (every key they use, most ignored), each with a random
// subset of the kept members; `odd` in a hundred records carry an escape, a non-ASCII text, an
// exponent or a long number somewhere.
std::string synthetic_answer(std::size_t n, std::uint64_t seed, int odd) {
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto num = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto fixed = [](double d, int places) { return fmt::format("{:.{}f}", d, places); };
    const char* plain_texts[] = {"BAW123  ", "  ", "EZY9", "ok", "a3", "", "LONGCALLSIGNOVER16BYTES", "7700", "none"};
    const char* odd_texts[] = {"A\\\"B", "\\u0001CTRL", "\xc3\xa9t\xc3\xa9", "\\u202eEVIL", "\\u00a0NBSP", "\xe2\x80\x8bZW"};
    std::string body = R"({"now":1700000000.123,"messages":912345678,"ac":[)";
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_odd = chance(odd);
        auto text = [&] {
            return std::string(is_odd && chance(30) ? odd_texts[rng() % std::size(odd_texts)]
                                                    : plain_texts[rng() % std::size(plain_texts)]);
        };
        if (i) body += ',';
        body += fmt::format(R"({{"hex":"{}{:06x}")", chance(3) ? "~" : "", 0x3c0000 + i * 7);
        if (chance(50)) body.back() = 'A' + static_cast<char>(rng() % 6), body += '"';
        auto member = [&](const char* key, const std::string& value) { body += fmt::format(R"(,"{}":{})", key, value); };
        auto str = [&](const std::string& s) { return fmt::format(R"("{}")", s); };
        if (chance(95)) member("lat", fixed(num(-91, 91), 6));
        if (chance(95)) member("lon", chance(2) ? "null" : fixed(num(-181, 181), 6));
        if (chance(80)) member("flight", str(text()));
        if (chance(50)) member("alt_baro", chance(10) ? str("ground") : fmt::format("{}", std::lround(num(-6000, 60000))));
        if (chance(50)) member("alt_geom", fmt::format("{}", std::lround(num(-6000, 60000))));
        if (chance(70)) member("gs", is_odd && chance(30) ? "12.3456789012345678" : fixed(num(-5, 3500), 1));
        if (chance(70)) member("track", fixed(num(0, 361), 2));
        if (chance(50)) member("baro_rate", fmt::format("{}", std::lround(num(-4000, 4000))));
        if (chance(90)) member("seen", chance(2) ? "-3.5" : fixed(num(0, 200), 1));
        if (chance(60)) member("category", str(chance(50) ? "A3" : text()));
        if (chance(60)) member("t", str(chance(50) ? "A320" : text()));
        if (chance(40)) member("squawk", str(chance(5) ? "7700" : text()));
        if (chance(30)) member("emergency", str(chance(50) ? "none" : text()));
        if (chance(30)) member("ias", fmt::format("{}", std::lround(num(0, 400))));
        if (chance(30)) member("tas", fmt::format("{}", std::lround(num(0, 500))));
        if (chance(30)) member("mach", fixed(num(0, 1), 3));
        if (chance(30)) member("true_heading", fixed(num(0, 360), 1));
        if (chance(30)) member("nav_altitude_mcp", fmt::format("{}", std::lround(num(0, 40000))));
        if (chance(30)) member("nav_modes", chance(50) ? R"(["autopilot","vnav","lnav"])" : R"([])");
        if (chance(20)) member("wd", fmt::format("{}", std::lround(num(0, 360))));
        if (chance(20)) member("ws", fmt::format("{}", std::lround(num(0, 100))));
        if (chance(20)) member("oat", fmt::format("{}", std::lround(num(-60, 30))));
        if (chance(50)) member("type", str(chance(50) ? "adsb_icao" : text()));
        member("mlat", "[]");
        member("tisb", R"([{"k":[1,2.5,-0.0,true,null]},"x\n\u00e9"])");
        if (chance(50)) member("rssi", fixed(num(-30, 0), 1));
        if (is_odd && chance(30)) member("alert", chance(50) ? "1.5e3" : "12345678901234567890");
        body += '}';
    }
    body += R"(],"total":)" + std::to_string(n) + "}";
    return body;
}

struct Decoded {
    Result<std::vector<AircraftState>> states;
    AdsbDecodeReport report;
};

Decoded fast(const std::string& body) {
    Decoded d{err("unset"), {}};
    d.states = decode_adsb_response(body, kDocTime, &d.report);
    return d;
}
Decoded strict(const std::string& body) {
    Decoded d{err("unset"), {}};
    d.states = decode_adsb_response_strict(body, kDocTime, &d.report);
    return d;
}

// The event text of an answer merged twice into a registry (the second time as the next tick's
// answer over the aircraft already held).
std::string event_text(const std::vector<AircraftState>& states) {
    struct TextApp : test::NullApp {
        std::string text;
        Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> json) override {
            text = *json;
            return ok();
        }
    };
    FakeClock clock(static_cast<std::int64_t>(kDocTime * 1000) + 30'000);
    AircraftRegistry registry(clock);
    registry.set_window_ms(3'600'000);
    for (int round = 0; round < 2; ++round) {
        auto copy = states;
        registry.upsert_batch(copy);
    }
    testing::FakeHandoff handoff;
    TextApp app;
    emit_aircraft_update(app, registry, handoff, clock);
    return app.text;
}

void expect_same(const std::string& body, const std::string& name) {
    SCOPED_TRACE(name);
    const Decoded a = fast(body);
    const Decoded b = strict(body);
    ASSERT_EQ(a.states.ok(), b.states.ok()) << (a.states ? b.states.error() : a.states.error());
    AdsbDecodeReport ra = a.report, rb = b.report;
    ra.read_strictly = rb.read_strictly = false;
    EXPECT_TRUE(ra == rb);
    if (!a.states) {
        EXPECT_EQ(a.states.error(), b.states.error());
        return;
    }
    EXPECT_TRUE(*a.states == *b.states);
    EXPECT_EQ(event_text(*a.states), event_text(*b.states));
}

TEST(AdsbScan, ReadsWhatTheStrictReaderReads) {
    vx::log::set_sink([](std::string_view) {});
    std::vector<std::filesystem::path> files;
    for (const auto* dir : {VANTORIX_TEST_FIXTURES "/aircraft", VANTORIX_TEST_FIXTURES "/../../fuzz/corpus/adsb_decode"}) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    }
    ASSERT_GE(files.size(), 10u);
    for (const auto& f : files) expect_same(read(f), f.filename().string());

    // The plain answer stays on the scanner; one odd record anywhere sends the whole answer to
    // the strict reader, whose result is the same.
    const std::string plain = synthetic_answer(10'000, 7, 0);
    EXPECT_FALSE(fast(plain).report.read_strictly);
    ASSERT_GT(fast(plain).states->size(), 8'000u);  // some are off the globe or without a position
    expect_same(plain, "plain 10,000");
    const std::string odd = synthetic_answer(10'000, 8, 1);
    EXPECT_TRUE(fast(odd).report.read_strictly);
    expect_same(odd, "odd 10,000");
}

TEST(AdsbScan, EveryCutAndEveryOddMemberAgrees) {
    // Each prefix of a small answer (all but the whole one are broken), and single members that
    // sit on the edges of the scanner's grammar.
    const std::string body = synthetic_answer(3, 11, 0);
    for (std::size_t n = 0; n <= body.size(); ++n) expect_same(body.substr(0, n), fmt::format("prefix {}", n));
    const char* members[] = {
        R"("gs":-0)",        R"("gs":-0.0)",       R"("gs":0.1)",          R"("gs":123456789012345)",
        R"("gs":1234567890123456)", R"("gs":1.23456789012345)", R"("gs":01)", R"("gs":1.)",
        R"("gs":-)",         R"("gs":1e2)",        R"("gs":.5)",           R"("gs":true)",
        R"("gs":"1")",       R"("gs":[1])",        R"("alt_baro":null)",   R"("alt_baro":{"a":1})",
        R"("alt_baro":true)", R"("alt_baro":"ground")", R"("nav_modes":null)", R"("nav_modes":["a",1])",
        R"("nav_modes":"a")", R"("flight":null)",  R"("flight":"\u0041")", R"("x":"\ud83d\ude00")",
        R"("x":"\u0041\n")", R"("x":"\q")",        "\"x\":\"\xc3\x28\"",    "\"x\":\"\xed\xa0\x80\"",
        "\"x\":\"\xf4\x90\x80\x80\"", "\"x\":\"\xe2\x82\xac\"", "\"flight\":\"\xf0\x9f\x98\x80 X\"",
        "\"x\":\"a\tb\"",    R"("x":1e999999)",    R"("x":-12345678901234567890.5)", R"("gs":1,"gs":2)",
        R"("h\u0065x":"b")", R"("x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
    };
    for (const char* m : members) {
        expect_same(fmt::format(R"({{"ac":[{{"hex":"a","lat":1,"lon":2,{}}}]}})", m), m);
        expect_same(fmt::format(R"({{"ac":[],{}}})", m), std::string("top ") + m);
    }
    for (const char* doc : {"", " ", "{}", " {\"ac\":[]} \n", "{\"ac\":[]} x", "[]", "{\"ac\":null}", "{\"ac\":[1]}",
                            "{\"ac\":[],\"ac\":[]}", "{\"ac\":[{}]}", "{\"ac\":[{\"hex\":\"a\"}],}"}) {
        expect_same(doc, std::string("doc ") + doc);
    }
}

}  // namespace
}  // namespace vx::aircraft
