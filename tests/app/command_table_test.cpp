/*
 * Checks the command table against a hand-written copy of the page's interface, then sends calls
 * through a dispatch harness to pin argument decoding and error texts. Table entries are turned
 * into strings by signature() and compared by name, while calls go in as JSON and come back as an
 * ok flag and a text. The last two tests leave the commands aside and cut recorded aircraft frames
 * through the domain hooks. Both of them change the shared aircraft broadcast preferences, so they
 * save these first and put them back afterwards.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "aircraft/aircraft_broadcast.hpp"
#include "aircraft/aircraft_fakes.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "app/command_table.hpp"
#include "base/view_box.hpp"
#include "core/domain_signals.hpp"
#include "core/commands.hpp"
#include "support/dispatch_harness.hpp"

namespace vx::app {
using namespace core;
namespace {

namespace bj = boost::json;
using testing::DispatchHarness;

// The words returned here form the second field of the kInterface strings, so a change of spelling
// has to be made in both places.
std::string mode_name(RunMode m) {
    switch (m) {
        case RunMode::sync: return "sync";
        case RunMode::async: return "async";
        case RunMode::blocking: return "blocking";
    }
    // Reached for a value outside the three cases. No string in kInterface holds "?", so such an
    // entry fails the comparison and is visible in its output.
    return "?";
}

// "subsystem mode key:kind ...", the way the page sees each command.
std::string signature(const CommandEntry& e) {
    std::string s = std::to_string(e.subsystem) + " " + mode_name(e.mode);
    // keys[i] and kinds[i] describe the same argument. Their order counts, because the result is
    // compared as plain text: set_domain_enabled gives "1 sync domain:text enabled:boolean", and
    // declaring enabled first would fail. A command without arguments ends after its mode.
    for (std::size_t i = 0; i < e.keys.size(); ++i) s += " " + e.keys[i] + ":" + e.kinds[i];
    return s;
}

// The page's whole command interface; a wrong key, kind or run mode here breaks a call.
const std::map<std::string, std::string> kInterface = {
    {"get_status", "1 sync"},
    {"get_domain_enabled", "1 sync"},
    {"set_domain_enabled", "1 sync domain:text enabled:boolean"},
    {"set_lastseen_window", "1 sync domain:text seconds:integer"},
    {"open_external_url", "1 sync url:text"},
    {"write_export_file", "1 blocking path:text content:text binary:boolean"},
    {"close_splashscreen", "1 sync"},
    {"is_window_fullscreen", "1 sync"},
    {"set_window_fullscreen", "1 sync on:boolean"},
    {"notify", "1 sync title:text body:text"},
    {"migration_notice", "1 sync"},
    {"get_api_keys_store", "1 sync"},
    {"save_api_keys_store", "1 sync store:ApiKeyStore"},
    {"set_aircraft_broadcast_prefs", "3 sync budget:size layerOn:boolean filterActive:boolean trackedIds:text list? selectedId:text? viewBox:ViewBox?"},
    {"set_ship_broadcast_prefs", "4 sync budget:size filterActive:boolean selectedMmsi:integer? viewBox:ViewBox?"},
    {"get_ship_photo", "4 async imo:integer? mmsi:integer? name:text? typeCat:text?"},
    {"promote_cache_to_seed", "4 sync"},
    {"get_satellites_snapshot", "5 sync"},
    {"get_satellite_info", "5 async norad:text"},
    {"get_weather", "6 async lat:number lon:number"},
    {"get_weather_grid", "6 async req:GridRequest"},
    {"get_earthquakes", "6 async"},
    {"get_nhc_storms", "6 async"},
    {"get_gdacs_events", "6 async"},
    {"get_aurora_forecast", "6 async"},
    {"get_radiosondes", "6 async"},
    {"get_firms_fires", "6 async mapKey:text source:text? dayRange:unsigned32?"},
    {"get_weather_secret", "6 sync name:text"},
    {"set_weather_secret", "6 sync name:text value:text"},
    {"connectivity_status", "7 sync"},
    {"connectivity_recheck", "7 async"},
    {"check_for_update", "7 async"},
    {"announcements_current", "7 async"},
    {"community_submit", "7 async videoId:text name:text lat:number lon:number tags:text list?"},
    {"community_remove", "7 async videoId:text"},
    {"community_report", "7 async videoId:text reason:text?"},
    {"community_list", "7 async"},
    {"get_remote_catalog", "8 async"},
    {"get_road_cameras", "8 async"},
    {"fetch_gateway_frame", "8 async url:text"},
    {"fetch_netraveldata_cctv", "8 async user:text pass:text"},
    {"fetch_utic_cctv", "8 async key:text"},
    {"fetch_vegvesen_cctv", "8 async user:text pass:text"},
    {"list_transit_data", "9 sync"},
    {"delete_transit_data", "9 sync agencyId:text"},
    {"get_transit_ttl_days", "9 sync"},
    {"set_transit_ttl_days", "9 sync days:unsigned"},
    {"read_transit_geometry", "9 sync agencyId:text"},
    {"set_transit_agency_key", "9 sync agencyId:text key:text"},
    {"get_transit_agency_keys", "9 sync"},
    {"download_transit_static", "9 async agencyId:text"},
    {"get_aircraft_photo", "10 async icao24:text acType:text?"},
    {"get_aircraft_route", "10 async callsign:text"},
    {"set_premium_bbox", "10 sync west:number south:number east:number north:number"},
    {"start_recording_session", "11 sync scene:any name:text? auto:boolean"},
    {"stop_recording_session", "11 sync"},
    {"get_active_recording_session", "11 sync"},
    {"list_recording_sessions", "11 sync"},
    {"rename_recording_session", "11 sync id:text name:text"},
    {"delete_recording_session", "11 sync id:text"},
    {"delete_all_recording_sessions", "11 sync"},
    {"convert_recording_session", "11 blocking id:text"},
    {"list_recordings", "11 sync"},
    {"delete_tracked_recording", "11 sync id:text"},
    {"get_recording_status", "11 sync"},
    {"set_recording_retention", "11 sync minutes:integer"},
    {"set_recording_enabled", "11 sync enabled:boolean"},
    {"set_recording_folder", "11 sync path:text"},
    {"ensure_sessions_dir", "11 sync"},
    {"open_sessions_folder", "11 sync"},
    {"record_camera_event", "11 sync lng:number lat:number zoom:number bearing:number pitch:number"},
    {"get_sleep_during_recording", "11 sync"},
    {"set_keep_awake", "11 sync enabled:boolean"},
    {"set_auto_record_emergencies", "11 sync enabled:boolean"},
    {"start_object_tracking", "11 blocking objectType:text objectId:text objectLabel:text durationSec:integer?"},
    {"stop_object_tracking", "11 blocking sessionId:text"},
    {"list_object_trackings", "11 sync"},
    {"peek_kvex", "11 blocking path:text"},
    {"open_kvex", "12 blocking path:text"},
    {"load_recording", "12 blocking path:text"},
    {"load_recording_session", "12 blocking id:text"},
    {"take_pending_kvex", "12 sync"},
    {"playback_frame_times", "12 blocking kinds:text list?"},
    {"playback_frame_at", "12 blocking ts:integer satKey:unsigned? wantSat:boolean?"},
    {"playback_camera_track", "12 blocking"},
    {"unload_recording", "12 blocking"},
};

// Commands whose bodies are not built yet. A domain that lands its bodies removes its names here.
const std::set<std::string> kNotAvailable = {
    "promote_cache_to_seed",
};

TEST(CommandTable, HoldsThePagesWholeInterface) {
    const CommandRegistry reg = build_command_table();
    // Keyed by name, so the order of registration does not matter and the map comparison below
    // catches a command missing on either side as well as a changed signature.
    std::map<std::string, std::string> got;
    std::map<RunMode, int> modes;
    for (const auto& e : reg.entries()) {
        // emplace keeps the first entry and returns false for a repeated name; without this check
        // a duplicate would disappear into the map.
        EXPECT_TRUE(got.emplace(e.name, signature(e)).second) << "registered twice: " << e.name;
        // "notify" sits exactly on the lower bound with 6 characters, and
        // "delete_all_recording_sessions", with 29, is one short of the upper bound.
        EXPECT_GE(e.name.size(), 6u) << e.name;
        EXPECT_LE(e.name.size(), 30u) << e.name;
        EXPECT_EQ(e.keys.size(), e.kinds.size()) << e.name;
        ++modes[e.mode];
    }
    // Counts the entries and not the map, so a duplicate shows here too. The mode counts below add
    // up to it: 48 + 26 + 12 = 86. A new command therefore needs a line in kInterface, a new total
    // and one new mode count.
    EXPECT_EQ(reg.entries().size(), 86u);
    EXPECT_EQ(got, kInterface);
    EXPECT_EQ(modes[RunMode::sync], 48);
    EXPECT_EQ(modes[RunMode::async], 26);
    EXPECT_EQ(modes[RunMode::blocking], 12);
}

// The smallest payload that decodes for a command: each required key with a value of its kind.
bj::object valid_payload(const CommandEntry& e) {
    bj::object o;
    for (std::size_t i = 0; i < e.keys.size(); ++i) {
        const std::string& k = e.kinds[i];
        // Optional kinds end in "?" and may be left out. The test has to come before the
        // comparisons below, because "text?" equals none of them and would be given the number 0.
        if (k.ends_with("?")) continue;
        bj::value v;
        // Kinds not named in this chain, such as integer, number or size, reach the last branch
        // and get 0. A structured kind needs a branch of its own, as GridRequest has with its
        // required variables field.
        if (k == "text") v = "x";
        else if (k == "boolean") v = false;
        else if (k == "text list") v = bj::array{};
        else if (k == "any") v = nullptr;
        else if (k == "GridRequest") v = bj::object{{"variables", bj::array{}}};
        else v = 0;
        o[e.keys[i]] = v;
    }
    return o;
}

// Works in two steps: the availability flags must match kNotAvailable, then each unavailable
// command must decode its arguments before it refuses. The text tells the two apart, since a
// payload that failed to decode would be answered with "invalid args".
TEST(CommandTable, CommandsNotBuiltYetDecodeThenSaySo) {
    const CommandRegistry reg = build_command_table();
    std::set<std::string> unavailable;
    for (const auto& e : reg.entries()) {
        if (!e.available) unavailable.insert(e.name);
    }
    // Set equality works in both directions: a command that has its body but is still listed fails
    // here, and so does an unavailable one that is not listed.
    EXPECT_EQ(unavailable, kNotAvailable);

    DispatchHarness h(build_command_table());
    for (const auto& e : reg.entries()) {
        // Leaves out the commands that have a body, so none of them runs with placeholder
        // arguments.
        if (e.available) continue;
        SCOPED_TRACE(e.name);
        auto r = h.call(e.name, shell::Payload{bj::value(valid_payload(e))});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, e.name + " is not available in this build");
    }
}

// Having nothing to report is a success whose text is the JSON word null, not an error, so the
// page can tell it from a failed call.
TEST(CommandTable, NoMigrationNoticeWhenNoMigrationRan) {
    DispatchHarness h(build_command_table());
    auto r = h.call("migration_notice", shell::Payload{bj::object{}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
}

// Uses real table entries, so it covers the decoding rules together with the keys declared for
// these commands. The first group pins rejections word for word; the second holds payloads that
// must get past decoding, whatever the command then answers.
TEST(CommandTable, ArgumentRulesHoldOnRealCommands) {
    DispatchHarness h(build_command_table());
    struct Case {
        const char* command;
        const char* payload;
        const char* error;  // the exact rejection
    };
    // An optional key may be absent, but a value that is present must still fit, as acType 5 and
    // the incomplete viewBox show. For days, -1 is an "invalid value" because it is an integer
    // outside the unsigned range, while 1.5 for seconds is an "invalid type". When domain and
    // enabled are both absent the error names domain, which is declared first, and the unknown key
    // extra is not mentioned.
    const Case rejected[] = {
        {"open_external_url", "{}",
         "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
        {"set_domain_enabled", R"({"extra":1})",
         "invalid args `domain` for command `set_domain_enabled`: command set_domain_enabled missing required key "
         "domain"},
        {"get_aircraft_photo", R"({"icao24":"abc123","acType":5})",
         "invalid args `acType` for command `get_aircraft_photo`: invalid type: integer `5`, expected a string"},
        {"set_lastseen_window", R"({"domain":"ships","seconds":1.5})",
         "invalid args `seconds` for command `set_lastseen_window`: invalid type: floating point `1.5`, expected "
         "i64"},
        {"set_transit_ttl_days", R"({"days":-1})",
         "invalid args `days` for command `set_transit_ttl_days`: invalid value: integer `-1`, expected u64"},
        {"start_recording_session", R"({"name":"x","auto":false})",
         "invalid args `scene` for command `start_recording_session`: command start_recording_session missing "
         "required key scene"},
        {"set_ship_broadcast_prefs", R"({"budget":2000,"filterActive":false,"viewBox":{"minLon":1}})",
         "invalid args `viewBox` for command `set_ship_broadcast_prefs`: missing field `maxLon`"},
        {"get_weather_grid", R"({"req":{"model":"gfs"}})",
         "invalid args `req` for command `get_weather_grid`: missing field `variables`"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        auto r = h.call_json(c.command, c.payload);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, c.error);
    }

    // Payloads that must pass decoding; those in one group must be treated alike.
    struct Accepted {
        const char* command;
        std::vector<const char*> payloads;
    };
    // scene is required but of kind any, so a JSON null counts as a value and passes, while the
    // group above shows that leaving the key out does not. For optional keys null and absence must
    // mean the same, which is why acType and viewBox appear both ways within one group.
    const Accepted accepted[] = {
        {"get_aircraft_photo", {R"({"icao24":"abc123"})", R"({"icao24":"abc123","acType":null})"}},
        {"start_recording_session", {R"({"scene":null,"auto":false})"}},
        {"start_recording_session", {R"({"scene":{"layers":{"aircraft":true}},"auto":true,"name":null})"}},
        {"set_ship_broadcast_prefs",
         {R"({"budget":2000,"filterActive":true})", R"({"budget":2000,"filterActive":true,"viewBox":null})"}},
    };
    for (const auto& group : accepted) {
        // Holds the answer to the group's first payload, against which the later ones are
        // compared. A group with one payload compares with itself, so it tests decoding alone.
        std::optional<std::string> first;
        for (const char* payload : group.payloads) {
            SCOPED_TRACE(std::string(group.command) + " " + payload);
            auto r = h.call_json(group.command, payload);
            // ok is not checked, because a command can decode its arguments and still fail in its
            // body.
            EXPECT_FALSE(r.text.starts_with("invalid args")) << r.text;
            if (!first) first = r.text;
            EXPECT_EQ(r.text, *first);
        }
    }
}

// While a recording plays the page keeps its live aircraft preferences in the backend: a live
// chip that is off (or a view box) must not thin the recording's frames.
TEST(DomainHooks, PlaybackCutsAircraftAsForALayerThatIsOn) {
    auto& broadcast = aircraft::aircraft_broadcast();
    const auto before = broadcast.prefs();
    aircraft::AircraftBroadcastPrefs live;
    live.layer_on = false;
    // The three aircraft below are at latitude 50, longitude 5, outside this one-degree box, so a
    // cut that filtered by it would return none of them.
    live.view_box = ViewBox{0, 1, 0, 1};
    broadcast.set(live);
    // timePos is in seconds and the hook's time in milliseconds: 100'000 is second 100, which
    // makes the positions 1, 2 and 3 seconds old.
    const std::string frame = R"({"time":1,"states":[{"id":"a","timePos":99,"lat":50,"lon":5},{"id":"b","timePos":98,"lat":50,"lon":5},{"id":"c","timePos":97,"lat":50,"lon":5}]})";
    const auto cut = core::domain_hooks().cut_aircraft_frame_for_page(frame, 100'000);
    // Restored before the ASSERT, which leaves the test at once when it fails.
    broadcast.set(before);
    ASSERT_TRUE(cut);
    EXPECT_EQ(bj::parse(*cut).at("states").as_array().size(), 3u);
}

// Over the budget, a recorded frame played back at its own time keeps the aircraft the live event
// of the same frame sent, for the view the page pushed: the view box's first, then the rest, in
// the same order. The recorder is given the whole frame in the registry's order.
TEST(DomainHooks, PlaybackKeepsTheAircraftTheLiveFrameSentForTheView) {
    constexpr std::int64_t now = 1'700'000'000'000;
    const double now_s = static_cast<double>(now) / 1000.0;
    struct Case {
        const char* name;
        std::optional<ViewBox> box;
    };
    // The edges are given as west, east, south, north. In the second box west is 150 and east is
    // -150, so it runs from 150 up to 180 and on from -180 to -150. Without a box the checks on
    // what lies inside are skipped and the comparison of the two lists remains.
    const Case cases[] = {
        {"a box over part of the world", ViewBox{0, 60, -90, 90}},
        {"a box across the antimeridian", ViewBox{150, -150, -60, 20}},
        {"no box", std::nullopt},
    };
    auto& broadcast = aircraft::aircraft_broadcast();
    const auto before = broadcast.prefs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clock, registry and fakes are new for each case, so the single emit leaves exactly one
        // event and one recorded frame to look at.
        FakeClock clock{now};
        aircraft::AircraftRegistry registry{clock};
        aircraft::testing::FakeApp app;
        aircraft::testing::FakeHandoff handoff;
        // 3,000 aircraft are more than the 2,000 the page keeps, so the cut has to leave some out.
        for (int i = 0; i < 3'000; ++i) {
            aircraft::AircraftState s;
            s.id = fmt::format("{:06x}", 0xa00000 + i);
            // Ages run from 5 to 54 seconds, with 60 aircraft sharing each age, so the live and
            // the playback cut must also settle ties in the same way.
            s.time_pos = now_s - 5 - (i % 50);
            s.lon = -179.5 + (i * 53 % 359);
            s.lat = -60.0 + (i * 37 % 120);
            s.callsign = fmt::format("CS{}", i);
            registry.upsert(std::move(s));
        }
        aircraft::AircraftBroadcastPrefs prefs;
        prefs.view_box = c.box;
        // One call feeds both sides of the comparison: app receives the cut event for the page,
        // and handoff the uncut frame for the recorder.
        aircraft::emit_aircraft_update(app, registry, handoff, clock, prefs);
        ASSERT_EQ(app.events.size(), 1u);
        ASSERT_EQ(handoff.recorded.size(), 1u);
        ASSERT_EQ(handoff.recorded[0].states.size(), 3'000u);

        // Returns a vector and not a set, because the order of the aircraft is part of what is
        // compared.
        auto ids = [](const bj::value& frame) {
            std::vector<std::string> out;
            for (const auto& s : frame.at("states").as_array()) out.emplace_back(s.at("id").as_string());
            return out;
        };
        const auto live = ids(app.events[0].payload);
        // The page keeps 2,000 of them (and the one with the newest position it measures the lag on).
        ASSERT_LE(live.size(), 2'001u);
        if (c.box) {
            std::size_t inside = 0;
            for (const auto& s : handoff.recorded[0].states) inside += in_view_box(*c.box, s.lat, s.lon) ? 1 : 0;
            // Makes sure the check below has something to test. The first box spans 60 of the 359
            // longitudes in use, so it holds about 500 aircraft, which also fits well within the
            // budget.
            ASSERT_GT(inside, 100u);
            const std::set<std::string> sent(live.begin(), live.end());
            for (const auto& s : handoff.recorded[0].states) {
                if (in_view_box(*c.box, s.lat, s.lon)) {
                    EXPECT_TRUE(sent.contains(s.id)) << s.id;
                }
            }
        }

        // As the page pushes them while the recording plays: the same view.
        broadcast.set(prefs);
        const std::string recorded = bj::serialize(bj::value_from(handoff.recorded[0]));
        // Passing the time of the live emit gives each aircraft the same age in both cuts.
        const auto cut = core::domain_hooks().cut_aircraft_frame_for_page(recorded, now);
        ASSERT_TRUE(cut);
        EXPECT_EQ(ids(bj::parse(*cut)), live);
    }
    broadcast.set(before);
}

}  // namespace
}  // namespace vx::app
