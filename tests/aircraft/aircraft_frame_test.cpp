/*
 * Checks how the held aircraft become one outgoing update: which rows enter it, which count as
 * live, which raise an emergency and what a row cap cuts. Tests that emit fill a Frame's registry,
 * run the update once and read back what the fakes took in: the event, the recorded frame, the
 * tracked snapshot and the auto-record list. The clock stands still at kNow, so limits can be
 * tested to the millisecond. The cap, the emergency rule and the JSON form are also called
 * directly, without a registry.
 */
#include "aircraft/aircraft_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "aircraft_fakes.hpp"
#include "base/json.hpp"

namespace vx::aircraft {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// No age leaves time_pos unset. Otherwise milliseconds become fractional seconds: age 119'999
// gives 1'699'999'880.001, so the division must be done in double to keep the last millisecond.
AircraftState aged(std::string id, std::optional<std::int64_t> age) {
    AircraftState s;
    s.id = std::move(id);
    if (age) s.time_pos = static_cast<double>(kNow - *age) / 1000.0;
    return s;
}

// Members are constructed in the order declared, so the clock must stay above the registry that is
// built from it.
struct Frame {
    FakeClock clock{kNow};
    AircraftRegistry registry{clock};
    testing::FakeApp app;
    testing::FakeHandoff handoff;

