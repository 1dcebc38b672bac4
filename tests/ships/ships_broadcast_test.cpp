// Broadcast preferences, the batch, distress candidates, counts, the tracking snapshot, the frame
// text and the prune.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_broadcast.hpp"
#include "support/log_capture.hpp"

namespace vx::ships {
namespace {

// The clock handed to the code under test, in Unix milliseconds. Ages are written as T minus an
// offset, and T / 1000 is a whole number of seconds, so the calls that take seconds lose nothing.
constexpr std::int64_t T = 1'700'000'000'000;

// Fills just the position, the MMSI and the time seen. The optional fields stay unset, so a test
// that needs a nav status, a name or a source sets it on the returned row.
Ship row(std::int64_t mmsi, double lat, double lon, std::int64_t seen) {
    Ship s;
    s.mmsi = mmsi;
    s.lat = lat;
    s.lon = lon;
    s.last_seen = seen;
    return s;
}

TEST(ShipBroadcastPrefs, BudgetSelectionAndBoxes) {
    ShipBroadcastPrefs prefs;
    // Pairs of asked and applied budget. The setter returns the budget after clamping it to 2,000
    // to 250,000, so 1999 is raised to 2000 and 1'000'000 is lowered to 250000.
    const std::pair<std::uint64_t, std::uint64_t> budgets[] = {{0, 2000}, {1999, 2000}, {5000, 5000}, {250000, 250000}, {1'000'000, 250000}};
    for (auto [asked, applied] : budgets) EXPECT_EQ(set_ship_broadcast_prefs(prefs, asked, false, {}, {}), applied);
    // A negative MMSI, zero and an absent one are all stored as 0, the value that stands for no
    // selection.
    for (std::optional<std::int64_t> sel : {std::optional<std::int64_t>(-5), std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
        set_ship_broadcast_prefs(prefs, 0, false, sel, {});
        EXPECT_EQ(prefs.selected_mmsi.load(), 0);
    }
    // A min_lon above max_lon is legal and means that the box crosses the 180th meridian: 179 and
    // -179 are inside and 0 is outside. in_view_box takes latitude first, whereas ViewBox lists
    // its longitudes first.
    set_ship_broadcast_prefs(prefs, 0, false, {}, ViewBox{170, -170, -10, 10});
    ASSERT_TRUE(prefs.view_box());
    EXPECT_TRUE(in_view_box(*prefs.view_box(), 0, 179));
    EXPECT_TRUE(in_view_box(*prefs.view_box(), 0, -179));
    EXPECT_FALSE(in_view_box(*prefs.view_box(), 0, 0));

    test::LogCapture logs;
    // One box per reason to reject: min_lat above max_lat, a NaN, a longitude past 180 and a
    // latitude past 90.
    const ViewBox bad[] = {{1, 2, 20, 10}, {std::nan(""), 2, 3, 4}, {181, 2, 3, 4}, {1, 2, 3, 91}};
    for (const auto& b : bad) {
        // A good box is stored before each bad one, since otherwise an empty view_box() would not
        // show that the rejection cleared anything.
        set_ship_broadcast_prefs(prefs, 0, false, {}, ViewBox{-10, 10, 40, 60});
        set_ship_broadcast_prefs(prefs, 0, false, {}, b);
        EXPECT_FALSE(prefs.view_box()) << "a rejected box clears the stored one";
    }
    // Four bad boxes give four lines, so the good boxes stored in between log no rejection.
    ASSERT_EQ(logs.matching("viewport box rejected").size(), 4u);
    EXPECT_EQ(logs.lines()[0],
              "[ships] viewport box rejected as malformed, falling back to the global head only: "
              "ViewBox { min_lon: 1.0, max_lon: 2.0, min_lat: 20.0, max_lat: 10.0 }");
}

TEST(ShipBroadcastPrefs, BothViewBoxFormsAndTheirErrors) {
    // The array form is positional, in the order min_lon, max_lon, min_lat, max_lat. The object
    // form goes by key and passes over unknown keys such as x.
    auto decode = [](std::string_view text) { return decode_record(*json::parse(text), std::type_identity<ViewBox>{}); };
    auto a = decode("[-10, 10, 40, 60]");
    auto o = decode(R"({"minLon":-10,"maxLon":10,"minLat":40,"maxLat":60,"x":1})");
    ASSERT_TRUE(a && o);
    EXPECT_EQ(a->min_lon, o->min_lon);
    EXPECT_EQ(a->max_lat, o->max_lat);
    EXPECT_EQ(decode("[1,2,3]").error(), "invalid length 3, expected struct ViewBox with 4 elements");
    // Three keys are missing here, and the error names the first of them in field order.
    EXPECT_EQ(decode(R"({"minLon":1})").error(), "missing field `maxLon`");
}

TEST(ShipBatch, ViewBoxHeadThenGlobalHeadThenDistressTrackedSelected) {
    ShipMap map;
    // 8,000 eligible ships inside the box, newest first by index; 10 outside.
    for (int i = 0; i < 8000; ++i) map.emplace(200000000 + i, row(200000000 + i, 50, 0.001 * (i % 100), T - i));
    // These are outside the box and older than all 8,000 ships inside it, so neither head reaches
    // them. One can get into the batch just by being selected or tracked, or through filter mode.
    for (int i = 0; i < 10; ++i) map.emplace(300000000 + i, row(300000000 + i, -50, 100, T - 100000 - i));
    // Nav status 14 with an age of 9 minutes is still distress. The second one, at 11 minutes, is
    // past the ten-minute limit and must stay out of the unfiltered batch.
    Ship sart = row(970000001, -40, 100, T - 9 * 60'000);
    sart.nav_status = 14;
    map.emplace(sart.mmsi, sart);
    Ship old_sart = row(970000002, -40, 100, T - 11 * 60'000);
    old_sart.nav_status = 14;
    map.emplace(old_sart.mmsi, old_sart);
    // The LL matters: 40 days are 3,456,000,000 ms, which does not fit a 32-bit int.
    map.emplace(400000000, row(400000000, -60, 0, T - 40LL * 24 * 3600 * 1000));  // ancient
    const ViewBox box{-1, 1, 40, 60};

    // The budget of 2,000 sizes the global head, while the view-box head takes up to 5,000 of the
    // 8,000 ships inside. The window of 21'600'000 ms is 6 hours.
    auto batch = build_ships_batch(map, 2000, T, 21'600'000, false, {"400000000"}, 300000009, box);
    std::unordered_set<std::int64_t> ids;
    for (const auto& s : batch) ids.insert(s.mmsi);
    // The global head's 2,000 ships are also in the view-box head, so this fails if the batch is
    // joined without dropping repeats.
    EXPECT_EQ(ids.size(), batch.size()) << "each MMSI once";
    ASSERT_GE(batch.size(), 5000u);
    EXPECT_EQ(batch[0].mmsi, 200000000);
    EXPECT_EQ(batch[4999].mmsi, 200004999);
    // The 2,000 newest of the table are all in the view-box head: nothing more of the global head.
    EXPECT_EQ(batch[5000].mmsi, 970000001) << "distress after the heads";
    EXPECT_EQ(batch[5001].mmsi, 400000000) << "tracked ship of any age";
    EXPECT_EQ(batch[5002].mmsi, 300000009) << "selected ship";
    EXPECT_EQ(batch.size(), 5003u);
    EXPECT_FALSE(ids.contains(970000002));

    // Both distress ships count here because 9 and 11 minutes are within the 6 hours. The
    // 40-day-old ship is left out although it is tracked, and the 5,000 limit of the view-box head
    // does not apply.
    auto filtered = build_ships_batch(map, 2000, T, 21'600'000, true, {"400000000"}, std::nullopt, box);
    EXPECT_EQ(filtered.size(), 8000u + 10 + 2) << "filter mode: the window only, no tracked extras";
    // Without a box, what remains is the 2,000 newest ships plus the one ship in distress.
    auto no_box = build_ships_batch(map, 2000, T, 21'600'000, false, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(no_box.size(), 2000u + 1);
}

TEST(ShipCounts, LiveBoundaryAndWindow) {
    ShipMap map;
    // Exactly 30 minutes old is no longer live, and one millisecond younger is. A last_seen ahead
    // of the clock counts as live, which makes rows 2 and 3 the live ones.
    map.emplace(1, row(1, 1, 1, T - 1'800'000));
    map.emplace(2, row(2, 1, 1, T - 1'799'999));
    map.emplace(3, row(3, 1, 1, T + 5000));
    map.emplace(4, row(4, 1, 1, T - 5'000'000));
    auto c = count_ships(map, T, 0);
    EXPECT_EQ(c.live_count, 2u);
    EXPECT_EQ(c.count, 2u) << "a window shorter than 30 minutes still counts every live row";
    // The window includes its own edge, unlike the live limit: row 1 is exactly 1'800'000 ms old
    // and is counted here without being live.
    c = count_ships(map, T, 1'800'000);
    EXPECT_EQ(c.count, 3u);
}

// A candidate needs a nine-digit MMSI from 970 to 974, nav status 14 and an age under 600'000 ms.
// Each failing case breaks one of these: 97000001 has eight digits, 975000001 is past the range,
// and an age of exactly 600'000 is too old.
TEST(ShipDistress, Candidates) {
    struct Case {
        std::int64_t mmsi;
        std::optional<std::int64_t> nav;
        std::int64_t age_ms;
        bool candidate;
    } cases[] = {
        {970000001, 14, 60'000, true},   {972123456, 14, 300'000, true}, {974999999, 14, 599'999, true},
        {97000001, 14, 60'000, false},   {975000001, 14, 60'000, false}, {970000001, 0, 60'000, false},
        {970000001, 15, 60'000, false},  {970000001, 14, 600'000, false}, {970000001, {}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mmsi);
        ShipMap map;
        Ship s = row(c.mmsi, 1, 1, T - c.age_ms);
        s.nav_status = c.nav;
        // The padding shows that the name is trimmed, as the expected candidate carries plain
        // SART.
        s.name = "  SART  ";
        map.emplace(c.mmsi, s);
        auto out = ship_distress_candidates(map, T);
        ASSERT_EQ(out.size(), c.candidate ? 1u : 0u);
        if (c.candidate) EXPECT_EQ(out[0], (ShipEmergencyCandidate{std::to_string(c.mmsi), "SART", "ships", 3}));
    }
}

TEST(ShipTrackedSnapshot, OneRowPerVesselAndRewriteAfterSixtySeconds) {
    ShipMap map;
    map.emplace(211000001, row(211000001, 1, 1, T));
    TrackedShipWrites writes;
    // Once trimmed, s1 and s2 name the same vessel, so they share one row. The id of s3 is not a
    // number and yields none.
    const std::vector<TrackedPair> pairs{{"s1", "211000001"}, {"s2", " 211000001"}, {"s3", "nope"}};
    auto snap = tracked_ships_snapshot(map, pairs, T / 1000, writes);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->at("ships").as_array().size(), 1u);
    // This call takes seconds, not milliseconds. The calls share writes, which remembers when each
    // session was last written, so their order matters: 59 s after the first write nothing is due,
    // and at 60 s it is.
    EXPECT_FALSE(tracked_ships_snapshot(map, pairs, T / 1000 + 59, writes));
    EXPECT_TRUE(tracked_ships_snapshot(map, pairs, T / 1000 + 60, writes));
    EXPECT_FALSE(tracked_ships_snapshot(map, {}, T / 1000 + 200, writes));
    EXPECT_TRUE(writes.empty()) << "sessions no longer listed are forgotten";
}

TEST(ShipsFrame, RecordFormText) {
    Ship s = row(211000001, 54.5, 10.0, T);
    s.sog = 12.0;
    s.nav_status = 0;
    s.pos_accuracy = false;
    s.source = "live";
    // JSON has no infinity, so the value must come out as null.
    s.cog = std::numeric_limits<double>::infinity();
    ShipsFrame f{T / 1000, {s, row(2, 1, 1, 5)}, true};
    // Name, type, sog, cog and hdg are written as null when unset, but navStatus, posAccuracy and
    // source are left out, as the second ship shows. A set 0 or false is still written.
    EXPECT_EQ(ships_frame_json(f),
              R"({"time":1700000000,"ships":[{"mmsi":211000001,"name":null,"type":null,"lat":54.5,"lon":10.0,"sog":12.0,)"
              R"("cog":null,"hdg":null,"navStatus":0,"posAccuracy":false,"lastSeen":1700000000000,"source":"live"},)"
              R"({"mmsi":2,"name":null,"type":null,"lat":1.0,"lon":1.0,"sog":null,"cog":null,"hdg":null,"lastSeen":5}],"viewport":true})");
    // The same record by way of a JSON value: the fields are the same, but the keys come out in
    // alphabetical order.
    EXPECT_EQ(json::to_text(ships_record_frame_json(ShipsFrame{7, {row(2, 1, 1, 5)}, false})),
              R"({"ships":[{"cog":null,"hdg":null,"lastSeen":5,"lat":1.0,"lon":1.0,"mmsi":2,"name":null,"sog":null,"type":null}],"time":7,"viewport":false})");
    EXPECT_EQ(ships_frame_json(ShipsFrame{9, {}, false}), R"({"time":9,"ships":[],"viewport":false})");
}

TEST(ShipPrune, RetentionCeilingAndTrackedShips) {
    const std::int64_t h = 3'600'000;
    ShipMap map;
    map.emplace(1, row(1, 1, 1, T - 5 * h));
    map.emplace(2, row(2, 1, 1, T - 7 * h));
    map.emplace(3, row(3, 1, 1, T - 7 * h));
    // The retention asked for is 1 hour but at least 6 are kept, so the 5-hour-old ship stays.
    // Ships 2 and 3 are both 7 hours old, and just 2 goes.
    auto r = prune_ships(map, T, h, {3});
    EXPECT_EQ(r, (std::pair<std::size_t, std::size_t>{1, 0})) << "retention floor of 6 h; tracked 3 is spared";
    EXPECT_TRUE(map.contains(1) && map.contains(3));

    ShipMap big;
    // Ages repeat from 0 to 999 ms, so hundreds of rows tie for the oldest. After one more row is
    // added and one erased, 300'001 remain, one over the ceiling.
    for (std::int64_t i = 0; i < 300'001; ++i) big.emplace(i + 10, row(i + 10, 1, 1, T - (i % 1000)));
    big.emplace(5, row(5, 1, 1, T - 999));  // same oldest lastSeen as others, smallest MMSI
    big.erase(10 + 999);
    r = prune_ships(big, T, 10LL * 24 * h, {});
    // The first number is the total removed and the second is the part removed for the ceiling.
    // Ten days of retention age nothing out, so the single removal appears in both.
    EXPECT_EQ(r, (std::pair<std::size_t, std::size_t>{1, 1}));
    EXPECT_FALSE(big.contains(5));
    EXPECT_EQ(big.size(), 300'000u);
    // Exactly 300'000 rows are within the ceiling, so a second prune removes nothing.
    EXPECT_EQ(prune_ships(big, T, h, {}), (std::pair<std::size_t, std::size_t>{0, 0}));
}

}  // namespace
}  // namespace vx::ships

namespace vx::ships {
namespace {

// A recorded ships frame cut for the page while it plays: the budget most recently seen (none
// seen ranks first, ties in frame order), distress whatever its age and the selected ship, in
// frame order and as written; a viewport frame holds its extra room; a filter, or a frame within
// the budget, is sent whole.
TEST(ShipsFrame, RecordedFrameTextIsCutToWhatThePageKeeps) {
    const std::size_t n = 2'010;
    std::string rows;
    for (std::size_t i = 0; i < n; ++i) {
        // Seen newest last, but for an old ship in distress (0), the selected one (1) and one
        // never seen (2); the rest tie in pairs.
        const std::string seen = i == 2 ? "null" : fmt::format("{}", i < 3 ? 5 : 1000 + i / 2);
        const std::string status = i == 0 ? ",\"navStatus\":14" : ",\"navStatus\":0";
        if (i) rows += ',';
        // The name holds a bracket, an escaped quote and a brace, so a cut that looks for the end
        // of a row without following JSON strings would split it in the wrong place.
        rows += fmt::format(R"({{"mmsi":{},"name":"A]\"{{","lastSeen":{}{}}})", 200000000 + i, seen, status);
    }
    const std::string frame = fmt::format(R"({{"time":9,"ships":[{}],"viewport":false}})", rows);
    const auto cut = cut_recorded_ships_frame(frame, 2'000, false, 200000001);
    ASSERT_TRUE(cut);
    // Parsing the result also proves that the cut text is still well-formed, with no stray comma
    // where rows were dropped.
    const boost::json::value got = boost::json::parse(*cut);
    std::vector<std::int64_t> kept;
    for (const auto& s : got.at("ships").as_array()) kept.push_back(s.at("mmsi").as_int64() - 200000000);
    // 2,000 by time: the unseen one, then 2009 down to 12 (1,998 rows), then of the tie 10/11 the
    // first; 0 (distress) and 1 (selected) on top, in frame order.
    std::vector<std::int64_t> want{0, 1, 2};
    want.push_back(10);
    for (std::int64_t i = 12; i < static_cast<std::int64_t>(n); ++i) want.push_back(i);
    EXPECT_EQ(kept, want);
    EXPECT_EQ(got.at("viewport"), false);
    EXPECT_EQ(got.at("time"), 9);

    std::string viewport = frame;
    viewport.replace(viewport.rfind("false"), 5, "true");
    EXPECT_FALSE(cut_recorded_ships_frame(viewport, 2'000, false, 0)) << "room for the view box's head";
    EXPECT_FALSE(cut_recorded_ships_frame(frame, 2'000, true, 0));
    EXPECT_FALSE(cut_recorded_ships_frame(frame, 5'000, false, 0));
    EXPECT_FALSE(cut_recorded_ships_frame(R"({"ships":[1,2]})", 2'000, false, 0));
}

}  // namespace
}  // namespace vx::ships
