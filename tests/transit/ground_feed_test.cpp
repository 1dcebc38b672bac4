// The vehicle feed fetch and the ground poll cycle against an answering transport, with a fake
// clock: stop placement, the mode rule, failures, the feed list and its keys, pruning, tracking.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <mutex>

#include "core/user_prefs.hpp"
#include "gtfs_rt_subset.pb.h"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transit/ground_poll.hpp"
#include "transit/stop_index.hpp"

namespace vx::transit {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace pb = vxtest::gtfsrt;

// Drives one awaitable to its end on a private io_context. The wrapper coroutine holds a and out
// by reference, which works because io.run returns only when no work is left, and the optional
// spares T a default constructor.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.run();
    return std::move(*out);
}

// Builds a serialized feed with one vehicle that has a stop and a route but no position, so
// coordinates in the result must come from the stop index.
std::string stop_report(const std::string& train, const std::string& stop, int status) {
    pb::FeedMessage m;
    auto* vp = m.add_entity()->mutable_vehicle();
    vp->mutable_vehicle()->set_id(train);
    vp->set_stop_id(stop);
    vp->set_current_status(status);
    vp->mutable_trip()->set_route_id("A");
    return m.SerializeAsString();
}

// Answers every request with a function of its URL and records what was asked.
struct Answers {
    std::mutex mutex;
    std::vector<net::HttpRequest> seen;
    std::function<net::HttpResponse(const net::HttpRequest&)> answer;

    std::shared_ptr<net::HttpTransport> transport() {
        // The transport keeps a pointer to this object and must not be used after it is gone. The
        // lock covers seen alone; answer runs outside it.
        return std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& r, const net::HttpClientConfig&) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(r);
            }
            return net::HttpResult(answer(r));
        });
    }
};

net::HttpResponse ok(std::string body) {
    net::HttpResponse r;
    r.status = 200;
    r.body = std::move(body);
    return r;
}

// Searches both feed lists of each agency for the first match, and throws on an unknown tag so
// that a misspelt one fails the test at once.
const VehicleFeed& feed(std::string_view tag) {
    for (const auto& a : transit_agency_table())
        for (const auto* list : {&a.realtimeFeeds, &a.keyedFeeds})
            for (const auto& f : *list)
                if (f.tag == tag) return f;
    throw std::runtime_error("no feed");
}

