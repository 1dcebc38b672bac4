/*
 * Runs the ADS-B polling step against fakes for HTTP, time, logging and hand-off, and checks the
 * wait it asks for, its requests, the page events, the status and the log. The first tests look at
 * the feed list and a single fetch; the rest run whole steps through one fixture. A test scripts
 * answers by URL, sets the domain switch in the shared state, steps and reads the fakes. With the
 * domain on, a step polls 60 feeds and publishes the merged result; with it off, it asks for the
 * emergency lists alone. Failure count, registry and status carry over between steps, so call
 * order matters.
 */
#include "aircraft/adsb_tick.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::FakeHandoff;
using testing::FakeHttp;
using testing::FakeSleeper;
using testing::LogCapture;
using testing::run_sync;

constexpr std::int64_t kNow = 1'700'000'000'000;
// One base ends in a slash and the other does not; the URLs expected below have a single slash
// after the host in both cases.
const AdsbEndpoints kEndpoints{"https://a.test/", "https://b.test"};

// Builds a feed body from pairs of hex id and extra members. The extra text is pasted in raw after
// "seen":1, so it must be empty or begin with a comma: {"aaa002", ",\"squawk\":\"7700\""} gives
// {"hex":"aaa002","lat":10,"lon":20,"seen":1,"squawk":"7700"}. Nothing is escaped.
std::string answer_with(std::initializer_list<std::pair<const char*, const char*>> aircraft) {
    std::string body = R"({"ac":[)";
    bool first = true;
    for (auto [hex, extra] : aircraft) {
        body += fmt::format(R"({}{{"hex":"{}","lat":10,"lon":20,"seen":1{}}})", first ? "" : ",", hex, extra);
        first = false;
    }
    return body + "]}";
}

// Member order matters: the clock comes before the sleeper and registry built on it, and all the
// fakes come before the tick that is handed them. The state starts with the aircraft domain off,
// so a test that wants a full cycle must switch it on first.
struct Tick {
    FakeClock clock{kNow};
    FakeHttp http;
    FakeSleeper sleeper{clock};
    AircraftRegistry registry{clock};
    FakeHandoff handoff;
    FakeApp app;
    AircraftBroadcast broadcast;  // nothing pushed: every aircraft goes out
    core::AppStatePtr state = std::make_shared<core::AppState>();
    // The null takes the place of the wake signal, which is not needed because the tests call
    // step() directly instead of running the loop.
    AdsbTick tick{app, state, kEndpoints, AdsbTickDeps{http, sleeper, clock, registry, handoff, nullptr, &broadcast}};
    LogCapture log;

    // Runs one step to its end and returns the wait it asks for before the next one. That wait is
    // not slept here.
    std::chrono::milliseconds step() { return run_sync(tick.step()); }
};

TEST(AdsbFeeds, ListAndCoordinates) {
    // Whole degrees lose their decimal point and fractions keep their short form, because this
    // text goes straight into the feed URLs.
    const std::pair<double, const char*> coords[] = {
        {40.6, "40.6"}, {-0.45, "-0.45"}, {50.0, "50"}, {140.0, "140"}, {-118.0, "-118"}, {1.35, "1.35"}, {0.0, "0"},
    };
    for (auto [d, text] : coords) EXPECT_EQ(format_coordinate(d), text);

    auto feeds = adsb_feed_list(kEndpoints);
    // The positions are pinned as well as the total: aggregator-a hubs start at 0 and aggregator-b
    // hubs at 33, so a hub added to the first list shifts the later indexes here.
    ASSERT_EQ(feeds.size(), 60u);
    EXPECT_EQ(feeds[0].label, "aggregator-a:NYC");
    EXPECT_EQ(feeds[0].url, "https://a.test/v2/lat/40.6/lon/-73.8/dist/250");
    // A whole-degree latitude inside a real URL: 50, not 50.0. The entry at 11 does the same for a
    // longitude.
    EXPECT_EQ(feeds[6].url, "https://a.test/v2/lat/50/lon/8.5/dist/250");
    EXPECT_EQ(feeds[11].url, "https://a.test/v2/lat/35.6/lon/140/dist/250");
    EXPECT_EQ(feeds[33].label, "aggregator-b:NYC");
    EXPECT_EQ(feeds[33].url, "https://b.test/api/v3/lat/40.6/lon/-73.8/dist/250");
    EXPECT_EQ(feeds[52].label, "aggregator-b:MEX");
    EXPECT_EQ(feeds[52].url, "https://b.test/api/v3/lat/19.4/lon/-99.1/dist/250");
    EXPECT_EQ(feeds[56].url, "https://b.test/api/v2/mil");
    EXPECT_EQ(feeds[59].label, "aggregator-a:sq7500");
    EXPECT_EQ(emergency_feed_urls(kEndpoints),
              (std::vector<std::string>{"https://a.test/v2/sqk/7700", "https://a.test/v2/sqk/7600",
                                        "https://a.test/v2/sqk/7500"}));
}

