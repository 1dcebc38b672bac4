/*
 * Exercises the calls that switch a domain on or off and set its last-seen window. Their effects
 * are read from the AppState, from process-wide variables, from captured log lines and from the
 * restores they ask for, which the fixture's spawner only records. The fixture resets the shared
 * switches and windows around each test. It does not reset the ships reconnect epoch, so tests
 * read its value first and compare against that.
 */
#include "core/domain_switches.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "aircraft/aircraft_signals.hpp"
#include "base/json.hpp"
#include "core_test_support.hpp"
#include "recording/recorder_signals.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_signals.hpp"

namespace vx::core {
namespace {
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The neighbours' switches are process-wide; every test starts from the values at process start.
class DomainSwitches : public ::testing::Test {
protected:
    void SetUp() override {
        ships::ships_enabled = false;
        ships::ship_store_started = false;
        // Six hours in milliseconds: 6 * 3600 * 1000. The restore test relies on this window being
        // set without asking for it.
        ships::ships_last_seen_window_ms = 21'600'000;
        // The ships tests before this one may leave ships in the process-wide table.
        if (auto table = ships::ship_table_handle()) {
            // The table is shared by the whole process, so it is cleared under its own mutex.
            // Leftover ships would also break the log lines that expect "0 entries dropped".
            std::unique_lock lock(table->mutex);
            table->map.clear();
        }
        aircraft::aircraft_last_seen_window_ms = 0;
        auto& f = recording::recorder_domain_flags;
        f.aircraft = f.ships = f.satellites = f.ground = false;
        state.data_root.set("/data/root");
        // Stands in for the real restore: it notes the domain and the folder it was given, so a
        // test can count spawns and see their order.
        spawner.aircraft = [this](fs::path p) { spawned.push_back("aircraft " + p.string()); };
        spawner.ships = [this](fs::path p) { spawned.push_back("ships " + p.string()); };
    }
    // Resetting again afterwards keeps these process-wide values from leaking into whatever suite
    // runs next.
    void TearDown() override { SetUp(); }

    std::string flags_text() { return json::to_text(get_domain_enabled(state)); }

    AppState state;
    RestoreSpawner spawner;
    Lines spawned;
    test::LogCapture logs;
};

TEST_F(DomainSwitches, AllOffAtStartInByteOrder) {
    EXPECT_EQ(flags_text(), R"({"aircraft":false,"ground":false,"satellites":false,"ships":false})");
    // Ships goes on before ground, yet ground comes first in the text below: the order of the keys
    // does not follow the order of the calls.
    ASSERT_TRUE(set_domain_enabled(state, "ships", true, spawner).ok());
    ASSERT_TRUE(set_domain_enabled(state, "ground", true, spawner).ok());
    EXPECT_EQ(flags_text(), R"({"aircraft":false,"ground":true,"satellites":false,"ships":true})");
}

TEST_F(DomainSwitches, UnknownDomainsChangeNothing) {
    const std::uint64_t epoch = ships::ships_reconnect_epoch.load();
    // Names must match exactly, including case and surrounding spaces. Both functions refuse with
    // the same text, which quotes the name as given.
    for (const char* name : {"ship", "Ships", "", " ships", "aircraft ", "GROUND"}) {
        auto r = set_domain_enabled(state, name, true, spawner);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("unknown domain: ") + name);
        auto w = set_lastseen_window(state, name, 60, spawner);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error(), std::string("unknown domain: ") + name);
    }
    // These two are valid domains for the switch but have no last-seen window, so the window call
    // reports them as unknown too.
    for (const char* name : {"satellites", "ground"}) {
        auto w = set_lastseen_window(state, name, 60, spawner);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error(), std::string("unknown domain: ") + name);
    }
    EXPECT_EQ(flags_text(), R"({"aircraft":false,"ground":false,"satellites":false,"ships":false})");
    EXPECT_EQ(ships::ships_reconnect_epoch.load(), epoch);
    EXPECT_EQ(ships::ships_last_seen_window_ms.load(), 21'600'000);
    EXPECT_EQ(aircraft::aircraft_last_seen_window_ms.load(), 0);
    EXPECT_FALSE(recording::recorder_domain_flags.ships.load());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DomainSwitches, AircraftCountOnlyTheirSwitchOns) {
    // The ADS-B tick's early frame is one per switch-on: a repeated "on" or an "off" is not one.
    const std::pair<bool, std::uint64_t> steps[] = {{true, 1}, {true, 1}, {false, 1}, {false, 1}, {true, 2}};
    for (auto [on, count] : steps) {
        ASSERT_TRUE(set_domain_enabled(state, "aircraft", on, spawner).ok());
        EXPECT_EQ(state.aircraft_switch_ons.load(), count) << (on ? "on" : "off");
    }
}