TEST(VehicleFeed, PlacesStopOnlyTrainsAndRemembersTheirRun) {
    // The index knows A1 and B2 while the reports name A1N and B2S, so a stop is found only if the
    // trailing letter is set aside.
    replace_stop_index({{"mta_nyc", {{"A1", {40.1, -73.1, "Alpha"}}, {"B2", {40.2, -73.2, "Beta"}}}}});
    SubwayStateMap subway;
    Answers answers;
    std::string body;
    // body is captured by reference, so assigning to it changes the next answer without setting a
    // new function.
    answers.answer = [&](const net::HttpRequest&) { return ok(body); };
    auto client = ground_http_client(answers.transport());
    FakeClock clock(1'700'000'000'000);
    auto fetch = [&] {
        return run(fetch_vehicle_feed(*client, feed("ACE").url, feed("ACE"), std::nullopt, subway, clock));
    };
    test::LogCapture logs;
    body = stop_report("t1", "A1N", 1);
    auto first = fetch();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].id, "ACE-t1");
    EXPECT_EQ((*first)[0].stopName, "Alpha");
    EXPECT_FALSE((*first)[0].prevStopLat);

    // The clock starts at 1'700'000'000 s, so after this step the new run is expected to start at
    // 1'700'000'030, with Alpha's coordinates as the previous stop, remembered in the shared
    // subway map.
    clock.advance(std::chrono::seconds(30));
    body = stop_report("t1", "B2S", 2);
    auto second = fetch();
    const TransitVehicle& v = (*second)[0];
    EXPECT_EQ(v.lat, 40.2);
    EXPECT_EQ(v.stopName, "Beta");
    EXPECT_EQ(v.prevStopLat, 40.1);
    EXPECT_EQ(v.prevStopLon, -73.1);
    EXPECT_EQ(v.transitStartedAt, 1'700'000'030);
    EXPECT_EQ(v.transitSeconds, 150u);
    EXPECT_EQ(v.lastUpdate, 1'700'000'030);
    EXPECT_EQ(v.mode, "subway");

    // The same report comes again 30 seconds later. The start time must stay at 1'700'000'030 and
    // not move to 1'700'000'060, because the train's stop has not changed.
    clock.advance(std::chrono::seconds(30));
    auto third = fetch();
    EXPECT_EQ((*third)[0].transitStartedAt, 1'700'000'030);
    EXPECT_EQ(logs.matching("ACE stats").back(),
              "[ground] ACE stats: entities=1 VP=1 with_position=0 with_stop_id=1 unresolved=0 -> kept 1");

    // Failures and an empty answer.
    answers.answer = [](const net::HttpRequest&) {
        net::HttpResponse r;
        r.status = 404;
        return r;
    };
    auto missing = fetch();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("HTTP status client error (404 Not Found)")) << missing.error();
    // An answer of 204 counts as success with no vehicles, unlike the 404 above, which comes back
    // as an error.
    answers.answer = [](const net::HttpRequest&) {
        net::HttpResponse r;
        r.status = 204;
        return r;
    };
    auto none = fetch();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    replace_stop_index({});
}

// Puts one message of ten entities through decoding and conversion to check which ids and report
// times come out, then checks the rule that picks a mode.
TEST(VehicleFeed, IdsTimesPositionsAndModes) {
    SubwayStateMap subway;
    const std::int64_t now = 1'700'000'000;
    pb::FeedMessage m;
    // Returns the vehicle so that a caller can chain a timestamp. A missing vehicle_id leaves the
    // descriptor unset, which differs from setting an empty id.
    auto add = [&](std::string entity_id, std::optional<std::string> vehicle_id, float lat, float lon) {
        auto* e = m.add_entity();
        e->set_id(entity_id);
        auto* vp = e->mutable_vehicle();
        if (vehicle_id) vp->mutable_vehicle()->set_id(*vehicle_id);
        vp->mutable_position()->set_latitude(lat);
        vp->mutable_position()->set_longitude(lon);
        return vp;
    };
    add("42", std::nullopt, 60.1f, 24.9f);
    add("43", "7", 60.1f, 24.9f);
    add("44", "", 60.1f, 24.9f);                                  // an empty descriptor id: the entity's
    add("45", std::nullopt, 0.00005f, 0.00005f);                  // at 0,0: dropped
    // Only one coordinate is near zero here, so the vehicle stays; the next entry sits exactly on
    // a limit of both ranges and stays too.
    add("46", std::nullopt, 0.00005f, 0.5f);
    add("47", std::nullopt, 90.0f, -180.0f);
    add("48", std::nullopt, 90.0001f, 10.0f);                     // dropped
    add("49", std::nullopt, 60.0f, 24.0f)->set_timestamp(1'699'999'000'000);  // milliseconds
    add("50", std::nullopt, 60.0f, 24.0f)->set_timestamp(now + 3600);         // in the future
    add("51", std::nullopt, 60.0f, 24.0f)->set_timestamp(now - 10);
    auto decoded = decode_feed_message(m.SerializeAsString());
    ASSERT_TRUE(decoded);
    auto out = vehicles_from_message(*decoded, feed("HSL"), subway, now);
    std::vector<std::string> ids;
    for (const auto& v : out) ids.push_back(v.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"HSL-42", "HSL-7", "HSL-44", "HSL-46", "HSL-47", "HSL-49", "HSL-50", "HSL-51"}));
    // With 45 and 48 dropped, indexes 5 to 7 are the vehicles 49 to 51. The millisecond stamp is
    // reduced to seconds, the future one is cut back to now, and the past one is kept.
    EXPECT_EQ(out[5].lastUpdate, 1'699'999'000);
    EXPECT_EQ(out[6].lastUpdate, now);
    EXPECT_EQ(out[7].lastUpdate, now - 10);
    EXPECT_EQ(out[0].lastUpdate, now);

    test::TempDir dir;
    {
        // The stream is a temporary, so the file is flushed and closed before
        // load_route_type_index reads it.
        std::ofstream(dir / "mbta_boston-route-types.json") << R"({"R1":1,"F4":4})";
    }
    load_route_type_index(dir.path());
    const VehicleFeed& mbta = feed("MBTA");
    // R1 and F4 get their mode from the loaded types 1 and 4. The other routes are not in the
    // file, so their names decide: Green-E and Red count as subway, while Green and the lower-case
    // red fall back to bus, as does a missing route.
    const std::pair<std::optional<std::string>, const char*> mbta_cases[] = {
        {"R1", "subway"}, {"F4", "bus"}, {"Green-E", "subway"}, {"Green", "bus"},
        {"Red", "subway"}, {"red", "bus"}, {std::nullopt, "bus"}};
    for (const auto& [route, mode] : mbta_cases) EXPECT_EQ(transit_vehicle_mode(mbta, route), mode) << route.value_or("-");
    EXPECT_EQ(transit_vehicle_mode(feed("ACE"), std::string("F4")), "subway");
    load_route_type_index(dir / "none");
}

