// The point-query sweep, OpenSky and the glider feed against the loopback stand-in, through the
// real HTTP client and TCP: a hanging aggregator, the token service's refusal, the glider stream's
// login, a moved view and the device database's opt-outs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <thread>

#include "aircraft/aggregator_client.hpp"
#include "aircraft/ogn_feed.hpp"
#include "aircraft/opensky.hpp"
#include "aircraft/point_sweep.hpp"
#include "aircraft_fakes.hpp"
#include "support/fakeworld_process.hpp"
#include "support/temp_dir.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using test::FakeworldProcess;

class StandIn : public ::testing::Test {
protected:
    // Created and deleted by the suite hooks, so the process starts before the first test and ends
    // after the last one, not during static destruction.
    static void SetUpTestSuite() { world_ = new FakeworldProcess(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        // The skip returns from SetUp, so the control requests below are not sent when a service
        // is missing.
        if (!world_->has("airplanes_live") || !world_->has("ogn_aprs") || !world_->has("opensky_auth"))
            GTEST_SKIP() << "fakeworld is not built next to the tests";
        // Puts back the hang, the token refusal and the feed modes that an earlier test may have
        // left behind, even one that stopped at a failed assertion.
        world_->control("/control/aircraft?reset=1");
        world_->control("/control/opensky?reset=1");
        world_->control("/control/ogn?mode=normal&ddb=ok");
    }
    static FakeworldProcess* world_;
    testing::LogCapture log_;
};
FakeworldProcess* StandIn::world_ = nullptr;

// Polls until f() holds or the wait runs out (no timing is asserted: the wait is generous).
template <class F>
bool eventually(F f, std::chrono::seconds within = 30s) {
    // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One more look after the deadline: the condition may have come true during the last sleep.
    return f();
}

TEST_F(StandIn, AHangingHubTimesOutAndTheSweepGoesOn) {
    world_->control("/control/aircraft?hang_c=1");
    // The hanging hub is ended by this client's real timeout of one second. The sleeper is fake,
    // so the sweep's own pauses take no real time.
    auto client = net::HttpClient::builder().timeout(1s).build();
    ASSERT_TRUE(client.ok());
    NetAggregatorHttp http(std::move(*client));
    FakeClock clock;
    testing::FakeSleeper sleeper(clock);
    AircraftRegistry registry;
    // The handoff is a fake too; the test reads its results from the registry, the status and the
    // log.
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    auto state = std::make_shared<core::AppState>();
    state->aircraft_enabled = true;
    PointSweep sweep(app, state, world_->url("airplanes_live"),
                     PointSweepDeps{http, sleeper, system_clock(), registry, handoff});
    // A single step covers all 13 hubs. One failure leaves 12, and the status stays ok because a
    // partial sweep still brings aircraft.
    run_sync(sweep.step());
    EXPECT_EQ(log_.matching("[aggregator-c] NYC failed: ").size(), 1u) << log_.all();
    EXPECT_EQ(log_.matching("[aggregator-c] sweep: 12/13 hubs ok").size(), 1u) << log_.all();
    EXPECT_GT(registry.size(), 0u);
    EXPECT_TRUE(state->aircraft_status.get().ok);
}

TEST_F(StandIn, TheTokenServiceRefusalReadsAsText) {
    world_->control("/control/opensky?token=unauthorized");
    auto client = net::HttpClient::builder().build();
    ASSERT_TRUE(client.ok());
    FakeClock clock;
    // Returns at once, so the poller's waits cost no test time.
    struct NoWait : OpenSkyWaiter {
        asio::awaitable<bool> sleep_or_wake(std::chrono::seconds) override { co_return false; }
    } waiter;
    AircraftRegistry registry;
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    std::atomic<bool> reauth{false};
    auto state = std::make_shared<core::AppState>();
    state->aircraft_enabled = true;
    // Both halves of the login are set within one write, so a reader does not meet an id without
    // its secret.
    state->active_credentials.write([](core::Credentials& c) { c.client_id = "fw-client", c.client_secret = "fw-secret"; });
    // The API and the token service are separate addresses, which lets the token be refused while
    // the API itself works.
    OpenSkyPoller poller(app, state, OpenSkyEndpoints{world_->url("opensky_api"), world_->url("opensky_auth")},
                         OpenSkyDeps{*client, waiter, clock, registry, handoff, reauth});
    run_sync(poller.cycle());
    // An absent error reads as empty text and then fails the comparison below with a clear
    // message, where dereferencing it would be undefined.
    const auto error = state->aircraft_status.get().last_error.value_or("");
    const std::string head = "OpenSky: oauth: oauth 401 Unauthorized: <!DOCTYPE html>";
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    // 200 characters of the page (its "Ü" is one of them), its line breaks as blanks.
    const std::string excerpt = error.substr(std::string("OpenSky: oauth: oauth 401 Unauthorized: ").size());
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
    // out, so the two bytes of "Ü" count as one. A limit in bytes would give a smaller number
    // here.
    std::size_t chars = 0;
    for (unsigned char c : excerpt) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 200u);
    EXPECT_EQ(error.find('\n'), std::string::npos);