// A 429 is tried once more after a wait; the other failures in the table end the fetch at the
// first request.
TEST(AdsbFetch, StatusHandlingAndTheOneRetry) {
    struct Case {
        std::vector<Result<HttpReply>> replies;
        const char* error;  // nullptr: success
        std::size_t requests;
        std::size_t waits;
    };
    // A second 429 is final and is reported as such. 599 has no reason phrase, so its error is the
    // bare code. A value of the wrong type fails the whole answer and names its path, here
    // ac[0].gs. A 204 whose body has no "ac" member still counts as success.
    const Case cases[] = {
        {{HttpReply{429, ""}, HttpReply{200, answer_with({{"abc", ""}})}}, nullptr, 2, 1},
        {{HttpReply{429, ""}, HttpReply{429, ""}}, "HTTP 429 Too Many Requests", 2, 1},
        {{HttpReply{404, ""}}, "HTTP 404 Not Found", 1, 0},
        {{HttpReply{503, ""}}, "HTTP 503 Service Unavailable", 1, 0},
        {{HttpReply{599, ""}}, "HTTP 599", 1, 0},
        {{err("connection refused")}, "connection refused", 1, 0},
        {{HttpReply{200, R"({"ac":[{"hex":"a","gs":"x"}]})"}}, "ac[0].gs: invalid type", 1, 0},
        {{HttpReply{204, "{}"}}, nullptr, 1, 0},
    };
    for (const auto& c : cases) {
        FakeClock clock(kNow);
        FakeHttp http;
        FakeSleeper sleeper(clock);
        // Replies queue up under one URL and are used in order, so the second one answers the
        // retry.
        for (const auto& r : c.replies) http.answers["u"].push_back(r);
        auto r = run_sync(fetch_adsb_feed(AdsbFetch{http, sleeper, clock}, "u"));
        SCOPED_TRACE(c.error ? c.error : "success");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            // The expected text may stand anywhere in the error, so the fetch is free to add
            // context around it.
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
        }
        EXPECT_EQ(http.requests.size(), c.requests);
        EXPECT_EQ(sleeper.waits.size(), c.waits);
        // A case with a wait is a 429 case, and the pause before its retry is 700 ms.
        if (c.waits) {
            EXPECT_EQ(sleeper.waits[0], 700ms);
        }
        EXPECT_EQ(http.user_agents.front(), "vantorix/0.1 (brelkin)");
    }
}