// Every accepted ships call raises the epoch, also a repeated "off": on, off, off ends at e + 3.
// Switching off resets count and connected but leaves live_count at 4.
TEST_F(DomainSwitches, ShipsRaiseTheEpochInBothDirections) {
    const std::uint64_t e = ships::ships_reconnect_epoch.load();
    state.ships_status.write([](auto& s) {
        s.count = 5;
        s.live_count = 4;
        s.connected = true;
    });
    ASSERT_TRUE(set_domain_enabled(state, "ships", true, spawner).ok());
    EXPECT_TRUE(recording::recorder_domain_flags.ships.load());
    ASSERT_TRUE(set_domain_enabled(state, "ships", false, spawner).ok());
    EXPECT_FALSE(recording::recorder_domain_flags.ships.load());
    EXPECT_FALSE(ships::ships_enabled.load());
    ASSERT_TRUE(set_domain_enabled(state, "ships", false, spawner).ok());  // not short-cut
    EXPECT_EQ(ships::ships_reconnect_epoch.load(), e + 3);
    const auto status = state.ships_status.get();
    EXPECT_EQ(status.count, 0u);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.live_count, 4u);
    // n(k) builds the log line of the k-th reconnect after the starting epoch.
    const auto n = [&](std::uint64_t k) { return "[ships] reconnect requested (epoch=" + std::to_string(e + k) + ")"; };
    // The order matters here: switching on logs the reconnect and then the new state, while
    // switching off clears first, then reconnects, then reports the pause.
    EXPECT_EQ(logs.lines(), (Lines{n(1), "[domain] ships -> enabled",
                                   "[ships] state cleared (0 entries dropped)", n(2), "[domain] ships -> paused + cleared",
                                   "[ships] state cleared (0 entries dropped)", n(3), "[domain] ships -> paused + cleared"}));
}

TEST_F(DomainSwitches, OffClearsEachDomainsOwnState) {
    state.aircraft_status.write([](auto& s) {
        s.count = 9;
        s.live_count = 7;
    });
    state.ground_status.write([](auto& s) { s.count = 3; });
    const std::uint64_t epoch = ships::ships_reconnect_epoch.load();

    ASSERT_TRUE(set_domain_enabled(state, "ground", true, spawner).ok());
    EXPECT_TRUE(state.ground_status.get().enabled);
    EXPECT_EQ(state.ground_status.get().count, 3u);  // switching on keeps the count
    ASSERT_TRUE(set_domain_enabled(state, "ground", false, spawner).ok());
    EXPECT_FALSE(state.ground_status.get().enabled);
    EXPECT_EQ(state.ground_status.get().count, 0u);

    ASSERT_TRUE(set_domain_enabled(state, "aircraft", true, spawner).ok());
    ASSERT_TRUE(set_domain_enabled(state, "aircraft", false, spawner).ok());
    EXPECT_EQ(state.aircraft_status.get().count, 0u);
    // Clearing resets count only; the live count keeps the 7 written above.
    EXPECT_EQ(state.aircraft_status.get().live_count, 7u);

    ASSERT_TRUE(set_domain_enabled(state, "satellites", true, spawner).ok());
    EXPECT_TRUE(recording::recorder_domain_flags.satellites.load());
    ASSERT_TRUE(set_domain_enabled(state, "satellites", false, spawner).ok());
    EXPECT_FALSE(recording::recorder_domain_flags.satellites.load());

    // Satellites log no "state cleared" line when switched off, unlike ground and aircraft.
    EXPECT_EQ(logs.lines(), (Lines{"[domain] ground -> enabled", "[ground] state cleared (0 entries dropped)",
                                   "[domain] ground -> paused + cleared", "[domain] aircraft -> enabled",
                                   "[aircraft] state cleared (0 entries dropped)",
                                   "[domain] aircraft -> paused + cleared", "[domain] satellites -> enabled",
                                   "[domain] satellites -> paused + cleared"}));
    EXPECT_EQ(ships::ships_reconnect_epoch.load(), epoch);  // only the ships switch reconnects
    // Aircraft was switched on here, but its window is 0, so no restore is asked for.
    EXPECT_TRUE(spawned.empty());
}

