// The ground-update text byte for byte (the placed pieces against json::Writer's form, held texts
// kept, runs copied into place), the spreading of a cycle's work over a pool, and the table a
// spread cycle leaves: laid out and valued as one that adds every vehicle in feed order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <map>

#include "gtfs_rt_subset.pb.h"
#include "support/temp_dir.hpp"
#include "transit/ground_poll.hpp"

namespace vx::transit {
namespace {

namespace asio = boost::asio;
namespace pb = vxtest::gtfsrt;

TransitVehicle bus(std::string id, double lat, double lon) {
    TransitVehicle v;
    v.id = std::move(id);
    v.lat = lat;
    v.lon = lon;
    v.lastUpdate = 1'700'000'000;
    v.agency = "MBTA";
    v.agencyId = "mbta_boston";
    v.mode = "bus";
    return v;
}

// Every member present, texts needing escapes, numbers in each of format_number's forms.
std::vector<TransitVehicle> varied() {
    std::vector<TransitVehicle> out;
    out.push_back(bus("MBTA-1", 42.35, -71.06));
    TransitVehicle full = bus("ACE-\"q\"\\b", 40.123001098632812, -73.5);
    full.tripId = "T\n1\t\x01";
    full.routeId = "Gr\xc3\xbcn-\xe2\x80\x94";
    full.bearing = 0.0;
    full.speed = 1e21;
    full.mode = "subway";
    full.prevStopLat = -0.000001;
    full.prevStopLon = 123456789012345680.0;
    full.transitStartedAt = -1;
    full.transitSeconds = 4'294'967'295u;
    full.stopName = "\x7f St \xf0\x9f\x9a\x87";
    full.lastUpdate = std::numeric_limits<std::int64_t>::min();
    out.push_back(full);
    TransitVehicle odd = bus("", std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity());
    odd.bearing = -0.0;
    odd.speed = 5e-324;
    odd.agency = "";
    out.push_back(odd);
    return out;
}

std::string writer_frame(std::int64_t time, const std::vector<const TransitVehicle*>& vs) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("time"), w.integer(time);
    w.key("vehicles");
    w.begin_array();
    for (const TransitVehicle* v : vs) write_vehicle(w, *v);
    w.end_array();
    w.end_object();
    return out;
}

template <class T>
std::vector<const T*> pointers(const std::vector<T>& vs) {
    std::vector<const T*> out;
    for (const T& v : vs) out.push_back(&v);
    return out;
}

TEST(GroundFrameText, PlacedPiecesAreWritersBytes) {
    const auto vs = varied();
    std::string placed;
    write_ground_frame(placed, 1'700'000'000, pointers(vs));
    EXPECT_EQ(placed, writer_frame(1'700'000'000, pointers(vs)));
    EXPECT_TRUE(placed.starts_with(
        R"({"time":1700000000,"vehicles":[{"id":"MBTA-1","lat":42.35,"lon":-71.06,"lastUpdate":1700000000,)"
        R"("agency":"MBTA","agencyId":"mbta_boston","mode":"bus"},{"id":"ACE-\"q\"\\b","tripId":"T\n1\t\u0001",)"))
        << placed;
    EXPECT_TRUE(placed.ends_with(R"({"id":"","lat":null,"lon":null,"bearing":-0.0,"speed":5e-324,)"
                                 R"("lastUpdate":1700000000,"agency":"","agencyId":"mbta_boston","mode":"bus"}]})"))
        << placed;

    // An empty frame, and one of several runs written on a pool.
    std::string none;
    write_ground_frame(none, -5, std::vector<const TransitVehicle*>{});
    EXPECT_EQ(none, R"({"time":-5,"vehicles":[]})");
    std::vector<TransitVehicle> many;
    std::vector<HeldVehicle> held;
    const auto three = varied();
    for (int i = 0; i < 10'000; ++i) {
        many.push_back(three[i % 3]);
        many.back().id += std::to_string(i);
        held.push_back({.vehicle = many.back()});
    }
    asio::thread_pool pool(3);
    std::string spread = "kept in front ";
    write_ground_frame(spread, 7, pointers(held), pool_spread(pool, 3));
    EXPECT_EQ(spread, "kept in front " + writer_frame(7, pointers(many)));
    std::string again;
    write_ground_frame(again, 7, pointers(held), pool_spread(pool, 3));
    EXPECT_EQ("kept in front " + again, spread);
    std::string one_run;
    write_ground_frame(one_run, 8, std::vector<const HeldVehicle*>(1, &held[1]), pool_spread(pool, 3));
    EXPECT_EQ(one_run, writer_frame(8, {&many[1]}));
    std::string no_held;
    write_ground_frame(no_held, 9, std::vector<const HeldVehicle*>{}, pool_spread(pool, 3));
    EXPECT_EQ(no_held, R"({"time":9,"vehicles":[]})");
}

TEST(GroundFrameText, HeldTextsAreKeptUntilTheirRecordChanges) {
    const auto vs = varied();
    std::vector<HeldVehicle> held;
    for (const auto& v : vs) held.push_back({.vehicle = v});
    std::string first;
    write_ground_frame(first, 1, pointers(held));
    EXPECT_EQ(first, writer_frame(1, pointers(vs)));
    for (const auto& h : held) EXPECT_FALSE(h.text.empty());

    // A kept text is what goes out, not a fresh one.
    held[0].text = R"({"id":"kept"})";
    std::string second;
    write_ground_frame(second, 2, pointers(held));
    EXPECT_TRUE(second.starts_with(R"({"time":2,"vehicles":[{"id":"kept"},{"id":"ACE-)")) << second;
}

TEST(PoolSpread, RunsEveryJobOnceAndReturnsAfterTheLast) {
    asio::thread_pool pool(3);
    const Spread spread = pool_spread(pool, 3);
    for (std::size_t n : {1u, 2u, 7u, 1000u}) {
        std::vector<std::atomic<int>> runs(n);
        spread(n, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
    }

    // An exception comes out once every job has run.
    std::atomic<int> ran{0};
    EXPECT_THROW(spread(50,
                        [&](std::size_t i) {
                            ran.fetch_add(1);
                            if (i == 3) throw std::runtime_error("job");
                        }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);

    // A pool whose threads are all busy leaves the jobs to the caller.
    asio::thread_pool busy(1);
    std::promise<void> release;
    asio::post(busy, [f = release.get_future().share()] { f.wait(); });
    std::vector<int> done(20, 0);
    pool_spread(busy, 4)(20, [&](std::size_t i) { done[i] = 1; });
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), 20);
    release.set_value();
    busy.join();
}

// Two feeds answered from lists of (id, latitude) that change from cycle to cycle.
struct SpreadCycle : ::testing::Test {
    test::TempDir dir;
    core::AppState state;
    FakeClock clock{1'700'000'000'000};
    std::vector<std::pair<std::string, float>> mbta, hsl;
    std::map<std::string, float> bearings;  // by vehicle id, for the vehicles that report one
    std::optional<std::int64_t> reported;    // the vehicles' report time, when not the clock's
    std::vector<std::string> emitted;
    struct NoTracking : core::TransitHandoff {};

    void SetUp() override {
        state.data_root.set(dir.path());
        state.ground_enabled = true;
    }
    std::string answer(const std::string& url) const {
        const auto* list = url.find("/realtime/VehiclePositions.pb") != std::string::npos       ? &mbta
                           : url.find("/realtime/vehicle-positions/v2/hsl") != std::string::npos ? &hsl
                                                                                                  : nullptr;
        pb::FeedMessage m;
        if (list) {
            for (const auto& [id, lat] : *list) {
                auto* vp = m.add_entity()->mutable_vehicle();
                vp->mutable_vehicle()->set_id(id);
                vp->mutable_position()->set_latitude(lat);
                vp->mutable_position()->set_longitude(-71.0f);
                vp->set_timestamp(reported.value_or(clock.unix_s()));
                if (auto b = bearings.find(id); b != bearings.end()) vp->mutable_position()->set_bearing(b->second);
            }
        }
        return m.SerializeAsString();
    }
    std::size_t cycle(GroundVehicles& map, SubwayStateMap& subway, const Spread& spread) {
        auto transport = std::make_shared<net::FunctionTransport>(
            [this](const net::HttpRequest& r, const net::HttpClientConfig&) {
                net::HttpResponse res;
                res.status = 200;
                res.body = answer(r.url);
                return net::HttpResult(std::move(res));
            });
        CycleDeps deps{*ground_http_client(transport), &clock, std::make_shared<NoTracking>(), nullptr};
        deps.emit = [this](std::shared_ptr<const std::string> t) { emitted.push_back(*t); };
        deps.spread = spread;
        asio::io_context io;
        std::size_t n = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { n = co_await run_ground_cycle(state, map, subway, deps); },
                       asio::detached);
        io.run();
        return n;
    }
};

// What a cycle must leave: each feed's vehicles added in plan and entity order into a table
// given room for the cycle at once, the later of one id winning, the stale dropped.
struct Reference {
    boost::unordered_flat_map<std::string, TransitVehicle, VehicleIdHash, VehicleIdEq> table;
    SubwayStateMap subway;
    void merge(const SpreadCycle& answers, std::int64_t now) {
        std::vector<std::vector<TransitVehicle>> feeds;
        std::size_t incoming = 0;
        const FeedPlan plan = plan_feeds({});
        for (const PlannedFeed& p : plan.feeds) {
            feeds.push_back(*vehicles_from_body(answers.answer(p.url), *p.feed, subway, now));
            incoming += feeds.back().size();
        }
        table.reserve(std::max(table.size(), incoming));
        for (const auto& f : feeds)
            for (const auto& v : f) table.try_emplace(v.id).first->second = v;
        boost::unordered::erase_if(table, [&](const auto& kv) { return kv.second.lastUpdate < now - 300; });
    }
};

TEST_F(SpreadCycle, LeavesTheTableAndFrameOfAddingInFeedOrder) {
    asio::thread_pool pool(3);
    GroundVehicles spread_map, serial_map;
    SubwayStateMap s1, s2;
    Reference ref;
    // Cycle by cycle: new vehicles, unchanged ones, moved ones, one id twice in a feed (the later
    // wins, also when it is the unchanged one), a heading turned from 0 to -0 (equal, but written apart), a table grown past the room
    // of the cycle before, vehicles gone stale.
    std::vector<std::pair<decltype(mbta), decltype(hsl)>> cycles;
    decltype(mbta) big;
    for (int i = 0; i < 6000; ++i) big.emplace_back("b" + std::to_string(i), 42.0f + static_cast<float>(i) * 1e-4f);
    cycles.push_back({{{"a", 42.1f}, {"b", 42.2f}, {"a", 42.3f}}, {{"h1", 60.1f}}});
    cycles.push_back(
        {{{"b", 42.2f}, {"c", 42.4f}, {"a", 42.5f}, {"c", 42.6f}}, {{"h1", 60.9f}, {"h1", 60.1f}, {"h2", 60.2f}}});
    cycles.push_back({big, {{"h2", 60.3f}, {"h2", 60.2f}}});
    big.resize(3000);
    big[10].second = 41.0f;
    big.emplace_back("b10", 41.5f);
    cycles.push_back({big, {}});
    for (std::size_t c = 0; c < cycles.size(); ++c) {
        mbta = cycles[c].first;
        hsl = cycles[c].second;
        // The second cycle repeats the first's reports (all but the turned heading).
        bearings["b"] = c == 0 ? 0.0f : -0.0f;
        reported = c == 1 ? std::optional(clock.unix_s() - 30) : std::nullopt;
        const std::size_t n = cycle(spread_map, s1, pool_spread(pool, 3));
        cycle(serial_map, s2, nullptr);
        ref.merge(*this, clock.unix_s());
        ASSERT_EQ(emitted.size(), 2 * (c + 1));
        EXPECT_EQ(emitted[2 * c], emitted[2 * c + 1]) << "cycle " << c;
        std::vector<const TransitVehicle*> order;
        for (const auto& [id, v] : ref.table) order.push_back(&v);
        EXPECT_EQ(n, order.size());
        std::string expected;
        write_ground_frame(expected, clock.unix_s(), order);
        EXPECT_EQ(emitted[2 * c], expected) << "cycle " << c;
        if (c == 1) {
            const auto at = expected.find(R"("id":"MBTA-b")");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(expected.substr(at, expected.find('}', at) - at).find(R"("bearing":-0.0,)"), std::string::npos);
        }
        std::vector<std::string> held;
        for (const auto& [id, h] : spread_map.vehicles) held.push_back(id);
        std::vector<std::string> want;
        for (const auto& [id, v] : ref.table) want.push_back(id);
        EXPECT_EQ(held, want) << "cycle " << c;
        clock.advance(std::chrono::seconds(c == 2 ? 301 : 30));
    }
}

}  // namespace
}  // namespace vx::transit