// The second aircraft has an empty hex and is dropped, while the good one beside it survives. The
// loss is told in one line per answer, and the query string is left out of the URL in that line.
TEST(AdsbFetch, HostileAnswerIsLoggedOnce) {
    FakeClock clock(kNow);
    FakeHttp http;
    FakeSleeper sleeper(clock);
    LogCapture log;
    http.answer("https://a.test/v2/mil?x=1", 200, answer_with({{"ok1", ""}, {"", ""}}));
    auto r = run_sync(fetch_adsb_feed(AdsbFetch{http, sleeper, clock}, "https://a.test/v2/mil?x=1"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 1u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix, so what follows the counts in the line is left
    // open.
    EXPECT_EQ(lines[0].rfind("[adsb] https://a.test/v2/mil: kept 1 of 2 aircraft", 0), 0u) << lines[0];
}

// Four records arrive for three aircraft, because aaa002 is in both the hub answer and the 7700
// list. Hence raw 4 but merged 3, with three of the raw ones from aggregator-a and one from
// aggregator-b.
TEST(AdsbTick, FullCycleMergesPublishesAndCounts) {
    Tick t;
    t.state->aircraft_enabled = true;
    t.http.answer("https://a.test/v2/lat/40.6/lon/-73.8/dist/250", 200, answer_with({{"aaa001", ""}, {"aaa002", ""}}));
    t.http.answer("https://a.test/v2/sqk/7700", 200, answer_with({{"aaa002", R"(,"squawk":"7700")"}}));
    t.http.answer("https://b.test/api/v2/mil", 200, answer_with({{"bbb001", ""}}));
    // Requests take different numbers of steps so that they overlap and complete out of order.
    t.http.delay_steps = [](const std::string& url) { return 1 + static_cast<int>(url.size() % 5); };

    EXPECT_EQ(t.step(), 15s);
    EXPECT_EQ(t.http.requests.size(), 60u);
    // Each aggregator has its own limit on parallel requests, 4 and 2. The check is for equality,
    // so it also fails if the limit is never reached.
    EXPECT_EQ(t.http.max_in_flight_by_prefix["https://a.test"], 4u);
    EXPECT_EQ(t.http.max_in_flight_by_prefix["https://b.test"], 2u);
    EXPECT_EQ(t.registry.size(), 3u);
    // The hub's record of this aircraft has no squawk and the 7700 list's has one; the merged
    // aircraft must carry it whichever answer came in first.
    EXPECT_EQ(t.registry.find("aaa002")->squawk, "7700");
    ASSERT_EQ(t.app.events.size(), 1u);
    EXPECT_EQ(t.app.events[0].payload.at("states").as_array().size(), 3u);
    const auto status = t.state->aircraft_status.get();
    EXPECT_EQ(status.count, 3u);
    EXPECT_EQ(status.live_count, 3u);
    EXPECT_TRUE(status.ok) << "aircraft flow: the status dot is live";
    // No retry took place, so the fake clock has not moved since the start.
    EXPECT_EQ(status.last_fetch_at, kNow);
    EXPECT_EQ(t.log.matching("[adsb] tick: aggregator-a=3 aggregator-b=1 (raw 4, +3 new, merged total 3)").size(), 1u);
    // The auto-record hand-off gets the one aircraft with an emergency squawk, not all three.
    EXPECT_EQ(t.handoff.auto_records.back().size(), 1u);
}

// The first cycle after a switch-on sends one early frame once its first round of answers (one
// per request in flight, 4 + 2) is merged; its own frame at the end, and every later cycle's
// single frame, are unchanged.
TEST(AdsbTick, AnEarlyFrameOncePerSwitchOn) {
    Tick t;
    t.http.answer("https://a.test/v2/lat/40.6/lon/-73.8/dist/250", 200, answer_with({{"aaa001", ""}, {"aaa002", ""}}));
    t.http.answer("https://b.test/api/v3/lat/40.6/lon/-73.8/dist/250", 200, answer_with({{"bbb001", ""}}));
    t.http.answer("https://b.test/api/v2/mil", 200, answer_with({{"bbb002", ""}}));
    // Sorts the ids of one event, so the checks do not depend on the order of the frame. A missing
    // event makes at() throw.
    const auto ids = [&](std::size_t event) {
        std::vector<std::string> out;
        for (const auto& s : t.app.events.at(event).payload.at("states").as_array()) out.emplace_back(s.at("id").as_string());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The counter is what earns the early frame, not the flag: the full-cycle test above sets the
    // flag alone and gets a single event.
    const auto switch_on = [&] {
        t.state->aircraft_enabled = true;
        ++t.state->aircraft_switch_ons;  // as set_domain_enabled does
    };

    switch_on();
    EXPECT_EQ(t.step(), 15s);
    ASSERT_EQ(t.app.events.size(), 2u);
    // The first round holds the first hub of each aggregator; the military list comes later.
    EXPECT_EQ(ids(0), (std::vector<std::string>{"aaa001", "aaa002", "bbb001"}));
    EXPECT_EQ(ids(1), (std::vector<std::string>{"aaa001", "aaa002", "bbb001", "bbb002"}));
    // Six answers are the 4 + 2 requests of the first round; the three aircraft are two from the
    // first aggregator-a hub and one from the first aggregator-b hub.
    EXPECT_EQ(t.log.matching("[adsb] early frame of the switch-on: 3 aircraft after 6 answers").size(), 1u);
    // All four count as new, although three of them were already sent in the early frame: the
    // count covers the whole cycle.
    EXPECT_EQ(t.log.matching("[adsb] tick: aggregator-a=2 aggregator-b=2 (raw 4, +4 new, merged total 4)").size(), 1u);
    EXPECT_EQ(t.handoff.recorded.size(), 2u) << "the recorder keeps both frames";
    EXPECT_EQ(t.state->aircraft_status.get().count, 4u);

    // The next cycles publish once, at their end.
    EXPECT_EQ(t.step(), 15s);
    EXPECT_EQ(t.step(), 15s);
    // Two events from the first cycle plus one from each of the two that followed.
    EXPECT_EQ(t.app.events.size(), 4u);
    EXPECT_EQ(t.log.matching("[adsb] early frame").size(), 1u);

    // Off (a sweep), then on again: one early frame for the new switch-on.
    t.state->aircraft_enabled = false;
    // Empties the registry by hand, so the new switch-on starts with no aircraft left from the
    // earlier cycles.
    t.registry.clear({});
    EXPECT_EQ(t.step(), 30s);
    switch_on();
    t.step();
    // Four so far, one from the emergency sweep while off, then an early and a final frame.
    EXPECT_EQ(t.app.events.size(), 4u + 1u + 2u);
    EXPECT_EQ(t.log.matching("[adsb] early frame").size(), 2u);
}

TEST(AdsbTick, TheEarlyFrameWaitsForAircraftAndForTheDomain) {
    // Nothing merged in the first round: the first answer with aircraft brings the early frame.
    {
        Tick t;
        t.state->aircraft_enabled = true;
        ++t.state->aircraft_switch_ons;
        // This hub is not among the first six answers, so the early frame has to wait past the
        // first round. The log check leaves the number of answers open.
        t.http.answer("https://a.test/v2/lat/51.5/lon/-0.45/dist/250", 200, answer_with({{"aaa001", ""}}));
        t.step();
        ASSERT_EQ(t.app.events.size(), 2u);
        EXPECT_EQ(t.app.events[0].payload.at("states").as_array().size(), 1u);
        EXPECT_EQ(t.log.matching("[adsb] early frame of the switch-on: 1 aircraft after ").size(), 1u);
    }
    // No aircraft in the whole cycle: only the cycle's own frame.
    {
        Tick t;
        t.state->aircraft_enabled = true;
        ++t.state->aircraft_switch_ons;
        t.step();
        // An answered but empty cycle still publishes, since having no aircraft is not a failure.
        EXPECT_EQ(t.app.events.size(), 1u);
        EXPECT_TRUE(t.log.matching("[adsb] early frame").empty());
    }
    // Switched off during the first round: no early frame, and the cycle publishes nothing.
    {
        Tick t;
        t.state->aircraft_enabled = true;
        ++t.state->aircraft_switch_ons;
        // There must be an aircraft to send, otherwise the missing early frame would prove nothing
        // about the switch.
        t.http.answer("https://a.test/v2/lat/40.6/lon/-73.8/dist/250", 200, answer_with({{"aaa001", ""}}));
        t.http.fallback = [&t](const std::string& url) {
            // Flips the switch from inside a request, which puts the change in the middle of the
            // running cycle.
            if (url.find("33.6/lon/-84.4") != std::string::npos) t.state->aircraft_enabled = false;
            return Result<HttpReply>(HttpReply{200, R"({"ac":[]})"});
        };
        t.step();
        EXPECT_TRUE(t.app.events.empty());
        EXPECT_TRUE(t.log.matching("[adsb] early frame").empty());
    }
}

TEST(AdsbTick, TheEventFollowsThePagesBroadcastPrefsTheCountsDoNot) {
    Tick t;
    t.state->aircraft_enabled = true;
    AircraftBroadcastPrefs prefs;
    prefs.layer_on = false;  // the page keeps the emergencies only
    // The tick holds the address of this object, so preferences set after its construction still
    // reach the next step.
    set_aircraft_broadcast_prefs(t.broadcast, prefs);
    t.http.answer("https://a.test/v2/lat/40.6/lon/-73.8/dist/250", 200, answer_with({{"aaa001", ""}, {"aaa002", ""}}));
    t.http.answer("https://a.test/v2/sqk/7700", 200, answer_with({{"aaa002", R"(,"squawk":"7700")"}}));
    t.http.answer("https://b.test/api/v2/mil", 200, answer_with({{"bbb001", ""}}));

    EXPECT_EQ(t.step(), 15s);
    ASSERT_EQ(t.app.events.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& s : t.app.events[0].payload.at("states").as_array()) ids.emplace_back(s.at("id").as_string());
    // The emergency, and one aircraft with the newest position (all three report the same age,
    // so the first of them in the frame, which may be the emergency itself).
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), 2u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "aaa002"), ids.end());
    // Status, recorder and log line stay at three aircraft: the preferences cut the page's event
    // and nothing before it.
    EXPECT_EQ(t.state->aircraft_status.get().count, 3u);
    EXPECT_EQ(t.handoff.recorded.back().states.size(), 3u);
    EXPECT_EQ(t.log.matching("[adsb] tick: aggregator-a=3 aggregator-b=1 (raw 4, +3 new, merged total 3)").size(), 1u);
}

