/*
 * Checks which aircraft of a frame are sent to the page under the preferences it has set. Cases
 * from a JSON fixture are expanded into frames and run twice, once through the selection on live
 * items and once through the cutter that works on recorded frame text, so both paths must agree on
 * the same expected indexes. Further tests cover tracked and untimed aircraft, the limits put on
 * preferences, and the emitter, where the page's event is cut while the recorder, hand-off and
 * counts still see the whole frame.
 */
#include "aircraft/aircraft_broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "aircraft/aircraft_frame.hpp"
#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

namespace bj = boost::json;

// The frames and cases the page's own test reads too (tests/frontend/aircraftBroadcast.test.mjs).
bj::value load_cases() {
    // The macro is a string literal that joins with the path after it. If the file cannot be
    // opened the text stays empty and the parse throws, so a missing fixture fails the test.
    std::ifstream in(VANTORIX_TEST_FIXTURES "/broadcast/aircraft_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return bj::parse(text.str());
}

// Empty squawk or emergency text means that there is none. The position time is in Unix seconds
// and is unset when the fixture gives a null age.
struct FixtureAircraft {
    std::string id;
    std::optional<double> time_pos;
    std::string squawk;
    std::string emergency;
    double lat = 0;
    double lon = 0;
};

// Expands runs of like aircraft into one flat frame. The index runs on across the runs, so a run
// of 3 followed by a run of 2 gives ac0 to ac4, and the expected lists refer to these indexes.
std::vector<FixtureAircraft> build_frame(const bj::array& runs, std::int64_t now_ms) {
    std::vector<FixtureAircraft> out;
    for (const auto& r : runs) {
        const bj::object& run = r.as_object();
        const auto count = run.at("count").to_number<std::int64_t>();
        for (std::int64_t k = 0; k < count; ++k) {
            const auto i = static_cast<std::int64_t>(out.size());
            FixtureAircraft a;
            a.id = fmt::format("ac{}", i);
            if (!run.at("ageS").is_null()) {
                // The fixture gives ages, so the time is counted back from now: with now at
                // 1,700,000,000,000 ms, an age of 30 gives 1,699,999,970 s.
                a.time_pos = static_cast<double>(now_ms) / 1000.0 - run.at("ageS").to_number<double>();
            }
            if (const auto* s = run.if_contains("squawk")) a.squawk = s->as_string();
            if (const auto* e = run.if_contains("emergency")) a.emergency = e->as_string();
            if (const auto* at = run.if_contains("at")) {
                // The pair is longitude first, then latitude.
                a.lon = at->as_array().at(0).to_number<double>();
                a.lat = at->as_array().at(1).to_number<double>();
            } else {
                // Without a given place the index spreads the aircraft over longitudes -170 to 169
                // and latitudes -60 to -11. Index 7 lands at -170 + 371 % 340 = -139 and -60 + 259
                // % 50 = -51. Changing the formula moves aircraft in or out of a view box and so
                // upsets the expected lists.
                a.lon = -170.0 + static_cast<double>(i * 53 % 340);
                a.lat = -60.0 + static_cast<double>(i * 37 % 50);
            }
            out.push_back(std::move(a));
        }
    }
    return out;
}

// Turns pairs of first index and count into single indexes: [[0,3],[10,2]] becomes 0, 1, 2, 10,
// 11.
std::vector<std::uint32_t> expand(const bj::array& ranges) {
    std::vector<std::uint32_t> out;
    for (const auto& r : ranges) {
        const auto first = r.as_array().at(0).to_number<std::uint32_t>();
        const auto count = r.as_array().at(1).to_number<std::uint32_t>();
        for (std::uint32_t i = 0; i < count; ++i) out.push_back(first + i);
    }
    return out;
}

// Null stands for a page that has set no preferences, which is not the same as default ones. The
// budget is taken as written, since the clamping happens in set_aircraft_broadcast_prefs and is
// not part of this path.
std::optional<AircraftBroadcastPrefs> prefs_of(const bj::value& v) {
    if (v.is_null()) return std::nullopt;
    const bj::object& o = v.as_object();
    AircraftBroadcastPrefs p;
    p.budget = o.at("budget").to_number<std::uint64_t>();
    p.layer_on = o.at("layerOn").as_bool();
    p.filter_active = o.at("filterActive").as_bool();
    for (const auto& id : o.at("trackedIds").as_array()) p.tracked_ids.emplace_back(id.as_string());
    if (!o.at("selectedId").is_null()) p.selected_id = std::string(o.at("selectedId").as_string());
    if (!o.at("viewBox").is_null()) p.view_box = decode_record(o.at("viewBox"), std::type_identity<ViewBox>{}).value();
    return p;
}

TEST(AircraftBroadcast, SendsWhatThePageKeeps) {
    const bj::value cases = load_cases();
    const std::int64_t now_ms = cases.at("nowMs").to_number<std::int64_t>();
    std::map<std::string, std::vector<FixtureAircraft>> frames;
    for (const auto& [name, runs] : cases.at("frames").as_object()) frames[name] = build_frame(runs.as_array(), now_ms);
    // Keeps the loop below from passing on an empty or cut-down fixture.
    ASSERT_GE(cases.at("cases").as_array().size(), 8u);
    for (const auto& c : cases.at("cases").as_array()) {
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        const auto& frame = frames.at(std::string(c.at("frame").as_string()));
        std::vector<BroadcastItem> items;
        for (const auto& a : frame) {
            // Squawk and emergency text are judged together and reach the selection as a single
            // yes or no.
            items.push_back({a.id, a.time_pos, emergency_kind(a.squawk, a.emergency).has_value(), a.lat, a.lon});
        }
        // No tracking session runs here, so the outcome rests on the frame and the page's
        // preferences.
        const auto got = aircraft_broadcast_order(items, now_ms, prefs_of(c.at("prefs")), TrackedSet{});
        EXPECT_EQ(got, expand(c.at("sent").as_array()));
        // What is sent keeps the order the page gets the whole frame in.
        if (const auto* order = c.as_object().if_contains("order")) {
            const auto whole = expand(order->as_array());
            ASSERT_EQ(whole.size(), frame.size());
            // Walks the whole order once and never goes back, so the sent indexes must appear in
            // it in the same sequence. With a whole order of 0, 2, 1, sending 0, 1 passes, but 1,
            // 2 fails because 2 lies before 1.
            auto at = whole.begin();
            for (std::uint32_t i : got) {
                at = std::find(at, whole.end(), i);
                ASSERT_NE(at, whole.end()) << "sent out of the frame's order at " << i;
            }
        }
    }
}

// A recorded frame's text, cut for the page while it plays: the records the live selection sends,
// each as written, the frame's other members untouched; every record when the page keeps them all.
TEST(AircraftBroadcast, RecordedFrameTextIsCutAsTheLiveFrame) {
    const bj::value cases = load_cases();
    const std::int64_t now_ms = cases.at("nowMs").to_number<std::int64_t>();
    std::map<std::string, std::string> texts;
    for (const auto& [name, runs] : cases.at("frames").as_object()) {
        std::string states;
        for (const auto& a : build_frame(runs.as_array(), now_ms)) {
            if (!states.empty()) states += ',';
            // Written as the frame text writes them, with numbers as no value tree would keep them.
            states += fmt::format(R"({{"id":"{}","callsign":"],\"{{","timePos":{},"lat":{:.2f},"lon":{:.2f},"squawk":{},"emergency":{}}})",
                                  a.id, a.time_pos ? fmt::format("{:.3f}", *a.time_pos) : "null", a.lat, a.lon,
                                  a.squawk.empty() ? "null" : fmt::format("\"{}\"", a.squawk),
                                  a.emergency.empty() ? "null" : fmt::format("\"{}\"", a.emergency));
        }
        // Brackets, a brace and an escaped quote inside the callsign and the note force the cutter
        // to tell strings from structure. Members stand on both sides of the list, so both ends of
        // the text must come through the cut.
        texts[name] = fmt::format(R"({{"time":17, "states":[{}],"note":"[x]"}})", states);
    }
    for (const auto& c : cases.at("cases").as_array()) {
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        const std::string& frame = texts.at(std::string(c.at("frame").as_string()));
        const auto prefs = prefs_of(c.at("prefs"));
        const auto cut = cut_recorded_aircraft_frame(frame, now_ms, prefs);
        // With no preferences, or with a filter active on the page, the function returns nothing:
        // no cut text is made.
        if (!prefs || prefs->filter_active) {
            EXPECT_FALSE(cut);
            continue;
        }
        ASSERT_TRUE(cut);
        const bj::value whole = bj::parse(frame);
        const bj::value got = bj::parse(*cut);
        bj::array want;
        // The expected records are picked from the uncut frame by index, so the comparison covers
        // their content and order as well as their number.
        for (std::uint32_t i : expand(c.at("sent").as_array())) want.push_back(whole.at("states").at(i));
        EXPECT_EQ(got.at("states").as_array(), want);
        EXPECT_EQ(got.at("note"), whole.at("note"));
        EXPECT_EQ(got.at("time"), whole.at("time"));
        EXPECT_NE(cut->find(R"("lat":)"), std::string::npos);
    }
    AircraftBroadcastPrefs prefs;
    // In turn: a root that is not an object, states that are not a list, a record that is not an
    // object, no states at all, and text that breaks off. None of them yields a cut frame.
    for (std::string_view odd : {"[]", R"({"states":{}})", R"({"states":[1]})", R"({"time":1})", R"({"states":[{"id":"a"})"})
        EXPECT_FALSE(cut_recorded_aircraft_frame(odd, now_ms, prefs)) << odd;
}