// Runs whole poll cycles against scripted answers. state, map and subway live across calls to
// cycle, so a second cycle starts from what the first left, and time stands still unless a test
// advances the clock.
struct CycleFixture : ::testing::Test {
    test::TempDir dir;
    core::AppState state;
    GroundVehicles map;
    SubwayStateMap subway;
    Answers answers;
    FakeClock clock{1'700'000'000'000};
    std::vector<std::string> emitted;

    struct Tracking : core::TransitHandoff {
        std::vector<std::string> ids;
        std::vector<bj::value> snapshots;
        std::vector<std::string> tracked_ids_for_domain(std::string_view) override { return ids; }
        // Says yes for every object as soon as one id is listed, so it cannot tell tracked objects
        // apart; tracked_ids_for_domain gives the actual list.
        bool is_object_tracked(std::string_view) override { return !ids.empty(); }
        void ingest_tracked_snapshot(std::string_view, const bj::value& v, std::int64_t) override {
            snapshots.push_back(v);
        }
    };
    std::shared_ptr<Tracking> tracking = std::make_shared<Tracking>();

    void SetUp() override {
        // The cycle takes its preferences from this folder, which is how keys written by save_keys
        // reach it.
        state.data_root.set(dir.path());
        state.ground_enabled = true;
    }
    CycleDeps deps() {
        CycleDeps d{*ground_http_client(answers.transport()), &clock, tracking, nullptr};
        d.emit = [this](std::shared_ptr<const std::string> t) { emitted.push_back(*t); };
        return d;
    }
    void save_keys(std::map<std::string, std::string> k) {
        core::UserPrefs p;
        p.transit_agency_keys = std::move(k);
        ASSERT_TRUE(core::save_user_prefs(dir.path(), p));
    }
    std::size_t cycle() { return run(run_ground_cycle(state, map, subway, deps())); }
};

std::string one_bus(const std::string& id, std::int64_t ts) {
    pb::FeedMessage m;
    auto* vp = m.add_entity()->mutable_vehicle();
    vp->mutable_vehicle()->set_id(id);
    vp->mutable_position()->set_latitude(45.5f);
    vp->mutable_position()->set_longitude(-73.5f);
    vp->set_timestamp(ts);
    return m.SerializeAsString();
}

TEST_F(CycleFixture, FeedListKeysAndTheCycleLine) {
    answers.answer = [](const net::HttpRequest&) { return ok(""); };
    test::LogCapture logs;
    cycle();
    EXPECT_EQ(answers.seen.size(), 23u);
    ASSERT_EQ(logs.matching("cycle:").size(), 1u);
    EXPECT_TRUE(logs.matching("cycle:")[0].starts_with("[ground] cycle: 23/23 feeds ok \xe2\x80\x94 1234567S=0 ACE=0"));

    // The two usable keys add five requests to the 23 keyless ones: four for sf_bay_area and one
    // for nta_dublin. The key for cta_chicago adds none and does not show in the keyed list.
    save_keys({{"sf_bay_area", "k&1"}, {"cta_chicago", "unused"}, {"nta_dublin", "n"}});
    answers.seen.clear();
    cycle();
    EXPECT_EQ(answers.seen.size(), 28u);
    EXPECT_TRUE(logs.matching("cycle:")[1].starts_with("[ground] cycle: 28/28 feeds ok keyed=[sf_bay_area,nta_dublin] \xe2\x80\x94"))
        << logs.matching("cycle:")[1];
    int with_key = 0;
    for (const auto& r : answers.seen) {
        // The key k&1 must arrive as k%261; a bare ampersand would end the parameter after k.
        if (r.url.find("api_key=k%261&agency=") != std::string::npos) ++with_key;
        if (r.url.find("/gtfsr/v2/Vehicles") != std::string::npos) {
            ASSERT_EQ(r.headers.size(), 3u);
            EXPECT_EQ(r.headers[2].name, "x-api-key");
            EXPECT_TRUE(r.headers[2].sensitive);
        }
    }
    EXPECT_EQ(with_key, 4);
}