// Up to the fourth failure in a row the wait stays at 15 s, then grows by 15 s each time up to 300
// s. Failure 5 gives 30 s, failure 22 gives 15 × 19 = 285 s, failure 23 reaches 300 s and failure
// 25 stays there.
TEST(AdsbTick, TotalFailuresBackOffAndAreNotRepeated) {
    Tick t;
    t.state->aircraft_enabled = true;
    t.http.fallback = [](const std::string&) { return Result<HttpReply>(HttpReply{503, ""}); };
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 25; ++i) waits.push_back(t.step());
    const std::vector<std::chrono::milliseconds> expected_start{15s, 15s, 15s, 15s, 30s, 45s};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 6), expected_start);
    EXPECT_EQ(waits[21], 285s);
    EXPECT_EQ(waits[22], 300s);
    EXPECT_EQ(waits[24], 300s);
    EXPECT_EQ(t.tick.failures(), 25u);

    auto lines = t.log.matching("[adsb] fetch failed");
    // Of 25 failures in a row the 1st and the 20th are logged, which keeps a long outage from
    // filling the log.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[adsb] fetch failed (#1): all adsb sources failed (aggregator-a:", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[adsb] fetch failed (#20): ", 0), 0u);
    // 60 texts; the 39 of aggregator-a come first.
    const std::string& line = lines[0];
    std::size_t parts = 1;
    // Counts the separators, starting from one part; p + 3 steps over the " | " just found.
    for (std::size_t p = line.find(" | "); p != std::string::npos; p = line.find(" | ", p + 3)) ++parts;
    EXPECT_EQ(parts, 60u);
    // The last aggregator-a text stands before the first aggregator-b one, so the groups do not
    // mix.
    EXPECT_LT(line.rfind("aggregator-a:"), line.find("aggregator-b:"));
    EXPECT_NE(line.find("aggregator-a:NYC: HTTP 503 Service Unavailable"), std::string::npos);
    EXPECT_TRUE(t.app.events.empty());
    EXPECT_EQ(t.registry.size(), 0u);
    EXPECT_FALSE(t.state->aircraft_status.get().ok);
    // Zero means that no fetch has succeeded yet.
    EXPECT_EQ(t.state->aircraft_status.get().last_fetch_at, 0);

    // One feed answering an empty list is a success: the back-off resets with a recovery line.
    t.http.answer("https://b.test/api/v2/mil", 200, R"({"ac":[]})");
    // Read before the step, because the success must be stamped no earlier than this.
    const std::int64_t recovered_at = t.clock.unix_ms();
    EXPECT_EQ(t.step(), 15s);
    EXPECT_TRUE(t.state->aircraft_status.get().ok);
    EXPECT_GE(t.state->aircraft_status.get().last_fetch_at, recovered_at);

    EXPECT_EQ(t.tick.failures(), 0u);
    EXPECT_EQ(t.log.matching("[adsb] recovered via aggregator-b=0 after 25 failures").size(), 1u);
    EXPECT_EQ(t.log.matching("[adsb] tick: aggregator-b=0 (raw 0, +0 new, merged total 0)").size(), 1u);
    // A total failure after a success: still ok within 60 s of that success (another answer that
    // recent keeps the feeds healthy), not ok from then on; the last fetch time stays the success's.
    const std::int64_t last_ok = t.state->aircraft_status.get().last_fetch_at;
    // Without its own answer this feed falls back to the 503 again, so all 60 fail.
    t.http.answers.erase("https://b.test/api/v2/mil");
    // The last millisecond inside the window. At exactly 60,000 ms the status turns, so the limit
    // itself is already outside.
    t.clock.set(last_ok + 59'999);
    t.step();
    EXPECT_TRUE(t.state->aircraft_status.get().ok);
    t.clock.set(last_ok + 60'000);
    t.step();
    EXPECT_FALSE(t.state->aircraft_status.get().ok);
    EXPECT_EQ(t.state->aircraft_status.get().last_fetch_at, last_ok);
}

// Within one aggregator the texts stand in the order the answers came in, but aggregator-a still
// goes before aggregator-b, even when its slowest feed finishes last of all.
TEST(AdsbTick, FailureTextsFollowCompletionOrder) {
    Tick t;
    t.state->aircraft_enabled = true;
    t.http.fallback = [](const std::string& url) { return Result<HttpReply>(err("down " + url.substr(8, 6))); };
    // The first aggregator-a hub answers last among its list.
    t.http.delay_steps = [](const std::string& url) { return url.find("40.6/lon/-73.8") != std::string::npos && url.find("a.test") != std::string::npos ? 500 : 1; };
    t.step();
    auto line = t.log.matching("fetch failed").at(0);
    const auto nyc = line.find("aggregator-a:NYC:");
    // Finds the 7500 list's text. That feed is the last in the list, so finding it ahead of the
    // first hub shows that list order is not used.
    const auto mil = line.find("aggregator-a:sq7500:");
    const auto b = line.find("aggregator-b:NYC:");
    EXPECT_LT(mil, nyc);
    EXPECT_LT(nyc, b);
}

// The sweep sends its finds to the page and to auto-record but leaves the registry, status,
// recorder and snapshots alone. One list failing beside two good ones is not logged.
TEST(AdsbTick, DomainOffWatchesOnlyEmergencies) {
    Tick t;
    t.http.answer("https://a.test/v2/sqk/7700", 200,
                  answer_with({{"e00001", R"(,"squawk":"7700","flight":"SOS1 ")"}, {"e00002", R"(,"squawk":"7700")"}}));
    t.http.answer("https://a.test/v2/sqk/7600", 200, answer_with({{"e00001", R"(,"squawk":"7600")"}}));
    t.http.answer("https://a.test/v2/sqk/7500", 503, "");

    EXPECT_EQ(t.step(), 30s);
    // Compares the whole list, so both an extra hub request and a changed order would fail.
    EXPECT_EQ(t.http.requests, emergency_feed_urls(kEndpoints));
    EXPECT_EQ(t.registry.size(), 0u);
    EXPECT_EQ(t.state->aircraft_status.get().count, 0u);
    EXPECT_FALSE(t.state->aircraft_status.get().ok) << "the emergency-only sweep writes no health";
    ASSERT_EQ(t.app.events.size(), 1u);
    const auto& states = t.app.events[0].payload.at("states").as_array();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].at("squawk").as_string(), "7700");  // the 7700 answer wins for a repeated id
    ASSERT_EQ(t.handoff.auto_records.size(), 1u);
    ASSERT_EQ(t.handoff.auto_records[0].size(), 2u);
    // The label is the flight name without its trailing space.
    EXPECT_EQ(t.handoff.auto_records[0][0].label, "SOS1");
    EXPECT_TRUE(t.handoff.recorded.empty());
    EXPECT_TRUE(t.handoff.snapshots.empty());
    EXPECT_TRUE(t.log.lines().empty());
}