TEST(AircraftBroadcast, RunningSessionsAndNoPositionTime) {
    constexpr std::int64_t now = 1'700'000'000'000;
    const double now_s = static_cast<double>(now) / 1000.0;
    // 2,000 fresh ahead of a stale one that a tracking session follows (by its lower-cased id),
    // one without a position time and a stale one nobody follows.
    std::vector<std::string> ids;
    std::vector<BroadcastItem> items;
    for (int i = 0; i < 2000; ++i) ids.push_back(fmt::format("f{}", i));
    // These take indexes 2000, 2001 and 2002, behind the fresh ones, so the budget of 2,000 is
    // used up before they are reached.
    ids.insert(ids.end(), {"ABC123", "untimed", "stale"});
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::optional<double> t = now_s - 30;
        // 4,000 s is old enough to be left out unless something else, such as a tracking session,
        // keeps the aircraft in.
        if (ids[i] == "ABC123" || ids[i] == "stale") t = now_s - 4000;
        if (ids[i] == "untimed") t.reset();
        items.push_back({ids[i], t, false, 0, 0});
    }
    AircraftBroadcastPrefs prefs;
    prefs.budget = 2000;
    // The session knows the id as abc123 while the frame has ABC123, so the match must ignore
    // case.
    const auto got = aircraft_broadcast_order(items, now, prefs, TrackedSet::of({"abc123"}));
    // The followed aircraft comes on top of the budget: 2,000 fresh ones plus one. The untimed and
    // the unfollowed stale one are missing.
    ASSERT_EQ(got.size(), 2001u);
    EXPECT_EQ(ids[got.back()], "ABC123");
    // Without a position time an aircraft counts as just seen: past the budget, it is left out.
    prefs.budget = 2001;
    const auto more = aircraft_broadcast_order(items, now, prefs, TrackedSet{});
    // One more place in the budget goes to the untimed aircraft. ABC123 would come before it in
    // the frame but is stale and, with no session now, is passed over.
    ASSERT_EQ(more.size(), 2001u);
    EXPECT_EQ(ids[more.back()], "untimed");
}