TEST_F(CycleFixture, NoKeyHeaderFollowsARedirectToAnotherHost) {
    save_keys({{"nta_dublin", "secret"}});
    answers.answer = [](const net::HttpRequest& r) {
        net::HttpResponse res;
        if (r.url.find("/gtfsr/v2/Vehicles") != std::string::npos) {
            res.status = 302;
            res.headers.add("Location", "http://127.0.0.2:9/elsewhere");
            return res;
        }
        if (r.url.find("/same") != std::string::npos || r.url.find("/elsewhere") != std::string::npos) return ok("");
        return ok("");
    };
    cycle();
    // Without this flag the test would pass when the redirect was not followed at all, since the
    // header check would never run.
    bool followed = false;
    for (const auto& r : answers.seen) {
        if (r.url != "http://127.0.0.2:9/elsewhere") continue;
        followed = true;
        for (const auto& h : r.headers) EXPECT_NE(h.name, "x-api-key");
    }
    EXPECT_TRUE(followed);
}

TEST_F(CycleFixture, PrunesByAgeAndStillEmitsWhenEveryFeedFails) {
    const std::int64_t now = clock.unix_s();
    answers.answer = [&](const net::HttpRequest& r) {
        // One second separates the two ages: 301 seconds is dropped and 300 is kept, so the limit
        // itself still counts as fresh.
        if (r.url.find("/realtime/vehicle-positions/v2/hsl") != std::string::npos) return ok(one_bus("old", now - 301));
        if (r.url.find("/realtime/VehiclePositions.pb") != std::string::npos) return ok(one_bus("edge", now - 300));
        return ok("");
    };
    EXPECT_EQ(cycle(), 1u);
    EXPECT_TRUE(map.vehicles.contains("MBTA-edge"));
    ASSERT_EQ(emitted.size(), 1u);
    auto frame = bj::parse(emitted[0]);
    EXPECT_EQ(frame.at("time").as_int64(), now);
    EXPECT_EQ(frame.at("vehicles").as_array()[0].at("id").as_string(), "MBTA-edge");

    test::LogCapture logs;
    // Every feed now fails and the clock has not moved, so MBTA-edge is still exactly 300 seconds
    // old. It stays in the map, and a second frame goes out.
    answers.answer = [](const net::HttpRequest&) {
        net::HttpResponse r;
        r.status = 500;
        return r;
    };
    EXPECT_EQ(cycle(), 1u);  // the vehicle is not 300 s old yet
    ASSERT_EQ(emitted.size(), 2u);
    const GroundStatus s = state.ground_status.get();
    EXPECT_EQ(s.feeds_ok, 0u);
    EXPECT_EQ(s.feeds_failed, 23u);
    EXPECT_EQ(s.last_fetch_at, clock.unix_ms());
    ASSERT_TRUE(s.last_error);
    EXPECT_TRUE(s.last_error->starts_with("PID: HTTP status server error (500 Internal Server Error)")) << *s.last_error;
    EXPECT_EQ(logs.matching("FAILED").size(), 23u);
}

TEST_F(CycleFixture, ATrackingOnlyCycleKeepsTheTrackedVehicles) {
    // With ground_enabled off, only the tracked id gives a vehicle a reason to stay. The feed
    // reports a and b; a is the entry dropped, and b alone remains in the count and in the
    // snapshot handed to tracking.
    state.ground_enabled = false;
    tracking->ids = {"MBTA-b"};
    const std::int64_t now = clock.unix_s();
    answers.answer = [&](const net::HttpRequest& r) {
        if (r.url.find("/realtime/VehiclePositions.pb") != std::string::npos) {
            pb::FeedMessage m;
            for (const char* id : {"a", "b"}) {
                auto* vp = m.add_entity()->mutable_vehicle();
                vp->mutable_vehicle()->set_id(id);
                vp->mutable_position()->set_latitude(42.3f);
                vp->mutable_position()->set_longitude(-71.0f);
                vp->set_timestamp(now);
            }
            return ok(m.SerializeAsString());
        }
        return ok("");
    };
    test::LogCapture logs;
    EXPECT_EQ(cycle(), 1u);
    EXPECT_EQ(logs.matching("state cleared"),
              (std::vector<std::string>{"[ground] state cleared (1 entries dropped, 1 kept for an active recording)"}));
    EXPECT_EQ(state.ground_status.get().count, 1u);
    ASSERT_EQ(tracking->snapshots.size(), 1u);
    EXPECT_EQ(tracking->snapshots[0].at("vehicles").as_array().size(), 1u);
}

}  // namespace
}  // namespace vx::transit