    // With the credentials it accepts, the states come and the aircraft of OpenSky alone with them.
    world_->control("/control/opensky?token=");
    // The same poller runs again, so this also shows that a refused token does not stop later
    // cycles and that a success clears the error.
    run_sync(poller.cycle());
    EXPECT_FALSE(state->aircraft_status.get().last_error) << *state->aircraft_status.get().last_error;
    EXPECT_TRUE(registry.find("4b1f01").has_value());
    EXPECT_FALSE(registry.find("4b1fff").has_value()) << "the state without a latitude";
    EXPECT_EQ(registry.find("4b1f01")->callsign, "OSK101");
    EXPECT_NE(world_->control("/control/opensky").find(R"("lastAuthorization":"Bearer fw-token-)"), std::string::npos);
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("fw-secret"), std::string::npos) << line;
}

// The glider feed on its own thread, stopped when the test ends.
struct RunningFeed {
    // Declared first because the coroutine is spawned on it; the thread that runs it is joined in
    // the destructor, before any member goes away.
    asio::io_context io;
    std::thread thread;
    AircraftRegistry registry;
    OgnDeviceDb db;
    TimerSleeper sleeper;
    // Holds references into registry, db and sleeper, so those are declared before it.
    std::unique_ptr<OgnFeed> feed;