// All three lists fail on each sweep, yet an empty frame goes out every time. The log keeps one
// line for the three sweeps, with the error of the 7500 list, which is why that list gets a
// different code.
TEST(AdsbTick, FailedEmergencySweepsLogOnceAndStillEmit) {
    Tick t;
    t.http.fallback = [](const std::string& url) {
        return Result<HttpReply>(HttpReply{url.ends_with("7500") ? 502 : 503, ""});
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.step(), 30s);
    EXPECT_EQ(t.log.lines(),
              std::vector<std::string>{"[adsb] emergency-only sweep failed while disabled: HTTP 502 Bad Gateway"});
    ASSERT_EQ(t.app.events.size(), 3u);
    EXPECT_TRUE(t.app.events[2].payload.at("states").as_array().empty());
    EXPECT_TRUE(t.handoff.auto_records.empty());
    // Failed sweeps do not feed the back-off, so switching on later does not begin with a long
    // wait.
    EXPECT_EQ(t.tick.failures(), 0u);

    // Back on: the full cycle runs on the next step.
    t.state->aircraft_enabled = true;
    t.step();
    // Three sweeps of three requests, then one full cycle.
    EXPECT_EQ(t.http.requests.size(), 9u + 60u);
}

}  // namespace
}  // namespace vx::aircraft