// The budget is held between 2,000 and 250,000. A box that is upside down or leaves the globe is
// dropped, and so is an empty selected id, while the rest of the preferences is still applied.
TEST(AircraftBroadcast, PrefsAreClampedAndABadBoxDropped) {
    struct Case {
        std::uint64_t budget;
        std::optional<ViewBox> box;
        std::optional<std::string> selected;
        std::uint64_t applied;
        bool box_kept;
        bool selected_kept;
    };
    // Two longitudes come first, then two latitudes: 5 to 15 and 45 to 55. The next box has its
    // latitudes swapped, and the last one goes past 180 degrees.
    const ViewBox good{5, 15, 45, 55};
    const ViewBox upside_down{5, 15, 55, 45};
    const ViewBox off_globe{5, 200, 45, 55};
    const Case cases[] = {
        {10, good, "abc", 2'000, true, true},
        {3'000, upside_down, "", 3'000, false, false},
        {1'000'000, off_globe, std::nullopt, 250'000, false, false},
        {2'000, std::nullopt, "x", 2'000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        AircraftBroadcast broadcast;
        // Until preferences are set there are none, which the selection treats differently from
        // defaults.
        EXPECT_FALSE(broadcast.prefs().has_value());
        AircraftBroadcastPrefs p;
        p.budget = c.budget;
        p.view_box = c.box;
        p.selected_id = c.selected;
        // The caller gets back the budget in force, which may differ from the one it asked for.
        EXPECT_EQ(set_aircraft_broadcast_prefs(broadcast, p), c.applied);
        const auto got = broadcast.prefs();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->budget, c.applied);
        EXPECT_EQ(got->view_box.has_value(), c.box_kept);
        EXPECT_EQ(got->selected_id.has_value(), c.selected_kept);
    }
}

// The emitter: the page's event holds the selection, each record as the whole frame writes it;
// the recorder, tracking, auto-record and the counts get what they got before.
TEST(AircraftBroadcast, TheEventIsCutTheRestSeesTheWholeFrame) {
    constexpr std::int64_t now = 1'700'000'000'000;
    const double now_s = static_cast<double>(now) / 1000.0;
    // Two separate sets of fakes get the same aircraft, so any difference between the runs comes
    // from the preferences.
    struct Run {
        FakeClock clock{now};
        AircraftRegistry registry{clock};
        testing::FakeApp app;
        testing::FakeHandoff handoff;
    };
    auto fill = [&](Run& r) {
        // An hour's window keeps the aircraft that are 1,800 s old in the frame. With a shorter
        // one they could leave the registry before the selection has to judge them.
        r.registry.set_window_ms(3'600'000);
        r.handoff.tracked = {"old0"};
        for (int i = 0; i < 2'600; ++i) {
            AircraftState s;
            // Indexes 0 to 2399 become new0 to new2399 and 2400 to 2599 become old0 to old199.
            s.id = fmt::format("{}{}", i < 2'400 ? "new" : "old", i < 2'400 ? i : i - 2'400);
            s.time_pos = i < 2'400 ? now_s - 20 : now_s - 1'800;
            s.lat = 50;
            s.lon = 10;
            s.callsign = fmt::format("CS{}", i);
            // The last of the fresh ones, new2399, carries the emergency.
            if (i == 2'399) s.squawk = "7700";
            r.registry.upsert(std::move(s));
        }
    };
    Run whole, cut;
    fill(whole);
    fill(cut);
    AircraftBroadcastPrefs prefs;
    prefs.budget = 2'000;
    // Without preferences the event holds the whole frame, which makes this run the yardstick for
    // the other.
    const FrameCounts whole_counts = emit_aircraft_update(whole.app, whole.registry, whole.handoff, whole.clock);
    const FrameCounts cut_counts = emit_aircraft_update(cut.app, cut.registry, cut.handoff, cut.clock, prefs);
    EXPECT_EQ(cut_counts, whole_counts);
    EXPECT_EQ(cut_counts.frame_size, 2'600u);

    ASSERT_EQ(cut.handoff.recorded.size(), 1u);
    ASSERT_EQ(cut.handoff.recorded[0].states.size(), 2'600u);
    EXPECT_EQ(cut.handoff.snapshots, whole.handoff.snapshots);
    EXPECT_EQ(cut.handoff.auto_records.size(), whole.handoff.auto_records.size());
    ASSERT_EQ(cut.handoff.snapshots.size(), 1u);

    // The selection over the recorder's frame (the emitter's own order) is what the page got.
    std::vector<BroadcastItem> items;
    for (const auto& s : cut.handoff.recorded[0].states) {
        // Missing texts are passed as empty ones, which count as no emergency.
        const bool emergency = emergency_kind(s.squawk.value_or(""), s.emergency.value_or("")).has_value();
        items.push_back({s.id, s.time_pos, emergency, s.lat, s.lon});
    }
    std::vector<std::string> expected;
    // Uses the same tracked id that the fake hand-off reports to the emitter; a different one
    // would change the selection.
    for (std::uint32_t i : aircraft_broadcast_order(items, now, prefs, TrackedSet::of({"old0"}))) {
        expected.emplace_back(items[i].id);
    }
    ASSERT_EQ(whole.app.events.size(), 1u);
    ASSERT_EQ(cut.app.events.size(), 1u);
    EXPECT_EQ(cut.app.events[0].name, "aircraft-update");
    const bj::object& sent = cut.app.events[0].payload.as_object();
    EXPECT_EQ(sent.at("time"), whole.app.events[0].payload.at("time"));
    // Looked up by id because a record's position in the cut list differs from its place in the
    // whole one.
    std::map<std::string, bj::value> whole_by_id;
    for (const auto& s : whole.app.events[0].payload.at("states").as_array()) {
        whole_by_id.emplace(std::string(s.at("id").as_string()), s);
    }
    EXPECT_EQ(whole_by_id.size(), 2'600u);
    std::vector<std::string> got;
    std::size_t fresh = 0;
    for (const auto& s : sent.at("states").as_array()) {
        const std::string id(s.at("id").as_string());
        got.push_back(id);
        if (id.starts_with("new")) ++fresh;
        EXPECT_EQ(s, whole_by_id.at(id)) << id;
    }
    EXPECT_EQ(got, expected);
    // The budget of fresh ones, the emergency among them or beside them, and the tracked one.
    EXPECT_GE(fresh, 2'000u);
    EXPECT_LE(fresh, 2'001u);
    EXPECT_NE(std::find(got.begin(), got.end(), "new2399"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "old0"), got.end());
    // Apart from the fresh ones there is just old0: the other 199 old aircraft are neither tracked
    // nor recent enough.
    EXPECT_EQ(got.size(), fresh + 1);
}

}  // namespace
}  // namespace vx::aircraft