    FrameCounts emit() { return emit_aircraft_update(app, registry, handoff, clock); }
    // Call emit first: back() on an empty event list is undefined. The ids are sorted so that the
    // expected lists do not depend on row order.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& s : app.events.back().payload.at("states").as_array())
            out.emplace_back(s.at("id").as_string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(AircraftFrame, LiveAndRecentlySeenSplit) {
    struct Case {
        std::int64_t window;
        std::vector<std::string> ids;
        std::uint64_t live;
    };
    // An aircraft is live below 120'000 ms, so "edge" at exactly that age is not, yet a window of
    // 120'000 lets it into the frame. "hour" is 3'540'000 ms old and needs the one-hour window.
    // "tracked" is in each frame despite its ten days, but does not count as live; "fresh",
    // without a time, does.
    const Case cases[] = {
        {0, {"fresh", "live", "tracked"}, 2},
        {120'000, {"edge", "fresh", "live", "tracked"}, 2},
        {3'600'000, {"edge", "fresh", "hour", "live", "tracked"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        Frame f;
        f.registry.set_window_ms(c.window);
        f.handoff.tracked = {"tracked", "live"};
        f.registry.upsert(aged("live", 119'999));
        f.registry.upsert(aged("edge", 120'000));
        f.registry.upsert(aged("hour", 59 * 60'000));
        f.registry.upsert(aged("fresh", std::nullopt));
        f.registry.upsert(aged("tracked", 10 * 86'400'000LL));
        const FrameCounts counts = f.emit();
        EXPECT_EQ(counts.registry_size, 5u);
        EXPECT_EQ(counts.frame_size, c.ids.size());
        EXPECT_EQ(counts.live_count, c.live);
        EXPECT_EQ(f.ids(), c.ids);
        ASSERT_EQ(f.app.events.size(), 1u);
        EXPECT_EQ(f.app.events[0].name, "aircraft-update");
        EXPECT_EQ(f.app.events[0].payload.at("time").as_int64(), kNow / 1000);
        // Tracking sees only the tracked aircraft that are live.
        ASSERT_EQ(f.handoff.snapshots.size(), 1u);
        const auto& snapshot = f.handoff.snapshots[0].at("states").as_array();
        ASSERT_EQ(snapshot.size(), 1u);
        EXPECT_EQ(snapshot[0].at("id").as_string(), "live");
        EXPECT_EQ(f.handoff.recorded.size(), 1u);
    }
}

TEST(AircraftFrame, EmergencyCandidates) {
    struct Case {
        std::optional<std::string> squawk;
        std::optional<std::string> emergency;
        std::optional<std::int64_t> age;
        std::optional<EmergencyKind> kind;
    };
    // The squawk is trimmed and counts even beside an emergency of "none". With an ordinary squawk
    // the emergency text decides: "minfuel" gives general, while "none" and "no" in any case, or
    // blanks, give nothing. An aircraft without a time can qualify, but one aged 120'000 ms is no
    // longer live and cannot.
    const Case cases[] = {
        {" 7700 ", std::nullopt, 0, EmergencyKind::general},
        {"7700", "none", 0, EmergencyKind::general},
        {"7600", std::nullopt, 0, EmergencyKind::radio_failure},
        {"7500", std::nullopt, std::nullopt, EmergencyKind::unlawful_interference},
        {"1200", "minfuel", 0, EmergencyKind::general},
        {"1200", "NoNe", 0, std::nullopt},
        {"1200", "No", 0, std::nullopt},
        {std::nullopt, "  ", 0, std::nullopt},
        {"7700", std::nullopt, 120'000, std::nullopt},
        {"7700", std::nullopt, 59 * 60'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.squawk.value_or("-"), c.emergency.value_or("-")));
        auto s = aged("a1", c.age);
        s.squawk = c.squawk;
        s.emergency = c.emergency;
        auto cand = emergency_candidate(kNow, s);
        ASSERT_EQ(cand.has_value(), c.kind.has_value());
        if (cand) {
            EXPECT_EQ(cand->kind, *c.kind);
            EXPECT_EQ(cand->label, "");
            EXPECT_EQ(cand->domain, "aircraft");
        }
    }
    auto named = aged("a1", 0);
    named.squawk = "7700";
    named.callsign = " BAW1 ";
    EXPECT_EQ(emergency_candidate(kNow, named)->label, "BAW1");
}

TEST(AircraftFrame, EmptyRegistryStillEmits) {
    Frame f;
    EXPECT_EQ(f.emit(), (FrameCounts{0, 0, 0}));
    ASSERT_EQ(f.app.events.size(), 1u);
    EXPECT_EQ(json::to_text(f.app.events[0].payload), fmt::format(R"({{"time":{},"states":[]}})", kNow / 1000));
    // The auto-record hand-off is called even with nothing to report, and gets an empty list.
    ASSERT_EQ(f.handoff.auto_records.size(), 1u);
    EXPECT_TRUE(f.handoff.auto_records[0].empty());
}

TEST(AircraftFrame, CapKeepsTrackedThenNewest) {
    std::vector<AircraftState> frame{aged("old", 5000), aged("new", 1000), aged("timeless", std::nullopt),
                                     aged("tracked-old", 9'000'000), aged("mid", 3000)};
    // The tracked row comes first although it is the oldest. The two places left go by age, where
    // no time ranks as newest: "timeless", then "new" at 1000 ms, so "mid" and "old" are cut.
    cap_frame(frame, TrackedSet::of({"tracked-old"}), 3);
    ASSERT_EQ(frame.size(), 3u);
    EXPECT_EQ(frame[0].id, "tracked-old");
    EXPECT_EQ(frame[1].id, "timeless");
    EXPECT_EQ(frame[2].id, "new");
}

TEST(AircraftFrame, OverTheCapTheEventIsCutButTheCountsAreNot) {
    Frame f;
    std::vector<AircraftState> rows;
    for (int i = 0; i < 600; ++i) {
        // Ages run from 0 to 599 ms, so all rows are live and the higher numbers are the older
        // ones that the cap drops.
        auto s = aged(fmt::format("{:06x}", i), i);
        if (i % 10 == 0) s.squawk = "7700";
        rows.push_back(std::move(s));
    }
    f.registry.insert_missing(std::move(rows));
    f.handoff.tracked = {"000001"};
    const FrameCounts counts = emit_aircraft_update(f.app, f.registry, f.handoff, f.clock, 500);
    EXPECT_EQ(counts.frame_size, 600u);
    EXPECT_EQ(counts.live_count, 600u);
    EXPECT_EQ(f.app.events[0].payload.at("states").as_array().size(), 500u);
    EXPECT_EQ(f.handoff.recorded[0].states.size(), 500u);
    ASSERT_EQ(f.handoff.snapshots[0].at("states").as_array().size(), 1u);  // the tracked one
    EXPECT_EQ(f.handoff.snapshots[0].at("states").as_array()[0].at("id").as_string(), "000001");
    // Every tenth of 600 rows squawks 7700, which makes 60. Ten of them, 500 to 590, lie beyond
    // the cap, so candidates must be gathered before the frame is cut.
    EXPECT_EQ(f.handoff.auto_records[0].size(), 60u);
}

TEST(AircraftState, JsonFormKeepsKeyOrderAndOmissions) {
    AircraftState s;
    s.id = "abc";
    s.time_pos = 1.5;
    s.lat = 51.5;
    s.lon = -0.25;
    s.alt = std::nan("");
    s.squawk = "7700";
    s.nav_modes = std::vector<std::string>{"lnav"};
    s.oat = -52;
    // Some absent fields are written as null, such as callsign, while others, such as category,
    // are left out. NaN has no JSON number and becomes null, and the whole number -52 is written
    // as the double it is held as.
    EXPECT_EQ(json::to_text(boost::json::value_from(s)),
              R"({"id":"abc","callsign":null,"origin":null,"timePos":1.5,"lat":51.5,"lon":-0.25,)"
              R"("alt":null,"onGround":false,"vel":null,"hdg":null,"vRate":null,"squawk":"7700",)"
              R"("navModes":["lnav"],"oat":-52.0})");
}

}  // namespace
}  // namespace vx::aircraft