    RunningFeed(core::AppStatePtr state, OgnFeedConfig config) {
        feed = std::make_unique<OgnFeed>(std::move(state), std::move(config),
                                         OgnFeedDeps{registry, db, system_clock(), sleeper});
        // Spawned before the thread starts: run() returns at once on a context without work, and
        // the feed would then not run at all.
        asio::co_spawn(io, feed->run(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~RunningFeed() {
        // stop() makes run() return even while the feed waits on a timer or a socket; without it
        // join() would wait for a feed that is still going. The join itself is needed because
        // destroying a joinable thread ends the program.
        io.stop();
        thread.join();
    }
};

OgnFeedConfig config_for(const FakeworldProcess& world) {
    OgnFeedConfig c;
    // The parser fills host and port through its reference parameters, so the call is needed for
    // its effect as well as its result.
    EXPECT_TRUE(parse_tcp_endpoint(world.url("ogn_aprs"), c.host, c.port));
    c.ddb_base = world.url("ogn_ddb");
    // Short intervals, so that a moved view is noticed within the patience of eventually().
    c.view_check = 200ms;
    c.line_wait = 500ms;
    return c;
}

TEST_F(StandIn, GlidersLogInShowWhatMayBeShownAndFollowTheView) {
    test::TempDir dir;
    auto state = std::make_shared<core::AppState>();
    // The device database is kept under the data root; the temporary directory gives each run an
    // empty one, without opt-outs from earlier tests.
    state->data_root.set(dir.path());
    state->aircraft_enabled = true;
    RunningFeed run(state, config_for(*world_));

    // The feed works on its own thread, so the first glider has to be waited for. The absences
    // checked below mean something only once beacons are arriving.
    ASSERT_TRUE(eventually([&] { return run.registry.find("flr:dd1a01").has_value(); })) << log_.all();
    const auto glider = run.registry.find("flr:dd1a01");
    EXPECT_EQ(glider->callsign, "HB-1841");
    EXPECT_EQ(glider->ac_type, "Discus 2");
    EXPECT_EQ(glider->source, "OGN/FLARM");
    // Waited for separately, as it comes in a beacon of its own. Its id is the bare ICAO address,
    // whereas FLARM devices carry the flr: prefix.
    EXPECT_TRUE(eventually([&] { return run.registry.find("4b0a10").has_value(); }));
    EXPECT_EQ(run.registry.find("4b0a10")->source, "OGN (ICAO)");
    // The device database's opt-out and the beacons' own no-tracking and stealth bits.
    for (const char* id : {"flr:dd1a09", "flr:dd1a0b", "flr:dd1a0c", "dd1a09"}) EXPECT_FALSE(run.registry.find(id)) << id;
    // The aircraft itself is in the registry; only its callsign is withheld, unlike the opted-out
    // ones, which are missing entirely.
    EXPECT_FALSE(run.registry.find("flr:dd1a0a")->callsign) << "identified N: no registration";
    // Receivers and the network's relays are no aircraft; far sites are outside the filter.
    EXPECT_FALSE(run.registry.find("3c1234"));
    EXPECT_FALSE(run.registry.find("flr:dd1a08")) << "Omarama is outside r/47/8/1500";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ogn-devices.json"));

    auto login = boost::json::parse(world_->control("/control/ogn")).at("lastLogin").as_string();
    // No box has been set yet, so the filter is the default circle around 47 north, 8 east.
    EXPECT_EQ(login, "user VANTORIX pass -1 vers vantorix 1.0 filter r/47.00/8.00/1500");

    // The map moves to New Zealand: the feed reconnects with a filter there.
    state->premium_bbox.set(core::PremiumBox{169, -45.5, 171, -43.5});
    ASSERT_TRUE(eventually([&] { return run.registry.find("flr:dd1a08").has_value(); })) << log_.all();
    login = boost::json::parse(world_->control("/control/ogn")).at("lastLogin").as_string();
    // The centre of the box: (-45.5 - 43.5) / 2 = -44.5 and (169 + 171) / 2 = 170. The radius is
    // left open.
    EXPECT_TRUE(std::string(login).starts_with("user VANTORIX pass -1 vers vantorix 1.0 filter r/-44.50/170.00/")) << login;
    EXPECT_EQ(log_.matching("[ogn] viewport moved → reconnecting with filter r/-44.5/170.0/").size(), 1u) << log_.all();
    // One connection at the start and one for the move; the view checks in between, every 200 ms,
    // caused no others.
    EXPECT_EQ(run.feed->connects(), 2u);
}

TEST_F(StandIn, AFailedDatabaseDownloadKeepsTheOptOutsOnDisk) {
    test::TempDir dir;
    // What an earlier run kept: the opted-out glider.
    ASSERT_TRUE(write_file_atomic(dir.path() / "ogn-devices.json",
                                  R"({"devices":[{"device_id":"DD1A01","tracked":"N"}]})")
                    .ok());
    // The download fails from the start, so the file written above is the one source of opt-outs
    // in this run.
    world_->control("/control/ogn?ddb=500");
    auto state = std::make_shared<core::AppState>();
    state->data_root.set(dir.path());
    state->aircraft_enabled = true;
    RunningFeed run(state, config_for(*world_));
    // A glider that is not in the kept file serves as the sign that beacons are being taken in;
    // without it the missing one below would prove nothing.
    ASSERT_TRUE(eventually([&] { return run.registry.find("flr:dd1a02").has_value(); })) << log_.all();
    EXPECT_FALSE(run.registry.find("flr:dd1a01")) << "opted out in the kept database";
    EXPECT_EQ(log_.matching("[ogn] device database restored from disk: 1 devices").size(), 1u);
    EXPECT_EQ(log_.matching("[ogn] DDB fetch failed: HTTP 500 Internal Server Error").size(), 1u) << log_.all();
    world_->control("/control/ogn?ddb=ok");
}

TEST_F(StandIn, AServerClosingAtOnceIsNotAskedAgainAtOnce) {
    world_->control("/control/ogn?mode=close");
    const auto before = boost::json::parse(world_->control("/control/ogn")).at("connections").as_int64();
    auto state = std::make_shared<core::AppState>();
    state->aircraft_enabled = true;
    const auto connections = [&] { return boost::json::parse(world_->control("/control/ogn")).at("connections").as_int64() - before; };
    {
        // The inner scope stops the feed and joins its thread before the final count, so the
        // number no longer changes while it is checked.
        RunningFeed run(state, config_for(*world_));
        ASSERT_TRUE(eventually([&] { return connections() >= 1; }));
        // Shorter than the announced wait of 5 s, yet long enough for a feed that reconnects at
        // once to pile up connections.
        std::this_thread::sleep_for(3s);
    }
    // The first connection, then a wait of 5 s: not a loop of reconnects.
    EXPECT_LE(connections(), 2);
    // One line means one ended connection within the 3 s; a loop of reconnects would log it again
    // and again.
    EXPECT_EQ(log_.matching("[ogn] connection ended within a minute without a beacon — retry in 5s").size(), 1u) << log_.all();
    world_->control("/control/ogn?mode=normal");
}

}  // namespace
}  // namespace vx::aircraft
