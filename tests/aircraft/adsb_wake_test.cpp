// The ADS-B loop's wait between steps, cut short when the aircraft domain is switched on: the user
// gets the first aircraft at once instead of after the emergency sweep's 30 s.
#include <gtest/gtest.h>

#include "aircraft/adsb_tick.hpp"
#include "aircraft/aircraft_signals.hpp"
#include "core/domain_switches.hpp"

#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::FakeHandoff;
using testing::FakeHttp;

const AdsbEndpoints kWakeEndpoints{"https://a.test", "https://b.test"};

// Every wait lasts until it is cancelled: only a wake ends one, so no time passes in the test.
class HeldSleeper : public Sleeper {
public:
    std::vector<std::chrono::milliseconds> waits;
    std::size_t cut = 0;
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        waits.push_back(d);
        asio::steady_timer held(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        ++cut;
    }
};

struct WakeLoop {
    FakeClock clock{1'700'000'000'000};
    FakeHttp http;
    HeldSleeper sleeper;
    AircraftRegistry registry{clock};
    FakeHandoff handoff;
    FakeApp app;
    PollWake wake;
    core::AppStatePtr state = std::make_shared<core::AppState>();
    AdsbTick tick{app, state, kWakeEndpoints, AdsbTickDeps{http, sleeper, clock, registry, handoff, &wake}};
    asio::io_context io;
    core::DomainHooks saved_hooks = core::domain_hooks();

    WakeLoop() {
        core::domain_hooks() = {};
        core::domain_hooks().wake_aircraft_poll = [this] { wake.notify(); };
    }
    ~WakeLoop() {
        (void)core::set_domain_enabled(*state, "aircraft", false, {});
        core::domain_hooks() = saved_hooks;
    }
    void start() { asio::co_spawn(asio::make_strand(io), tick.run(), asio::detached); }
    // Runs the loop until it holds in a wait (nothing else is ready).
    void settle() {
        io.restart();
        io.poll();
    }
};

TEST(AdsbTickWake, SwitchingAircraftOnEndsTheEmergencyWait) {
    WakeLoop l;
    l.http.answer("https://a.test/v2/lat/40.6/lon/-73.8/dist/250", 200, R"({"ac":[{"hex":"aaa001","lat":10,"lon":20,"seen":1}]})");
    l.start();
    l.settle();
    ASSERT_EQ(l.sleeper.waits, std::vector<std::chrono::milliseconds>{30s});
    EXPECT_EQ(l.http.requests, emergency_feed_urls(kWakeEndpoints));

    ASSERT_TRUE(core::set_domain_enabled(*l.state, "aircraft", true, {}));
    l.settle();
    EXPECT_EQ(l.sleeper.cut, 1u) << "the 30 s wait was ended by the switch";
    EXPECT_EQ(l.sleeper.waits, (std::vector<std::chrono::milliseconds>{30s, 15s}));
    EXPECT_EQ(l.http.requests.size(), 3u + 60u) << "one full cycle ran right after the switch";
    EXPECT_EQ(l.registry.size(), 1u);
    ASSERT_FALSE(l.app.events.empty());
    EXPECT_EQ(l.app.events.back().payload.at("states").as_array().size(), 1u);
    EXPECT_EQ(l.clock.unix_ms(), 1'700'000'000'000) << "no time passed";
}

TEST(AdsbTickWake, AWakeWhileBusyEndsTheNextWaitOnlyOnce) {
    WakeLoop l;
    l.wake.notify();  // came while the first sweep was still to run
    l.start();
    l.settle();
    // The first wait was skipped, a second sweep ran, and the second wait holds.
    EXPECT_EQ(l.http.requests.size(), 6u);
    EXPECT_EQ(l.sleeper.waits, std::vector<std::chrono::milliseconds>{30s});
    EXPECT_EQ(l.sleeper.cut, 0u);

    l.wake.notify();  // from another thread, as a command would
    std::thread([&] { l.wake.notify(); }).join();
    l.settle();
    EXPECT_EQ(l.sleeper.cut, 1u);
    EXPECT_EQ(l.http.requests.size(), 9u) << "two wakes during one wait end it once";
    EXPECT_EQ(l.sleeper.waits.size(), 2u);
}

}  // namespace
}  // namespace vx::aircraft