// The upper limit is 1096 * 86400 = 94694400 seconds, and 94694401 already falls back to it. The
// row max / 1000 + 1 is the smallest number of seconds whose conversion to milliseconds would
// overflow an int64, so the clamp has to come before the multiplication.
TEST_F(DomainSwitches, WindowsAreClampedToZeroAnd1096Days) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t seconds;
        std::int64_t stored_ms;
    } cases[] = {
        {-5, 0}, {0, 0}, {1, 1000}, {3600, 3'600'000}, {94'694'400, 94'694'400'000},
        {94'694'401, 94'694'400'000}, {max, 94'694'400'000}, {min, 0}, {max / 1000 + 1, 94'694'400'000},
    };
    for (const auto& c : cases) {
        for (const char* domain : {"aircraft", "ships"}) {
            auto r = set_lastseen_window(state, domain, c.seconds, spawner);
            ASSERT_TRUE(r.ok());
            // The call returns the window actually applied, in seconds, not the one asked for.
            EXPECT_EQ(*r, c.stored_ms / 1000) << c.seconds;
            const auto& window = std::string(domain) == "aircraft" ? aircraft::aircraft_last_seen_window_ms
                                                                   : ships::ships_last_seen_window_ms;
            EXPECT_EQ(window.load(), c.stored_ms) << domain << " " << c.seconds;
        }
    }
    logs.clear();
    ASSERT_TRUE(set_lastseen_window(state, "aircraft", max, spawner).ok());
    ASSERT_TRUE(set_lastseen_window(state, "ships", -5, spawner).ok());
    EXPECT_EQ(logs.lines(), (Lines{"[lastseen] aircraft window -> 94694400 s (asked 9223372036854775807 s)",
                                   "[lastseen] ships window -> 0 s (asked -5 s)"}));
    EXPECT_TRUE(spawned.empty());  // both domains are off
}

// A restore needs a window above zero and the domain on, and ships also need their store started.
// Either call, switching on or setting the window, asks for one when these hold.
TEST_F(DomainSwitches, RestoresSpawnOnlyWithAWindowAndTheDomainOn) {
    ASSERT_EQ(*set_lastseen_window(state, "aircraft", 3600, spawner), 3600);
    EXPECT_TRUE(spawned.empty());
    ASSERT_TRUE(set_domain_enabled(state, "aircraft", true, spawner).ok());
    EXPECT_EQ(spawned, Lines{"aircraft /data/root"});
    ASSERT_TRUE(set_lastseen_window(state, "aircraft", 60, spawner).ok());  // narrowed: spawned again
    ASSERT_TRUE(set_lastseen_window(state, "aircraft", 0, spawner).ok());   // off: nothing
    ASSERT_TRUE(set_domain_enabled(state, "aircraft", true, spawner).ok()); // window 0: nothing
    EXPECT_EQ(spawned, (Lines{"aircraft /data/root", "aircraft /data/root"}));

    spawned.clear();
    ASSERT_TRUE(set_domain_enabled(state, "ships", true, spawner).ok());  // 6 h window, but no ship store yet
    EXPECT_TRUE(spawned.empty());
    ships::ship_store_started = true;
    ASSERT_TRUE(set_domain_enabled(state, "ships", true, spawner).ok());
    // This call and the one before it each spawn once, which gives the two entries expected below.
    // The next three add none: the window drops to 0, the domain goes off, and then a window is
    // set while it is off.
    ASSERT_TRUE(set_lastseen_window(state, "ships", 7200, spawner).ok());
    ASSERT_TRUE(set_lastseen_window(state, "ships", -1, spawner).ok());
    ASSERT_TRUE(set_domain_enabled(state, "ships", false, spawner).ok());
    ASSERT_TRUE(set_lastseen_window(state, "ships", 7200, spawner).ok());
    EXPECT_EQ(spawned, (Lines{"ships /data/root", "ships /data/root"}));
}

}  // namespace
}  // namespace vx::core
