// The sanity gate and the table queries: every refusal rule with injected time, the jump strikes,
// the class speed table and the once-a-minute counter line.
#include <gtest/gtest.h>

#include "ships/ship_table.hpp"
#include "support/log_capture.hpp"

namespace vx::ships {
namespace {

// Builds single reports by hand, sends them through gate_and_insert_ship and checks three things:
// the returned verdict, the row left in the map, and how far the shared gate counters moved. Time
// comes from a FakeClock set relative to T, so ages and gaps are exact to the millisecond. The
// counters outlive a test, which is why tests compare differences or reset the stamp they depend
// on. The closing tests leave the gate's refusals and cover the tracked-only batch, the join of
// cached static data onto a position report, and the parsing of tracked ids.
constexpr std::int64_t T = 1'700'000'000'000;

// Fields not passed here stay unset, so a merged value seen later can only come from what the test
// itself stored.
Ship row(std::int64_t mmsi, double lat, double lon, std::int64_t seen, std::optional<double> sog = std::nullopt) {
    Ship s;
    s.mmsi = mmsi;
    s.lat = lat;
    s.lon = lon;
    s.last_seen = seen;
    s.sog = sog;
    s.source = "live";
    return s;
}

TEST(ShipGate, PositionAndIdentityRules) {
    FakeClock clock(T);
    // The two tiny latitudes sit on either side of a four-decimal rounding edge: 0.00004 becomes
    // 0.0000 and is refused, 0.00005 becomes 0.0001 and is stored. The negative MMSI is refused
    // too, but must leave the position counter alone.
    struct Case {
        const char* what;
        std::int64_t mmsi;
        double lat, lon;
        bool stored;
        std::uint64_t sentinel_counted;
    } cases[] = {
        {"AIS not-available sentinel", 211000001, 91, 181, false, 1},
        {"rounds to (0, 0)", 211000001, 0.00004, -0.00004, false, 1},
        {"0.00005 rounds away from zero", 211000001, 0.00005, 0, true, 0},
        {"negative MMSI, not counted", -5, 54, 10, false, 0},
        {"off the globe", 211000001, 90.5, 10, false, 1},
        {"NaN", 211000001, std::nan(""), 10, false, 1},
        {"plain", 211000001, 54, 10, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture logs;
        ShipMap map;
        // The counter is never reset here, so only the difference across the call says what this
        // case added.
        const auto before = gate_counters().position_sentinel.load();
        EXPECT_EQ(gate_and_insert_ship(map, row(c.mmsi, c.lat, c.lon, T), clock), c.stored);
        EXPECT_EQ(map.size(), c.stored ? 1u : 0u);
        EXPECT_EQ(gate_counters().position_sentinel.load() - before, c.sentinel_counted);
    }
}

TEST(ShipGate, OrderSnapshotsAndMerge) {
    FakeClock clock(T);
    ShipMap map;
    Ship first = row(1, 54, 10, T, 12.0);
    first.name = "STORED";
    first.type = 70;
    first.source = "kystverket";
    ASSERT_TRUE(gate_and_insert_ship(map, first, clock));
    // One millisecond older than the stored row is enough for a refusal.
    EXPECT_FALSE(gate_and_insert_ship(map, row(1, 54, 10, T - 1), clock)) << "older report";
    Ship snap = row(1, 54, 10, T);
    snap.source = "snapshot";
    EXPECT_FALSE(gate_and_insert_ship(map, snap, clock)) << "snapshot at an equal time";
    Ship live = row(1, 54.001, 10, T);
    // Without a source the report takes over the stored "kystverket"; left at "live" it would
    // replace it and the merge would go untested.
    live.source.reset();
    ASSERT_TRUE(gate_and_insert_ship(map, live, clock)) << "live at an equal time";
    const Ship& s = map.at(1);
    EXPECT_EQ(s.name, "STORED");
    EXPECT_EQ(s.type, 70);
    EXPECT_EQ(s.source, "kystverket") << "a record without source takes the stored one";
    EXPECT_FALSE(s.sog.has_value()) << "dynamic fields are the report's own";
}

TEST(ShipGate, ThirdImplausibleJumpMovesTheShip) {
    FakeClock clock(T);
    ShipMap map;
    ASSERT_TRUE(gate_and_insert_ship(map, row(1, 60.0, 25.0, T), clock));
    const auto jumps = gate_counters().jump.load();
    // One degree of latitude is 60 nm, so covering it in 60 s would need 3,600 knots. The refused
    // report leaves the stored position in place and only adds a strike to that row, so the same
    // report can be sent again and measured against the same start.
    EXPECT_FALSE(gate_and_insert_ship(map, row(1, 61.0, 25.0, T + 60'000), clock));
    EXPECT_EQ(map.at(1).jump_strikes, 1);
    EXPECT_FALSE(gate_and_insert_ship(map, row(1, 61.0, 25.0, T + 60'000), clock));
    EXPECT_EQ(map.at(1).jump_strikes, 2);
    EXPECT_TRUE(gate_and_insert_ship(map, row(1, 61.0, 25.0, T + 60'000), clock));
    EXPECT_EQ(map.at(1).jump_strikes, 0);
    EXPECT_DOUBLE_EQ(map.at(1).lat, 61.0);
    // Three reports but two counts: the third is accepted, so it is not a refusal.
    EXPECT_EQ(gate_counters().jump.load() - jumps, 2u);
    // Below 10 s no jump test runs: 50 nm in 9 s is accepted.
    EXPECT_TRUE(gate_and_insert_ship(map, row(1, 61.0 + 50.0 / 60, 25.0, T + 69'000), clock));
}

TEST(ShipGate, ClassSpeedTable) {
    FakeClock clock(T);
    struct Case {
        std::optional<std::int64_t> type, length;
        double sog;
        bool stored;
    } cases[] = {
        {75, {}, 31, false}, {75, {}, 30, true},   {65, {}, 45, true},  {65, {}, 45.5, false},
        {45, {}, 59, true},  {25, {}, 61, false},  {{}, 150, 35, false}, {{}, 99, 59, true},
        {{}, {}, 59, true},  {{}, {}, 60.5, false}, {10, 150, 35, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type.value_or(-1) << " length " << c.length.value_or(-1)
                                          << " sog " << c.sog);
        // A fresh map for each case means there is no earlier row to compare with, so only the
        // speed limit can refuse. The limits are inclusive: type 75 passes at 30 and fails at 31,
        // type 65 passes at 45 and fails at 45.5.
        ShipMap map;
        Ship s = row(1, 54, 10, T, c.sog);
        s.type = c.type;
        s.length_m = c.length;
        EXPECT_EQ(gate_and_insert_ship(map, s, clock), c.stored);
    }
}

TEST(ShipGate, CounterLineAtMostOncePerMinute) {
    FakeClock clock(T + 10'000'000);
    // An earlier test's refusal may have left a recent stamp; zero makes the next line due at
    // once.
    gate_counters().last_line_ms.store(0);
    test::LogCapture logs;
    ShipMap map;
    gate_and_insert_ship(map, row(1, 91, 181, 1), clock);
    EXPECT_EQ(logs.matching("sanity gate (lifetime)").size(), 1u) << "the first refusal writes at once";
    clock.advance(std::chrono::seconds(59));
    gate_and_insert_ship(map, row(1, 91, 181, 1), clock);
    EXPECT_EQ(logs.matching("sanity gate (lifetime)").size(), 1u);
    // 59 s plus 1 s is exactly 60 s after the first line, and that is already enough for the next.
    clock.advance(std::chrono::seconds(1));
    gate_and_insert_ship(map, row(1, 91, 181, 1), clock);
    ASSERT_EQ(logs.matching("sanity gate (lifetime)").size(), 2u);
    EXPECT_NE(logs.lines().back().find("[ships] sanity gate (lifetime): position-sentinel="), std::string::npos);
}

TEST(ShipTableQueries, TrackedOnlyBatchAndNordicJoin) {
    FakeClock clock(T);
    ShipMap map;
    gate_and_insert_ship(map, row(211000001, 54, 10, T), clock);
    Ship sart = row(970000001, 54.1, 10, T - 60'000);
    sart.nav_status = 14;
    gate_and_insert_ship(map, sart, clock);
    // The first three ids are the same MMSI once parsed, so they give one row, and "abc" gives
    // none. The other row is the one with nav_status 14, which comes first without being tracked
    // and despite being a minute older.
    const auto batch = build_tracked_only_batch(map, T, {" 211000001 ", "+211000001", "211000001", "abc"});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].mmsi, 970000001);
    EXPECT_EQ(batch[1].mmsi, 211000001);

    ShipTable table;
    ShipStaticCache statics;
    // The static data has to arrive first: the position report below carries no name, type or
    // length and picks them up from this cache by MMSI. The entry has no time of its own and is
    // stamped from the clock.
    apply_nordic_static(statics, 257000001, {.name = "NORDIC", .type = 60, .length_m = 120}, clock);
    EXPECT_EQ(statics.map.at(257000001).last_seen, T);
    apply_nordic_position(table, statics,
                          {.sog = 102.3, .cog = 90, .hdg = 511, .nav_status = 15, .mmsi = 257000001, .lat = 60, .lon = 5},
                          "kystverket", clock);
    const Ship& s = table.map.at(257000001);
    EXPECT_EQ(s.name, "NORDIC");
    EXPECT_EQ(s.type, 60);
    EXPECT_EQ(s.length_m, 120);
    // The report did carry sog 102.3, hdg 511 and nav_status 15; these are dropped to unset, while
    // cog 90 is kept.
    EXPECT_FALSE(s.sog || s.hdg || s.nav_status);
    EXPECT_EQ(s.cog, 90);
    EXPECT_EQ(s.source, "kystverket");
}

// Outer spaces and one leading plus are accepted. A second sign, a space between digits, and
// twenty nines, which overflow 64 bits, give no value instead of a partial one.
TEST(ShipTableQueries, TrackedIdParsing) {
    EXPECT_EQ(parse_tracked_mmsi(" +211000001 "), 211000001);
    EXPECT_EQ(parse_tracked_mmsi("-5"), -5);
    EXPECT_FALSE(parse_tracked_mmsi("abc"));
    EXPECT_FALSE(parse_tracked_mmsi("+-5"));
    EXPECT_FALSE(parse_tracked_mmsi("99999999999999999999"));
    EXPECT_FALSE(parse_tracked_mmsi("12 3"));
}

}  // namespace
}  // namespace vx::ships
